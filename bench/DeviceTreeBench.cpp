// The device tree's data: random node-store operations, inserting a whole 16-program
// controller, loading a 100-controller device pool (digest included) beside md5sum of the same
// file, and the save-all of that pool. Files live in a temporary data folder.
//   ./build/bench/DeviceTreeBench [--benchmark_min_time=1]
#include "devicetree/CK7DeviceTree.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace {

// main fills these before the benchmarks run; g_md5sum stays empty if the program is not found.
QString g_folder;
QString g_pool;
QString g_md5sum;
// Mean time per iteration, overwritten by each run of its benchmark, so main prints the last run's
// value.
double g_loadMs = 0, g_md5sumMs = 0;

// A 16-program controller with every part in use.
std::vector<std::uint8_t> FullController(int n) {
  std::vector<std::uint8_t> img(DeviceImage::kSize, 0);
  // Number 7 gives "CONTROLLER 007", 14 characters; the remaining 16 of the 30-byte field keep the
  // spaces written first.
  const QByteArray name = QStringLiteral("CONTROLLER %1").arg(n, 3, 10, QLatin1Char('0')).toLatin1();
  std::memset(img.data() + 129, ' ', 30);
  std::memcpy(img.data() + 129, name.constData(), std::size_t(name.size()));
  // Seeded with the number, so controllers differ from each other but are the same in each run.
  std::mt19937 rng{std::uint32_t(n)};
  for (unsigned b = 0; b < 16; ++b)
    for (unsigned g = 0; g < 4; ++g)
      for (unsigned j = 0; j < 31; ++j) {
        // Part j has a byte at 97 + j in its group's block 0 and its record in block j + 1: part 0
        // uses byte 97 and block 1, part 30 byte 127 and block 31. In all, 16 x 4 x 31 = 1984
        // parts are set.
        img[DeviceImage::BlockOffset(b, g, 0) + 97 + j] = 0x80;
        std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(b, g, j + 1);
        // The random fill must come first, as the fixed byte and the name below overwrite parts of
        // it.
        for (int i = 0; i < 256; ++i) rec[i] = std::uint8_t(rng());
        rec[14] = 1;
        std::memcpy(rec + 176, "Part name           ", 20);
      }
  img[DeviceImage::kFeatureFlagsOffset] |= DeviceImage::kSixteenProgramsBit;
  return img;
}

// Only borrows the bytes: the vector must hold at least kSize of them and outlive the span. A
// temporary passed within a call lives until that call returns.
std::span<const std::uint8_t, DeviceImage::kSize> View(const std::vector<std::uint8_t>& i) {
  return std::span<const std::uint8_t, DeviceImage::kSize>(i.data(), DeviceImage::kSize);
}

void BM_RandomTreeOps(benchmark::State& state) {
  // 100,000 operations: inserts (first, last), moves, subtree deletes and walk steps.
  for (auto _ : state) {
    CTreeMgr t;
    // The fixed seed replays the same sequence in each iteration, which keeps the times
    // comparable.
    std::mt19937 rng(7);
    // The first entry is the top item. It is never passed to DeleteItem, so the list cannot run
    // empty and the modulo below never divides by zero.
    std::vector<TreeHandle> live{t.InsertItem(0, {}, TREE_ROOT, TREE_LAST)};
    const std::uint8_t payload[8] = {};
    for (int i = 0; i < 100000; ++i) {
      // Of ten values, 0 to 5 insert (odd ones first, even ones last), 6 and 7 move, 8 deletes and
      // 9 walks. An 8 that picks the top item walks instead.
      const unsigned op = rng() % 10;
      const TreeHandle h = live[rng() % live.size()];
      if (op < 6) {
        live.push_back(t.InsertItem(0x1000, payload, h, op & 1 ? TREE_FIRST : TREE_LAST));
      } else if (op < 8) {
        // Both nodes are random, so the target can be the moved node itself or one below it.
        t.MoveItem(h, live[rng() % live.size()], TREE_LAST);
      } else if (op < 9 && h != live[0]) {
        t.DeleteItem(h);
        // A delete takes the whole subtree, so handles below h die with it and must leave the list
        // before the next pick. This scan is part of the measured time.
        std::erase_if(live, [&](TreeHandle x) { return !t.IsValid(x); });
      } else {
        benchmark::DoNotOptimize(t.GetNextItem(h, live[0]));
      }
    }
    benchmark::DoNotOptimize(t.ItemCount());
  }
}

