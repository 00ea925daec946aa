// The device tree window: a 16-program controller with every part in use (16 blocks x 4 groups
// x 31 parts) inserted into the K7 pool through the container and shown (the branch opened,
// the controller selected with its editor, one paint of the window), offscreen. Goal: under
// 100 ms. The figure is printed after the run.
//   ./build/bench/DeviceTreeWindowBench [--benchmark_min_time=1]
#include "devicetree/CK7DeviceTree.h"
#include "views/CK7Container.h"
#include "views/DeviceTreeModel.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <random>

namespace {

QString g_folder;
double g_ms = 0;

std::vector<std::uint8_t> FullController() {
  std::vector<std::uint8_t> img(DeviceImage::kSize, 0);
  std::memset(img.data() + 129, ' ', 30);
  std::memcpy(img.data() + 129, "CONTROLLER 16", 13);
  std::mt19937 rng{16};
  for (unsigned b = 0; b < 16; ++b)
    for (unsigned g = 0; g < 4; ++g)
      for (unsigned j = 0; j < 31; ++j) {
        img[DeviceImage::BlockOffset(b, g, 0) + 97 + j] = 0x80;
        std::uint8_t* rec = img.data() + DeviceImage::BlockOffset(b, g, j + 1);
        for (int i = 0; i < 256; ++i) rec[i] = std::uint8_t(rng());
        rec[14] = 1;
        std::memcpy(rec + 176, "Part name           ", 20);
      }
  img[DeviceImage::kFeatureFlagsOffset] |= DeviceImage::kSixteenProgramsBit;
  return img;
}

void BM_InsertAndShow(benchmark::State& state) {
  const auto img = FullController();
  const auto view = std::span<const std::uint8_t, DeviceImage::kSize>(img.data(), DeviceImage::kSize);
  CK7Container c(nullptr, DeviceTreePaths::InFolder(g_folder), false);
  c.resize(1200, 800);
  c.show();
  QCoreApplication::processEvents();
  const TreeHandle pool = c.Data().FindTopNode(kKindDevicePool);
  QElapsedTimer timer;
  qint64 ns = 0;
  for (auto _ : state) {
    timer.start();
    const TreeHandle h = c.InsertDeviceImage(view, pool, kKindDevicePool, 0x38000000, 0x38000000);
    c.Tree()->expand(c.Model()->IndexOf(pool));
    c.Tree()->expand(c.Model()->IndexOf(h));
    c.Tree()->SelectNode(h);
    c.Tree()->ReportSelection();
    c.repaint();
    ns += timer.nsecsElapsed();
    state.PauseTiming();
    c.Tree()->SelectNode(pool);
    c.Tree()->ReportSelection();
    c.DeleteItem(h);
    QCoreApplication::processEvents();
    state.ResumeTiming();
  }
  g_ms = double(ns) / 1e6 / double(state.iterations());
}

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir dir;
  qputenv("K7TOOL_DATA", dir.path().toLocal8Bit());
  qputenv("K7TOOL_RUNTIME", dir.path().toLocal8Bit());
  g_folder = dir.path();
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RegisterBenchmark("ContainerInsertAndShow/16Programs1984Parts", BM_InsertAndShow)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  std::printf("16-program controller inserted and shown: %.1f ms (goal under 100 ms)\n", g_ms);
  return 0;
}
