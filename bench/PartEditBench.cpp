// Time from a keystroke in the part editor's in-place editor to the repainted cell: Up or
// Down in the spin editor of one cell steps the value, the preview stores it in the record,
// the table redraws the changed cell into its bitmap and the view paints it. Goal on the
// development machine: under 2 ms.
#include "partdata/PartRecord.h"
#include "views/CSchweissView.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

namespace {

// A plausible I-Puls part with all seven steps switched on.
PartRecord BenchPart() {
  PartRecord r;
  for (int i = 0; i < 256; ++i) r.SetU8(i, 0);
  r.SetU8(kOffKind, kKindIPuls);
  r.SetU8(kOffUserMode, 2);
  r.SetU8(kOffStepMask, 0x7F);
  r.SetU8(kOffModeFlags, 0x80);
  r.SetU8(kOffCharType, kNoCharacteristic);
  r.SetU8(120, 25);  // gas pre-flow 0.5 s: the edited cell
  r.SetBytes(kOffPartName, "Benchmark part", kPartNameLength);
  for (int s = 0; s < 7; ++s) {
    r.SetU8(16 + s, uint8_t(50 + 10 * s));
    r.SetU8(24 + s, 125);
  }
  return r;
}

void BM_KeystrokeToRepaintedCell(benchmark::State& state) {
  CSchweissView view;
  view.resize(1100, 760);
  view.show();
  const PartRecord part = BenchPart();
  view.SetPart(part.data());
  QCoreApplication::processEvents();
  int cell = -1;
  for (int i = 0; i < view.Model().RowCount() && cell < 0; ++i)
    if (view.Model().Row(i).type == kPtFiftieths && (view.Model().GetCellFlags(i) & kCellEditable)) cell = i;
  if (cell < 0 || !view.StartEdit(cell) || !view.Editor()->EditControl()) {
    state.SkipWithError("no spin cell to edit");
    return;
  }
  QCoreApplication::processEvents();
  QLineEdit* edit = view.Editor()->EditControl();
  bool up = true;
  for (auto _ : state) {
    const int painted = view.PaintCount();
    QKeyEvent key(QEvent::KeyPress, up ? Qt::Key_Up : Qt::Key_Down, Qt::NoModifier);
    QCoreApplication::sendEvent(edit, &key);
    while (view.PaintCount() == painted) QCoreApplication::processEvents();
    up = !up;
  }
}
BENCHMARK(BM_KeystrokeToRepaintedCell)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QTemporaryDir data;
  qputenv("K7TOOL_DATA", data.path().toLocal8Bit());
  qputenv("K7TOOL_RUNTIME", data.path().toLocal8Bit());
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