void BM_InsertFullController(benchmark::State& state) {
  const auto img = FullController(1);
  CK7DeviceTree tree(nullptr, DeviceTreePaths::InFolder(g_folder));
  tree.BuildRoots();
  const TreeHandle pool = tree.FindTopNode(kKindDevicePool);
  for (auto _ : state) {
    const TreeHandle h = tree.InsertDeviceImage(View(img), pool, kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
    // The delete is not timed, and it keeps the pool from growing, so each insertion meets the
    // same tree.
    state.PauseTiming();
    tree.DeleteItem(h);
    state.ResumeTiming();
  }
}

void BM_LoadDevicePool(benchmark::State& state) {
  QElapsedTimer timer;
  qint64 ns = 0;
  for (auto _ : state) {
    // A fresh tree for each iteration, so a load never adds to an earlier one. The timer starts
    // after this setup, so g_loadMs covers the read alone, while the library's own figure includes
    // the setup.
    CK7DeviceTree tree(nullptr, DeviceTreePaths::InFolder(g_folder));
    tree.BuildRoots();
    timer.start();
    if (!tree.ReadDevicePool(tree.FindTopNode(kKindDevicePool), g_pool, false, false)) state.SkipWithError("read failed");
    ns += timer.nsecsElapsed();
  }
  g_loadMs = double(ns) / 1e6 / double(state.iterations());
}

void BM_Md5sumPool(benchmark::State& state) {
  QElapsedTimer timer;
  qint64 ns = 0;
  for (auto _ : state) {
    QProcess p;
    // The time includes starting the process, not only the digest.
    timer.start();
    p.start(g_md5sum, {g_pool});
    p.waitForFinished(-1);
    ns += timer.nsecsElapsed();
  }
  g_md5sumMs = double(ns) / 1e6 / double(state.iterations());
}

void BM_SaveAll(benchmark::State& state) {
  CK7DeviceTree tree(nullptr, DeviceTreePaths::InFolder(g_folder));
  tree.BuildRoots();
  tree.BuildGasList();
  // Loaded once ahead of the loop, so only SaveAll is timed.
  tree.ReadDevicePool(tree.FindTopNode(kKindDevicePool), g_pool, false, false);
  for (auto _ : state) tree.SaveAll();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  qputenv("K7TOOL_DATA", dir.path().toLocal8Bit());
  qputenv("K7TOOL_RUNTIME", dir.path().toLocal8Bit());
  g_folder = dir.path();
  g_pool = dir.path() + QStringLiteral("/bench.Bin");
  g_md5sum = QStandardPaths::findExecutable(QStringLiteral("md5sum"));
  {
    // The pool file must exist before the benchmarks that read it. The block frees this tree
    // before they start.
    CK7DeviceTree tree(nullptr, DeviceTreePaths::InFolder(g_folder));
    tree.BuildRoots();
    const TreeHandle pool = tree.FindTopNode(kKindDevicePool);
    for (int n = 0; n < 100; ++n)
      tree.InsertDeviceImage(View(FullController(n)), pool, kKindDevicePool, 0x38000000, 0x38000000, 0, 0);
    if (!tree.SaveDevicePool(pool, g_pool)) {
      std::fprintf(stderr, "could not write the pool\n");
      return 1;
    }
  }
  std::printf("device pool: 100 controllers, %lld bytes\n", QFile(g_pool).size());

  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("CTreeMgr/100000RandomOps", BM_RandomTreeOps)->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("InsertDeviceImage/16Programs1984Parts", BM_InsertFullController)
      ->Unit(benchmark::kMillisecond);
  // Real time, because CPU time would leave out waits for the disk and, for md5sum, the work of
  // the child process.
  benchmark::RegisterBenchmark("ReadDevicePool/100Controllers", BM_LoadDevicePool)->Unit(benchmark::kMillisecond)->UseRealTime();
  if (!g_md5sum.isEmpty())
    benchmark::RegisterBenchmark("md5sum/samePool", BM_Md5sumPool)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RegisterBenchmark("SaveAll/100Controllers", BM_SaveAll)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  // Stays 0 when md5sum is not installed or its benchmark was filtered out, and then there is
  // nothing to divide by. A load of 300 ms against 200 ms prints a ratio of 1.50.
  if (g_md5sumMs > 0)
    std::printf("\nLoading the pool: %.1f ms, md5sum: %.1f ms, ratio %.2f (goal <= 2)\n", g_loadMs, g_md5sumMs,
                g_loadMs / g_md5sumMs);
  return 0;
}
