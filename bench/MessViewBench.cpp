// The measured-value view with a 5,000-sample seam in a 1280 x 800 window (goal: a mouse move
// repaints in under 5 ms). Each iteration moves the cursor to another sample, which redraws
// the boxes and stripe labels into the back buffer, and paints the changed parts. And the
// memory a measurement window takes for a 30,000-sample seam (goal: under 50 MB).
//   ./build/bench/MessViewBench
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/MeasureSamples.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QtEndian>

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>

namespace {

constexpr int kSamples = 5000;
constexpr int kLongSamples = 30000;

// Resident memory of the process in bytes.
double ResidentBytes() {
  QFile f(QStringLiteral("/proc/self/statm"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = f.readAll().split(' ');
  return fields.size() > 1 ? fields[1].toDouble() * double(sysconf(_SC_PAGESIZE)) : 0;
}

void BM_MouseMove(benchmark::State& state) {
  CMessView view;
  view.resize(1280, 800);
  view.show();
  const QByteArray seam = SampleSeamBlock(kSamples, 134000000000000000ull, 4);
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

// Opening a 30,000-sample seam (10 minutes at 20 ms) in a measurement window of its own at
// 1280 x 800 and painting it (goal: under 50 MB more memory). The counter is the largest growth
// of the resident memory over the state before the window was made.
void BM_OpenLongSeam(benchmark::State& state) {
  const QByteArray list = SampleMeasureList({kLongSamples});
  double growth = 0;
  QImage target(1280, 800, QImage::Format_RGB32);
  for (auto _ : state) {
    const double before = ResidentBytes();
    {
      CMeasureWnd w(CMeasureWnd::Form::TopLevel);
      w.resize(1280, 800);
      w.show();
      w.SetMeasureList(list);
      QApplication::processEvents();
      w.render(&target);
      growth = std::max(growth, ResidentBytes() - before);
    }
    QApplication::processEvents();
  }
  state.counters["rss_growth_MB"] = growth / (1024.0 * 1024.0);
}
BENCHMARK(BM_OpenLongSeam)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  std::printf("Measured-value view, %d samples, 1280 x 800; one iteration is one mouse move and its "
              "repaint (goal under 5 ms).\n", kSamples);
  std::printf("Measurement window with a %d-sample seam: rss_growth_MB is the most the resident memory grew "
              "while one was open (goal under 50 MB).\n", kLongSamples);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
