// Painting the list window over 10^6 rows, per frame (goal: under 16 ms). Each frame scrolls
// to another place in the list (a page down, a jump, one line) and renders the window into an
// image, so a frame includes fetching the rows that came into view and drawing them.
//   ./build/bench/ListWndPaintBench
#include "core/CListWnd.h"

#include <QApplication>
#include <QImage>
#include <QPainter>
#include <QScrollBar>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int kRows = 1000000;

// Rows made on demand, with attributes and five cells like the log windows.
class MillionRows : public CListWnd {
 public:
  QString GetHeaderText() override { return QStringLiteral("Date\tTime\tUser\tType\tMessage"); }
  int GetLineCount() override { return kRows; }
  bool GetLines(int first, int count, QStringList& rows) override {
    for (int i = first; i < first + count && i < kRows; ++i)
      rows << QStringLiteral("2026 Dec %1\t10:%2:%3\ttechnician\t[MSG]\tCOM5 K7 [000.%4] program %5 received%6")
                  .arg(1 + i % 28)
                  .arg(i / 60 % 60, 2, 10, QLatin1Char('0'))
                  .arg(i % 60, 2, 10, QLatin1Char('0'))
                  .arg(i % 2)
                  .arg(i % 256)
                  .arg(QChar(ushort(i % 7 == 0 ? 0x0A : 0x00)));
    return true;
  }
};

void PaintFrame(benchmark::State& state, int mode) {
  MillionRows list;
  list.resize(1024, 720);
  list.show();
  list.UpdateScrollBars();
  QImage image(list.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  QScrollBar* vb = list.verticalScrollBar();
  int frame = 0;
  for (auto _ : state) {
    int y = vb->value();
    switch (mode) {
      case 0: y += vb->pageStep(); break;                                      // page down
      case 1: y = int((qint64(frame) * 7919 % kRows) * list.LineHeight()); break;  // jumps
      default: y += list.LineHeight(); break;                                  // one line
    }
    if (y > vb->maximum()) y = 0;
    vb->setValue(y);
    list.viewport()->render(&image);
    ++frame;
  }
}

void BM_PagePerFrame(benchmark::State& s) { PaintFrame(s, 0); }
void BM_JumpPerFrame(benchmark::State& s) { PaintFrame(s, 1); }
void BM_LinePerFrame(benchmark::State& s) { PaintFrame(s, 2); }
BENCHMARK(BM_PagePerFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_JumpPerFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LinePerFrame)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  std::printf("List window over %d rows, 1024 x 720 pixels; the time per iteration is one frame "
              "(goal under 16 ms).\n", kRows);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
