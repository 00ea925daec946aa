// Scrolling the surveillance list over a log of 10^6 records (48 MB), per frame, and building
// its index anew. Each frame
// scrolls (a page down, a jump, one line) and renders the list, so a frame includes reading
// the records that came into view from the file and drawing them. "read_per_frame" counts the
// bytes the process read per frame (/proc/self/io): a page of records, never the whole file.
//   ./build/bench/WatchScrollBench
#include "core/CK7ToolApp.h"
#include "views/CWatchWnd.h"
#include "views/WatchFile.h"

#include <QApplication>
#include <QFile>
#include <QImage>
#include <QScrollBar>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>

namespace {

constexpr int kRecords = 1000000;

// Bytes read by this process so far.
long long ReadBytes() {
  QFile io(QStringLiteral("/proc/self/io"));
  if (!io.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : io.readAll().split('\n'))
    if (line.startsWith("rchar:")) return line.mid(6).trimmed().toLongLong();
  return 0;
}

// A log of alarms, seam events and status records, written in blocks.
void WriteLog() {
  QFile f(WatchLogPath());
  if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
  const std::uint64_t start = 134103528000000000ull;
  QByteArray block;
  for (int i = 0; i < kRecords; ++i) {
    WatchRecord r;
    r.SetName(QStringLiteral("LINE %1 WELDER").arg(i % 12));
    r.time = start + std::uint64_t(i) * 20000000ull;
    r.arg1 = std::uint8_t(i % 4);
    r.arg2 = std::uint8_t(1 + i % 31);
    switch (i % 3) {
      case 0: r.kind = WatchRecord::kAlarm; r.messageId = 61308; r.detail = std::uint16_t(1u << (i % 16)); break;
      case 1: r.kind = WatchRecord::kSeamEvent; r.messageId = 61605; r.detail = std::uint16_t(i % 7); break;
      default: r.kind = WatchRecord::kStatus; r.messageId = 61613; break;
    }
    // Every 1000th seam event carries seam data (its entry follows in the extension file).
    if (i % 1000 == 1) r.kind |= WatchRecord::kSeamData | WatchRecord::kValueCount;
    const auto bytes = r.ToBytes();
    block.append(reinterpret_cast<const char*>(bytes.data()), qsizetype(bytes.size()));
    if (block.size() >= (1 << 20)) {
      f.write(block);
      block.clear();
    }
  }
  f.write(block);
  f.close();
  // The extension entries of the records that claim seam data, in log order.
  QFile ext(WatchExtPath());
  if (!ext.open(QIODevice::WriteOnly | QIODevice::Truncate)) std::abort();
  QFile log(WatchLogPath());
  if (!log.open(QIODevice::ReadOnly)) std::abort();
  QByteArray entry(48 + 256 + 4 + 8 * 200, '\1');
  for (int i = 1; i < kRecords; i += 1000) {
    log.seek(qint64(i) * 48);
    const QByteArray rec = log.read(48);
    entry.replace(0, 48, rec);
    const std::uint32_t n = 200;
    std::memcpy(entry.data() + 304, &n, 4);
    ext.write(entry);
  }
}

void ScrollFrame(benchmark::State& state, int mode) {
  CWatchWnd list;
  list.resize(1024, 720);
  list.show();
  list.UpdateScrollBars();
  if (list.GetLineCount() != kRecords) {
    state.SkipWithError("the log does not hold the records");
    return;
  }
  QImage image(list.viewport()->size(), QImage::Format_ARGB32_Premultiplied);
  QScrollBar* vb = list.verticalScrollBar();
  int frame = 0;
  const long long before = ReadBytes();
  for (auto _ : state) {
    int y = vb->value();
    switch (mode) {
      case 0: y += vb->pageStep(); break;
      case 1: y = int((qint64(frame) * 7919 % kRecords) * list.LineHeight()); break;
      default: y += list.LineHeight(); break;
    }
    if (y > vb->maximum()) y = 0;
    vb->setValue(y);
    list.viewport()->render(&image);
    ++frame;
  }
  state.counters["read_per_frame"] =
      benchmark::Counter(double(ReadBytes() - before) / std::max(1, frame), benchmark::Counter::kDefaults,
                         benchmark::Counter::kIs1024);
}

void BM_WatchPagePerFrame(benchmark::State& s) { ScrollFrame(s, 0); }
void BM_WatchJumpPerFrame(benchmark::State& s) { ScrollFrame(s, 1); }
void BM_WatchLinePerFrame(benchmark::State& s) { ScrollFrame(s, 2); }
BENCHMARK(BM_WatchPagePerFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchJumpPerFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WatchLinePerFrame)->Unit(benchmark::kMillisecond);

// Building the index anew over the whole log (a click on a row whose index slot is missing):
// the surveillance lock is held for this long, so appends from the device tree wait as long.
void BM_WatchIndexRebuild(benchmark::State& state) {
  for (auto _ : state) {
    QFile::remove(WatchIndexPath());
    WatchEntry entry;
    if (!FindWatchEntry(kRecords - 999, &entry, {})) state.SkipWithError("the last seam was not found");
  }
}
BENCHMARK(BM_WatchIndexRebuild)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir dir;
  qputenv("K7TOOL_DATA", QFile::encodeName(dir.path()));
  QApplication app(argc, argv);
  CK7ToolApp k7;
  WriteLog();
  benchmark::Initialize(&argc, argv);
  std::printf("Surveillance list over a log of %d records (%lld MB), 1024 x 720 pixels; the time per "
              "iteration is one frame.\n", kRecords, (long long)kRecords * 48 / 1000000);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
