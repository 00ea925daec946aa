// The log list window over a 100 MB log file.
//  BM_Open100MB: LoadFile on a 100 MB file of status records and seams of 250 samples
//    (goal: under 1 s).
//  BM_AppendRecord: one record appended to the open 100 MB file and picked up by a follow
//    step (goal: under 10 ms per record).
#include "core/ByteOrder.h"
#include "logging/CPro2LogWnd.h"
#include "logging/Pro2LogFile.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstring>

namespace {

constexpr uint64_t kT0 = (1245069045ull * 10000000ull) + 116444736000000000ull;
constexpr qint64 kFileSize = 100ll << 20;

QByteArray Record(uint8_t type, uint64_t t) {
  QByteArray r(16, '\0');
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  PutU64(p, t);
  p[8] = type;
  p[9] = 1;
  p[10] = 4;
  p[12] = type == pro2log::kRecStatus ? 208 : 0;
  return r;
}

// Status records and seams in turn until the file holds about 100 MB.
QString MakeFile(const QTemporaryDir& dir) {
  const QString path = dir.filePath("big.LOG");
  QFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return {};
  QByteArray h(qsizetype(pro2log::kHeaderSizeShort), '\0');
  std::memcpy(h.data(), "K7PR2LOG", 8);
  f.write(h);
  QByteArray seam;
  QByteArray info(qsizetype(pro2log::kSeamInfoSize), '\0');
  PutU32(reinterpret_cast<uint8_t*>(info.data()), 250);
  info[4] = 1;
  QByteArray block;
  uint64_t t = kT0;
  while (f.size() < kFileSize) {
    block.clear();
    for (int i = 0; i < 200; ++i) {
      block += Record(pro2log::kRecSeamStart, t);
      block += Record(pro2log::kRecStatus, t);
      block += Record(pro2log::kRecSeamEnd, t);
      block += Record(pro2log::kRecSeamData, t);
      block += info;
      block += QByteArray(250 * 8, '\x11');
      t += 10'000'000;
    }
    f.write(block);
  }
  return path;
}

const QTemporaryDir& Dir() {
  static QTemporaryDir dir;
  return dir;
}

const QString& File() {
  static const QString path = MakeFile(Dir());
  return path;
}

void BM_Open100MB(benchmark::State& state) {
  const QString path = File();
  for (auto _ : state) {
    CPro2LogWnd w;
    w.resize(800, 600);
    w.show();
    benchmark::DoNotOptimize(w.LoadFile(path));
    state.counters["rows"] = w.GetLineCount();
  }
}

void BM_AppendRecord(benchmark::State& state) {
  const QString path = File();
  CPro2LogWnd w;
  w.resize(800, 600);
  w.show();
  w.LoadFile(path);
  QFile f(path);
  f.open(QIODevice::WriteOnly | QIODevice::Append);
  const QByteArray rec = Record(pro2log::kRecStatus, kT0);
  for (auto _ : state) {
    f.write(rec);
    f.flush();
    benchmark::DoNotOptimize(w.Follow());
  }
  state.counters["full_index_passes"] = w.FullIndexCount();
}

}  // namespace

BENCHMARK(BM_Open100MB)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AppendRecord)->Unit(benchmark::kMicrosecond);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
