// Time to lay out and draw the largest part table (kind 0) into its bitmap, and to redraw one
// changed cell after an edit. Goals on the development machine: under 20 ms and 2 ms.
#include "partdata/PartRecord.h"
#include "partdata/PartTable.h"
#include "partdata/SchweissDaten.h"

#include <QGuiApplication>

#include <benchmark/benchmark.h>

namespace {

// A plausible I-Puls part with all seven steps switched on, so that every step column is drawn.
PartRecord LargestPart() {
  PartRecord r;
  for (int i = 0; i < 256; ++i) r.SetU8(i, 0);
  r.SetU8(kOffKind, kKindIPuls);
  r.SetU8(kOffUserMode, 2);
  r.SetU8(kOffStepMask, 0x7F);
  r.SetU8(kOffModeFlags, 0x80);
  r.SetU8(kOffCharType, kNoCharacteristic);
  r.SetBytes(kOffPartName, "Benchmark part", kPartNameLength);
  for (int s = 0; s < 7; ++s) {
    r.SetU8(16 + s, uint8_t(50 + 10 * s));  // wire feed
    r.SetU8(24 + s, 125);                   // voltage correction
    r.SetU8(72 + s, 30);                    // pulse time
    r.SetU8(80 + s, 120);                   // pulse current
    r.SetU8(88 + s, 125);                   // base current
  }
  return r;
}

void BM_LayoutAndDrawLargestTable(benchmark::State& state) {
  PartRecord r = LargestPart();
  SchweissDaten model;
  model.SetPart(r.data());
  CPartTable table(&model);
  for (auto _ : state) {
    table.CreateFonts(0);  // empties the width cache: every cell is measured again
    table.Layout();
    model.ResetCellStates();
    benchmark::DoNotOptimize(table.Bitmap().constBits());
  }
  state.counters["rows"] = model.RowCount();
}
BENCHMARK(BM_LayoutAndDrawLargestTable)->Unit(benchmark::kMillisecond);

void BM_RedrawOneChangedCell(benchmark::State& state) {
  PartRecord r = LargestPart();
  SchweissDaten model;
  model.SetPart(r.data());
  CPartTable table(&model);
  table.Bitmap();
  uint8_t v = 50;
  for (auto _ : state) {
    v = uint8_t(v == 50 ? 60 : 50);
    model.MutableRecord().SetU8(120, v);  // gas pre-flow: one cell
    benchmark::DoNotOptimize(table.Redraw());
  }
}
BENCHMARK(BM_RedrawOneChangedCell)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QGuiApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
