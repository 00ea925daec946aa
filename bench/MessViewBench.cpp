// The measured-value view with a 5,000-sample seam in a 1280 x 800 window (goal: a mouse move
// repaints in under 5 ms). Each iteration moves the cursor to another sample, which redraws
// the boxes and stripe labels into the back buffer, and paints the changed parts.
//   ./build/bench/MessViewBench
#include "views/CMessView.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <cstring>

namespace {

constexpr int kSamples = 5000;

QByteArray Seam() {
  QByteArray b(int(mess::kSeamHeader + 8 * kSamples), '\0');
  auto* p = reinterpret_cast<std::uint8_t*>(b.data());
  std::uint8_t* rec = p + mess::kSeamPartAt;
  rec[14] = 4;
  rec[11] = 1;
  rec[175] = 1;
  rec[160] = 1;
  qToLittleEndian<std::uint32_t>(kSamples, p + mess::kSeamCountAt);
  for (int i = 0; i < kSamples; ++i) {
    std::uint8_t* s = p + mess::kSeamHeader + 8 * i;
    s[6] = std::uint8_t(110 + 8 * std::sin(i * 0.3));
    s[1] = std::uint8_t(90 + 10 * std::sin(i * 0.05));
    s[0] = 30;
    s[3] = 85;
    s[2] = 25;
    s[4] = std::uint8_t(1 + (i * 8 / kSamples));
    s[7] = std::uint8_t(i % 13 ? 0x88 : 0x8C);
  }
  return b;
}

void BM_MouseMove(benchmark::State& state) {
  CMessView view;
  view.resize(1280, 800);
  view.show();
  const QByteArray seam = Seam();
  view.SetSeam(reinterpret_cast<const std::uint8_t*>(seam.constData()), std::size_t(seam.size()));
  QApplication::processEvents();
  const QRect plot = view.PlotRect();
  QImage target(view.viewport()->size(), QImage::Format_RGB32);
  int k = 0;
  for (auto _ : state) {
    const int x = plot.left() + (k * 37) % plot.width();
    QMouseEvent move(QEvent::MouseMove, QPointF(QPoint(x, plot.top() + 20) + view.ContentOffset()), QPointF(),
                     Qt::NoButton, Qt::NoButton, Qt::NoModifier);
    QCoreApplication::sendEvent(view.viewport(), &move);
    // What the event loop would paint: the dirty parts, here the whole viewport at most.
    view.viewport()->render(&target);
    ++k;
  }
}
BENCHMARK(BM_MouseMove)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  std::printf("Measured-value view, %d samples, 1280 x 800; one iteration is one mouse move and its "
              "repaint (goal under 5 ms).\n", kSamples);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
