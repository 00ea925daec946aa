#include "partdata/EditorLayouts.h"

#include "partdata/PartRecord.h"

#include <array>
#include <initializer_list>
#include <optional>
#include <vector>

// Caption indices (text 60001 + index) used below are written as numbers next to the text they
// stand for; the texts themselves live in resources/strings/partlayout.txt.

namespace {

constexpr uint32_t kBox = 0x0F;  // thin lines on all four sides of a value cell

// Bits a caption or unit takes over from the value cells of its grid row: their visibility
// bits, without the ones that differ from step to step or only dim.
constexpr uint32_t kInheritedFlags =
    ~uint32_t(kPfStepMask | kPfValue | kPfRelative | kPfPartName | kPfImperialCfh |
              kPfImperialInch | kPfDiameterFixed | kPfOwnBit | 0x80 | kPfHideInMode2 |
              kPfAngleOnly);
constexpr uint32_t kInheritedFlags2 = kPf2RobotSpeed | kPf2Contrast | kPf2ProgramSlope |
                                      kPf2Laser | kPf2NoLaser | kPf2PulseControlled;

// Unit captions whose text has an imperial alternative.
constexpr int kUnitMPerMin = 67;
constexpr int kUnitLPerMin = 89;

ParamDesc V(int type, int offset, int a1, int a2, uint32_t flags, uint32_t flags2 = 0) {
  ParamDesc d;
  d.type = uint16_t(type);
  d.offset = uint16_t(offset);
  d.arg1 = uint16_t(a1);
  d.arg2 = uint16_t(a2);
  d.flags = flags;
  d.flags2 = flags2;
  d.style = kBox;
  return d;
}

ParamDesc Cap(int index, int align = 0, uint32_t flags = 0) {
  ParamDesc d;
  d.type = kPtCaption;
  d.offset = kNoOffset;
  d.arg1 = uint16_t(index);
  d.arg2 = uint16_t(align);
  d.flags = flags;
  if (index == kUnitMPerMin) d.flags |= kPfImperialInch;
  if (index == kUnitLPerMin) d.flags |= kPfImperialCfh;
  return d;
}

// A one-bit switch on `offset`.
ParamDesc Flag(int offset, int bit, int text, uint32_t flags, uint32_t flags2 = 0) {
  return V(kPtFlag, offset, bit, text, flags, flags2);
}

using StepCells = std::array<std::optional<ParamDesc>, 7>;

// Per-step values of steps first..last at base + (s - 1) * stride.
StepCells Steps(int type, int base, int a1, int a2, uint32_t flags, uint32_t flags2 = 0,
                int first = 1, int last = 7, int stride = 1) {
  StepCells c;
  for (int s = first; s <= last; ++s)
    c[size_t(s - 1)] = V(type, base + (s - 1) * stride, a1, a2, flags | uint32_t(s), flags2);
  return c;
}

// Derived values whose first argument is the step (types 17, 20, 40, 41); base is the byte of
// step 1 or kNoOffset.
StepCells Derived(int type, int base, uint32_t flags, uint32_t flags2 = 0) {
  StepCells c;
  // The derived voltage (type 16) keeps its step in the step bits only.
  for (int s = 1; s <= 7; ++s)
    c[size_t(s - 1)] = V(type, base == kNoOffset ? kNoOffset : base + s - 1,
                         type == kPtDerivedVoltage ? 0 : s, 0, flags | uint32_t(s), flags2);
  return c;
}

// One switch per step: bit s - 1 of `offset`.
StepCells StepBits(int offset, int text, uint32_t flags, int first = 1, int last = 7) {
  StepCells c;
  for (int s = first; s <= last; ++s)
    c[size_t(s - 1)] = Flag(offset, s - 1, text, flags | uint32_t(s));
  return c;
}

StepCells WithStepFlags(StepCells c, int step, uint32_t add) {
  if (c[size_t(step - 1)]) c[size_t(step - 1)]->flags |= add;
  return c;
}

class CLayoutBuilder {
 public:
  // inherit: captions and units take over the visibility bits of their row's values.
  explicit CLayoutBuilder(bool inherit) : m_inherit(inherit) {}

  // A block of lines: caption column, value columns, unit column; its lines run down from
  // startRow. singleSpan: how many value columns a single value covers.
  void Block(int capCol, int firstVal, int lastVal, int unitCol, int group, int startRow = 0,
             int singleSpan = 0) {
    m_cap = capCol;
    m_val0 = firstVal;
    m_val1 = lastVal;
    m_unit = unitCol;
    m_group = group;
    m_row = startRow;
    m_span = singleSpan > 0 ? singleSpan : lastVal - firstVal + 1;
    m_blockStart = m_rows.size();
  }

  // A section heading across the whole block.
  void Heading(int caption) {
    Put(Cap(caption, kCapBold | kCapCentre), m_cap, m_unit, m_row++);
  }

  // A value across the whole block (name and text lines, material and gas names).
  void Wide(ParamDesc value) { Put(value, m_cap, m_unit, m_row++); }

  // Caption, one value, unit.
  void Line(int caption, ParamDesc value, int unit = -1) {
    LineCell(Cap(caption), value, unit < 0 ? std::nullopt : std::optional(Cap(unit)));
  }
  void LineCell(ParamDesc caption, ParamDesc value, std::optional<ParamDesc> unit,
                bool captionInherits = true) {
    const std::vector<ParamDesc> values{value};
    if (captionInherits) Inherit(caption, values);
    Put(caption, m_cap, m_cap, m_row);
    Put(value, m_val0, m_val0 + m_span - 1, m_row);
    if (unit) Inherit(*unit, values), Put(*unit, m_unit, m_unit, m_row);
    ++m_row;
  }

  // Caption and several values in consecutive value columns (addresses).
  void Cells(int caption, std::initializer_list<ParamDesc> values, uint32_t captionFlags = 0) {
    Put(Cap(caption, 0, captionFlags), m_cap, m_cap, m_row);
    int col = m_val0;
    for (const ParamDesc& v : values) Put(v, col, col, m_row), ++col;
    ++m_row;
  }

  // A row of values without a caption of its own, starting at the first value column (the
  // date, time and version under "Created").
  void Under(std::initializer_list<ParamDesc> values) {
    int col = m_val0;
    for (const ParamDesc& v : values) Put(v, col, col, m_row), ++col;
    ++m_row;
  }

  // A per-step line: caption, P1..P7 in the seven value columns, unit.
  void StepLine(int caption, const StepCells& cells, int unit = -1) {
    StepLineCell(Cap(caption), cells, unit < 0 ? std::nullopt : std::optional(Cap(unit)));
  }
  void StepLineCell(ParamDesc caption, const StepCells& cells, std::optional<ParamDesc> unit,
                    bool captionInherits = true) {
    std::vector<ParamDesc> values;
    for (const auto& c : cells)
      if (c) values.push_back(*c);
    if (captionInherits) Inherit(caption, values);
    Put(caption, m_cap, m_cap, m_row);
    for (int s = 1; s <= 7; ++s)
      if (cells[size_t(s - 1)]) Put(*cells[size_t(s - 1)], m_val0 + s - 1, m_val0 + s - 1, m_row);
    if (unit) Inherit(*unit, values), Put(*unit, m_unit, m_unit, m_row);
    ++m_row;
  }

  // Places a cell on the current line without advancing.
  void At(ParamDesc d, int c0, int c1) { Put(d, c0, c1, m_row); }
  void NextLine() { ++m_row; }
  int FirstValueColumn() const { return m_val0; }
  int UnitColumn() const { return m_unit; }
  int CaptionColumn() const { return m_cap; }

  // Closes the block as one group frame: its first row opens the group and a bottom-right
  // row closes it (an empty caption is added where the last line has no unit).
  void EndBlock() {
    if (m_rows.size() == m_blockStart) return;
    const ParamDesc& last = m_rows.back();
    if (last.lastColumn != m_unit || last.lastRow != m_row - 1)
      Put(Cap(kEmptyCaption), m_unit, m_unit, m_row - 1);
    m_rows[m_blockStart].style |= 1u << (24 + m_group);
    m_rows.back().style |= 1u << (28 + m_group);
  }

  std::vector<ParamDesc> Take() { return std::move(m_rows); }

 private:
  void Inherit(ParamDesc& cell, const std::vector<ParamDesc>& values) const {
    if (!m_inherit || values.empty()) return;
    uint32_t f = ~0u;
    uint32_t f2 = ~0u;
    for (const ParamDesc& v : values) f &= v.flags, f2 &= v.flags2;
    cell.flags |= f & kInheritedFlags;
    cell.flags2 |= f2 & kInheritedFlags2;
  }
  void Put(ParamDesc d, int c0, int c1, int r) {
    d.firstColumn = c0;
    d.lastColumn = c1;
    d.firstRow = r;
    d.lastRow = r;
    m_rows.push_back(d);
  }

  bool m_inherit;
  std::vector<ParamDesc> m_rows;
  int m_cap = 0, m_val0 = 1, m_val1 = 1, m_unit = 2, m_group = 0, m_row = 0, m_span = 1;
  size_t m_blockStart = 0;
};

// The welding tables. Kind 0 is the full table; the others leave rows out or put their own
// in, always in the order of kind 0.
enum class EProc { IPuls, MigMag, UPuls, KfPuls, SoftWeld, RpvZ, Tig };

std::vector<ParamDesc> BuildWelding(EProc p) {
  const bool ip = p == EProc::IPuls, mig = p == EProc::MigMag, up = p == EProc::UPuls,
             kf = p == EProc::KfPuls, sw = p == EProc::SoftWeld, rpv = p == EProc::RpvZ,
             tig = p == EProc::Tig;
  // The pulse families: U-Puls, KF-Puls and softWELD share their step rows.
  const bool pulseFamily = up || kf || sw;
  const bool hasRoraZaze = ip || mig;
  const bool hasLaser = !sw && !rpv;
  const bool hasModeSwitches = !sw && !rpv && !tig;  // Mode, Lift Arc, slopes, DP Fast

  CLayoutBuilder b(true);

  // ---- block A: miscellaneous ----
  b.Block(0, 1, 2, 3, 0);
  b.Heading(7);  // "Miscellaneous"
  b.Wide(V(kPtText, kOffPartName, 0x01, kPartNameLength, 0x101000));
  for (int off : {196, 216, 236}) b.Wide(V(kPtText, off, 0, 20, 0x1000));
  b.Line(0, V(tig ? kPtTigProcess : kPtProcess, kNoOffset, 0, 0, 0x3100));  // "Process"
  b.Line(1, V(kPtUserMode, kOffUserMode, 0, 2, 0x1000));                   // "User"
  b.Line(2, V(kPtOperationMode, kOffOperationMode, 0, 3, 0x3100));         // "Operation mode"
  if (!rpv) {
    b.Wide(tig ? V(kPtMaterialName, 0, 0, 8, 0x1000) : V(kPtMaterialName, 136, 0, 8, 0x3100));
    b.Line(3, V(kPtDiameter, kOffWireDiameter, 0, 5, tig ? 0x201000 : 0x8003100), 75);
  }
  b.Wide(V(kPtGasName, tig ? 112 : 128, 0, 8, 0x3100));
  b.Line(5, V(kPtFiftieths, 120, 1, 250, 0x1000), 72);                       // "Gas pre flow"
  b.Line(6, V(tig ? kPtTenths : kPtFiftieths, 121, 1, 250, 0x1000), 72);     // "Gas past flow"
  b.Line(88, V(kPtGasQuantity, 79, 25, 250, 0x1000), kUnitLPerMin);          // "Gas quantity"
  if (hasModeSwitches) b.Line(8, Flag(175, 1, kFtWire, 0x3180, kPf2NoLaser));  // "Mode"
  if (!rpv) b.Line(9, Flag(39, 5, kFtMotor, 0x3110));                  // "Motor 1/2"
  if (hasModeSwitches) {
    b.Line(196, Flag(175, 2, kFtOffOn, 0x3110));  // "Lift Arc"
    b.Line(199, Flag(175, 5, kFtOffOn, 0x3110));  // "Program Slope"
    b.Line(253, Flag(123, 2, kFtOffOn, 0x3110));  // "Start-Slope"
  }
  if (hasModeSwitches || tig) b.Line(252, Flag(123, 1, kFtOffOn, 0x14E0));  // "DP Fast"
  if (!sw && !rpv) b.Line(10, Flag(39, 1, kFtMaster, 0x3100));              // "Master mode"
  if (!mig) b.Line(224, Flag(175, 4, kFtOffOn, 0x1100));  // "Pulse controlled"
  b.Line(11, Flag(39, 6, kFtArcRelease, 0x3100));         // "Arc release"
  b.Line(12, Flag(39, 2, kFtTest, 0x3100));               // "Gas flow"
  b.Line(13, Flag(39, 0, kFtOffOn, 0x3100));              // "Water pump"
  if (hasLaser) b.Line(209, Flag(123, 6, kFtOffOn, 0x3100));  // "Laser-Hybrid"
  b.Line(14, V(kPtFiftieths, 160, 1, 250, 0x1100), 72);   // "Measure interval"
  b.Line(15, V(kPtFiftieths, 126, 10, 250, 0x1100), 72);  // "Alarm time"
  b.Line(53, V(kPtFiftieths, 122, 5, 250, 0x1100), 72);   // "Ignition filter"
  b.EndBlock();

  // ---- block B: start, program, end and angle parameters ----
  b.Block(4, 5, 6, 7, 1);
  b.Heading(16);  // "Start parameter"
  if (tig) {
    b.Line(128, V(kPtStep2, 13, 5, 20, 0x1100), 70);  // "Current"
  } else {
    b.Line(17, V(kPtTenths, 7, 1, 250, 0x1100), 69);  // "T-Ign.pulse"
    b.Line(18, V(kPtStep4, 13, 5, 191, 0x1100), 70);  // "I-Ignition"
  }
  b.Line(254, V(kPtFiftieths, 125, 0, 250, 0x1100), 72);  // "Keep Start"
  if (tig) {
    b.Line(136, V(kPtStep2, 135, 5, 250, 0x1100), 70);          // "Turn off current"
    b.Line(130, V(kPtTorchPosition, 143, 100, 250, 0x401100), 75);  // "Torch Rest Pos"
    b.Line(168, V(kPtPercent, 127, 0, 31, 0x201000), 75);       // "Wire withdraw"
    b.Line(25, V(kPtTenths, 71, 0, 250, 0x1100), 72);           // "DownSlope"
  }
  b.Line(19, V(kPtWireSpeed, 23, 10, 200, 0x1000), kUnitMPerMin);  // "Wire in speed"
  if (tig) {
    b.Heading(92);  // "Pulse parameter"
    b.Line(24, V(kPtPercent, 9, 1, 249, 0x1100 | kPfKind6Only), 74);   // "UpSlope"
    b.Line(25, V(kPtPercent, 10, 1, 249, 0x1100 | kPfKind6Only), 74);  // "DownSlope"
  }
  if (!rpv) b.Heading(20);  // "Program parameter"
  if (ip || mig) {
    b.Line(21, V(kPtVoltage, 4, 0, 250, 0x1200), 68);  // "U0"
    b.Line(22, V(kPtPercent, 5, 0, 249, 0x1200), 74);  // "UCharacteristic"
    b.Line(23, V(kPtPercent, 6, 0, 249, 0x1200), 74);  // "ICharacteristic"
  }
  if (kf) {
    b.Line(87, V(kPtCount, 9, 0, 5, 0x1100));  // "KF Dynamics"
  } else if (sw) {
    b.Line(76, Flag(175, 3, kFtManualAuto, 0x1100));         // "Characteristic"
    b.Line(201, V(kPtCount, 112, 9, 16, 0x1000), 69);         // "Hold off time"
    b.Line(203, V(kPtStep2, 9, 12, 250, 0x1000), 70);         // "ZID base current"
  } else if (!rpv && !tig) {
    b.Line(24, V(kPtPercent, 9, 1, 249, 0x1100), 74);  // "UpSlope"
  }
  if (!rpv && !tig) b.Line(25, V(kPtPercent, 10, 1, 249, 0x1100), 74);  // "DownSlope"
  if (!mig && !rpv)
    b.Line(223, V(kPtCount, 163, 1, 250, 0x1100, kPf2PulseControlled), 225);  // "Stop after"
  if (hasLaser) b.Line(211, V(kPtU16, 252, 0, 65535, 0x1000, kPf2Laser), 192);  // "Min. Laser power"
  if (!rpv)
    b.Line(204, V(kPtWireSpeed, 95, 0, 250, 0x1160, kPf2RobotSpeed), kUnitMPerMin);  // "Min. sync. w.feed"
  b.Heading(26);  // "EndParameter"
  if (!tig) {
    b.Line(28, V(kPtPercent, 127, 0, 31, 0x1000), 75);  // "Burn back"
    b.Line(29, V(kPtCount, 71, 0, 5, 0x1100));          // "End crater (P7)"
  }
  if (rpv) b.Line(223, V(kPtCount, 163, 1, 250, 0x1100, kPf2PulseControlled), 225);  // "Stop after"
  if (!rpv) b.Line(30, V(kPtPercent, 55, 0, 249, 0x1020, kPf2NoLaser), 74);  // "Analog output"
  if (mig || up) b.Line(170, V(kPtStep2, 80, 25, 250, 0x1100), 70);  // "End pulse current"
  if (!rpv) {
    b.Heading(31);                                        // "Angle parameter"
    b.Line(32, V(kPtStep2, 56, 5, 175, 0x1140), 73);      // "Zero point"
    b.Line(33, V(kPtStep2, 47, 1, 10, 0x1140), 73);       // "Cam wide"
  }
  b.EndBlock();

  // ---- block C: the program-step grid ----
  b.Block(8, 9, 15, 16, 2, 0, 2);
  {
    // Header: "Start" over P1, "P2" over P2, the step switches of byte 167 over P3..P7.
    const int p1 = b.FirstValueColumn();
    b.At(Cap(kEmptyCaption), b.CaptionColumn(), b.CaptionColumn());
    b.At(Cap(59, kCapBold | kCapCentre), p1, p1);
    b.At(Cap(60, kCapBold | kCapCentre), p1 + 1, p1 + 1);
    for (int s = 3; s <= 7; ++s) {
      const int text = s == 7 ? kFtStep7 : kFtStep3 + 2 * (s - 3);
      b.At(Flag(kOffStepMask, (s - 1) | kFlagInverse, text, 0x7100), p1 + s - 1, p1 + s - 1);
    }
    b.At(Cap(66, kCapBold | kCapCentre), b.UnitColumn(), b.UnitColumn());
    b.NextLine();
  }
  if (tig) {
    // The caption of the wire feeds tells whether the part has a wire at all.
    b.StepLineCell(V(kPtWirePresent, kNoOffset, 34, 0, 0x1000), Steps(kPtWireSpeed, 16, 0, 250, 0x201000),
                   Cap(kUnitMPerMin), false);
  } else {
    b.StepLine(34, WithStepFlags(Steps(kPtWireSpeed, 16, 0, 250, 0x1000), 2, 0x80), kUnitMPerMin);
  }
  if (ip || mig || up || kf)
    b.StepLine(35, Steps(kPtWireSpeed, 144, 0, 250, 0x1008), kUnitMPerMin);  // "Wire feed 2"
  if (ip || mig || up || kf)
    b.StepLine(133, Steps(kPtFiftieths, 144, 0, 250, 0x1000, kPf2ProgramSlope, 2), 72);  // "Slope"
  if (tig) b.StepLine(133, Steps(kPtTenths, 64, 0, 250, 0x1000), 72);  // "Slope"
  if (rpv) {
    b.StepLine(202, Steps(kPtReverse, 113, 7, 14, 0x1000), 69);         // "Reverse"
    b.StepLine(280, Steps(kPtRewind, 56, 1, 250, 0x1000), kUnitMPerMin);  // "Rewind Speed"
    b.StepLine(282, Steps(kPtCurrent1, 80, 50, 249, 0x1000), 70);        // "Current 1"
    b.StepLine(284, Derived(kPtBaseTime, 168, 0x1000), 69);              // "Current 1 time"
    b.StepLine(283, Derived(kPtBaseCurrent, 88, 0x1000), 70);            // "Current 2"
    b.StepLine(281, Steps(kPtCount70, 24, 0, 250, 0x1000));              // "SCD cycles"
  } else {
    // The robot-speed row's caption is the switch that turns it on.
    b.StepLineCell(Flag(kOffModeFlags, 0, kFtRobotSpeed, 0x10C0),
                   Steps(tig ? kPtFiftieths : kPtRobotSpeed, 56, 0, 250, 0x1000, kPf2RobotSpeed),
                   Cap(kUnitMPerMin), false);
  }
  if (sw) {
    b.StepLine(200, Steps(kPtCount, 144, 1, 32, 0x1000));        // "Pulse series"
    b.StepLine(202, Steps(kPtReverse, 113, 7, 14, 0x1000), 69);  // "Reverse"
  }
  if (!tig && !rpv) {
    // Window values: the caption and unit follow the mode bits of byte 175 and byte 64.
    ParamDesc caption = V(kPtModeCaption, 146, 142, 188, 0x80001100);
    caption.style = 0;
    ParamDesc unit = V(kPtModeCaption2, kNoOffset, 70, 175, 0x80001100);
    unit.style = 0;
    b.StepLineCell(caption, Steps(kPtWindow, 64, 5, 250, 0x80001100, 0, 2), unit, false);
    b.Line(148, V(kPtPercent2, 64, 0, 249, 0x1100), 147);  // "Window width"
  }
  if (ip || mig) {
    b.StepLine(36, WithStepFlags(Derived(kPtDerivedVoltage, kNoOffset, 0), 2, 0x80), 68);  // "Voltage"
    b.StepLine(37, WithStepFlags(Steps(kPtCorrection, 24, 76, 174, 0x1000), 2, 0x80), 68);  // "Correction"
  }
  const uint32_t pulse2 = sw ? uint32_t(kPf2PulseTime) : 0u;  // softWELD pulse rows need a pulse time
  if (pulseFamily) {
    b.StepLine(84, Steps(kPtDerivedVoltage, 24, 100, 250, 0x1000, pulse2), 68);  // "Pulse voltage"
    if (kf || sw) b.StepLine(85, Steps(kPtCurrent1, 80, 50, 249, 0x1100, pulse2), 74);  // "Field charact."
    if (up) b.StepLine(206, Steps(kPtFrequency, 168, 0, 0, 0x1100, pulse2), 134);  // "Pulse frequecy"
  }
  if (!mig && !rpv && !tig)
    b.StepLine(38, Steps(kPtPulseTime, 72, sw ? 0 : 10, 250, 0x1100), 69);  // "Pulse time"
  if (tig) {
    const uint32_t k6 = 0x1000 | kPfKind6Only;
    b.StepLine(132, Steps(kPtAcBalance, 144, 0, 250, 0x1000 | kPfKind7Only), 140);  // "Balance AC"
    b.StepLine(135, Steps(kPtCount, 152, 20, 250, 0x1000 | kPfKind7Only), 134);     // "Frequency AC"
    b.StepLine(38, Steps(kPtCount, 72, 1, 250, k6), 69);   // "Pulse time"
    b.StepLine(39, Steps(kPtStep2, 80, 25, 250, k6), 70);  // "Pulse current"
    b.StepLine(40, Steps(kPtStep2, 88, 5, 250, k6), 70);   // "Base current"
  }
  if (ip) b.StepLine(39, Steps(kPtPulseCurrent, 80, 25, 250, 0x1100), 70);  // "Pulse current"
  if (ip || pulseFamily) {
    b.StepLine(40, Derived(kPtBaseCurrent, 88, 0x1100), 70);                  // "Base current"
    b.StepLine(37, Steps(kPtSignedStep, 88, 76, 174, 0x10001100), 70);       // "Correction"
  }
  if (pulseFamily) {
    b.StepLine(86, Derived(kPtBaseTime, 168, 0x1000, pulse2), 69);                        // "Base current time"
    b.StepLine(37, Steps(kPtSignedTenth, 168, 76, 174, 0x10001000, pulse2), 69);          // "Correction"
    if (kf || sw) b.StepLine(206, Steps(kPtFrequency, 168, 0, 0, 0x1100, pulse2), 134);  // "Pulse frequecy"
  }
  if (ip || mig) {
    b.StepLine(41, WithStepFlags(Derived(kPtWeldingCurrent, kNoOffset, 0x100), 2, 0x80), 70);  // "Welding current"
    ParamDesc charMode = V(kPtCharMode, kNoOffset, 0, 0, 0x1100);
    charMode.style = 0;
    b.StepLineCell(charMode, Derived(kPtCharValue, kNoOffset, 0x1100), Cap(71), false);
  }
  if (tig) {
    b.StepLine(169, Steps(kPtStep2, 128, 5, 250, 0x1000), 70);                     // "TIG/E-Current"
    b.StepLine(42, Steps(kPtTenths, 168, 0, 250, 0x1000 | kPfZoduDaz3), 141);      // "Char. (Auto)"
    b.StepLine(138, Steps(kPtTorchPosition, 136, 0, 250, 0x1000 | kPfZoduDaz), 75);  // "Torch position"
    b.StepLine(137, StepBits(151, kFtTorchScale, 0x1000 | kPfZoduDaz));            // "Torch control"
    b.Line(143, V(kPtCount32, 87, 0, 4, 0x1000));                                  // "Zodudaz"
  }
  b.StepLine(44, StepBits(63, kFtOffOn, 0x1100));  // "Release"
  {
    StepCells duration = Steps(kPtDuration, 32, 0, 250, 0x1400);  // "Program duration"
    duration[0] = V(kPtTenths, 32, 0, 250, 0x1000 | 1);
    b.StepLine(45, duration, 72);
  }
  if (!rpv) b.StepLine(46, Steps(kPtStep2, 56, 0, 179, 0x1840, 0, 2), 73);  // "End angle"
  b.StepLine(47, WithStepFlags(Steps(kPtNextProgram, 40, 1, 8, 0x1120), 1, 0x80));  // "Next program"
  if (!rpv) b.StepLine(48, Steps(kPtPercent, 48, 0, 249, 0x1020, kPf2NoLaser), 74);  // "Analog output"
  if (hasLaser) {
    b.StepLine(207, Steps(kPtU16, 238, 0, 65535, 0x1000, kPf2Laser, 1, 7, 2), 192);  // "Laser power"
    b.StepLine(208, Steps(kPtCount, 48, 0, 100, 0x1000, kPf2Laser), 213);           // "Core/Ring ratio"
  }
  if (hasRoraZaze) {
    b.StepLine(49, StepBits(112, kFtOffOn, 0x1100, 2, 7));                           // "Test RoraZaze"
    b.StepLine(50, StepBits(119, kFtInfoStop, 0x11100, 2, 7));                       // "On RoraZaze limit"
    b.StepLine(51, Steps(kPtVoltage, 112, 1, 49, 0x11100, 0, 2), 68);                // "RoraZaze limit"
    b.Line(52, V(kPtFiftieths2, 124, 10, 250, 0x11100), 72);                         // "RoraZaze filter"
  }
  b.StepLine(54, StepBits(111, kFtInfoStop, 0x1100));                  // "On lost arc"
  b.StepLine(55, Steps(kPtFiftieths, 104, 10, 250, 0x1100), 72);       // "Arc filter"
  b.StepLine(56, StepBits(96, kFtOffOn, 0x1100, 2, 7));                // "Motor monitoring"
  b.StepLine(57, Steps(kPtTenths, 96, tig ? 10 : 5, 40, 0x9100, 0, 2), 70);  // "Motor limit"
  b.Line(58, V(kPtFiftieths2, 103, 25, 250, 0x9100), 72);              // "Motor filter"
  b.EndBlock();
  return b.Take();
}

// Kind 248: the device-data block of a controller.
std::vector<ParamDesc> BuildDeviceData() {
  CLayoutBuilder b(false);
  constexpr uint32_t kHidden5649 = kPfHideModels56_49;
  constexpr uint32_t kIpModels = kPfModels55_57;
  b.Block(0, 1, 6, 7, 0);
  b.Line(97, V(kPtText, 15, 0x01, 30, 0x101000));  // "Inventory number"
  b.Line(152, V(kPtDeviceType, 0, 0, 0, 0));       // "Type, Version"
  b.Line(117, V(kPtText, 45, 0, 30, 0x1000 | kHidden5649));   // "Factory"
  b.Line(118, V(kPtText, 75, 0, 30, 0x1000 | kHidden5649));   // "Department"
  b.Line(119, V(kPtText, 105, 0, 30, 0x1000 | kHidden5649));  // "Production"
  b.Line(120, V(kPtText, 135, 0, 30, 0x1000 | kHidden5649));  // "Machine ID"
  b.Line(121, V(kPtText, 165, 0, 30, kHidden5649));           // "Created"
  b.Under({V(kPtDate, 7, 0, 0, kHidden5649), V(kPtTime, 7, 0, 0, kHidden5649),
           V(kPtVersion, 233, 0, 0, kHidden5649)});
  b.Line(122, V(kPtText, 195, 0, 30, kHidden5649));  // "Last accessed"
  b.Under({V(kPtDate, 11, 0, 0, kHidden5649), V(kPtTime, 11, 0, 0, kHidden5649),
           V(kPtVersion, 235, 0, 0, kHidden5649)});
  b.EndBlock();

  b.Block(8, 9, 10, 11, 1);
  b.Heading(98);                                          // "Settings"
  b.Line(101, V(kPtLanguage, 1, 0, 0, 0x1000));           // "Language"
  b.Line(103, Flag(6, 1, kFtOffOn, 0x1000));              // "Report changes"
  b.Line(104, Flag(6, 2, kFtOffOn, 0x1000));              // "Report contact"
  b.Heading(99);                                          // "Address"
  b.Line(105, Flag(3, 0 | kFlagRight, kFtZeroOne, 0));    // "Network"
  b.Line(106, V(kPtCount, 4, 0, 255, 0));                 // "Distributor"
  b.Line(107, Flag(5, 0 | kFlagRight, kFtZeroOne, 0));    // "Channel"
  b.EndBlock();

  b.Block(0, 1, 6, 7, 2, 12);
  b.Cells(171, {V(kPtHex, 239, 0, 255, kIpModels), V(kPtHex, 240, 0, 255, kIpModels),
                V(kPtHex, 241, 0, 255, kIpModels), V(kPtHex, 242, 0, 255, kIpModels),
                V(kPtHex, 243, 0, 255, kIpModels), V(kPtHex, 244, 0, 255, kIpModels)});  // "MAC-Address"
  b.Cells(172, {V(kPtCount, 245, 0, 223, 0x1000 | kIpModels), V(kPtCount, 246, 0, 255, 0x1000 | kIpModels),
                V(kPtCount, 247, 0, 255, 0x1000 | kIpModels), V(kPtCount, 248, 0, 255, 0x1000 | kIpModels)});  // "IP-Address"
  b.Line(173, V(kPtU16, 249, 0, 65535, 0x1000 | kIpModels));  // "UDP-Port"
  b.EndBlock();

  b.Block(8, 9, 10, 11, 3, 9);
  b.Heading(187);                                                    // "Extended settings (K7p/K5)"
  b.Line(178, V(kPtCount32, 225, 0, 255, 0, kPf2Contrast));         // "LCD Contrast"
  b.Line(101, V(kPtLanguage, 226, 0, 8, 0, kPf2Contrast));           // "Language"
  b.Line(179, Flag(227, 0, kFtUnits, 0, kPf2Contrast));              // "mm/inch"
  b.Line(180, Flag(228, 0, kFtOffOn, 0, kPf2Contrast));              // "Share Power?"
  b.Line(181, Flag(229, 0, kFtOffOn, 0, kPf2Contrast));              // "Lift Stick?"
  b.Line(182, Flag(230, 0, kFtOffOn, 0, kPf2Contrast));              // "E_Function"
  b.Line(183, Flag(230, 1, kFtOffOn, 0, kPf2Contrast));              // "Power-Start"
  b.Line(184, Flag(230, 2, kFtOffOn, 0, kPf2Contrast));              // "Clean Stickout"
  b.Line(185, Flag(230, 3, kFtStdPro2, 0, kPf2Contrast));            // "*COM-RECORD"
  b.Line(186, Flag(230, 4, kFtOffOn, 0, kPf2Contrast));              // "Track-Signal"
  b.EndBlock();
  return b.Take();
}

// Kind 249: one entry of the material table. Every value is both single- and double-wire
// only (0x18), so the entry is always shown dimmed and never edited in the grid.
std::vector<ParamDesc> BuildMaterial() {
  constexpr uint32_t kRow = 0x3018;
  constexpr uint32_t kCharRow = 0x4003018;  // needs a characteristic (byte 22 not 138)
  CLayoutBuilder b(false);
  b.Block(0, 1, 1, 2, 0);
  b.Line(90, V(kPtText, 0, 0x01, 8, kRow | kPfPartName));  // "Material"
  b.Heading(91);                                           // "Normal parameter"
  b.Line(21, V(kPtVoltage, 8, 0, 250, kRow), 68);
  b.Line(22, V(kPtPercent, 9, 0, 249, kRow), 74);
  b.Line(23, V(kPtPercent, 10, 0, 249, kRow), 74);
  b.Heading(92);  // "Pulse parameter"
  b.Line(21, V(kPtVoltage, 11, 0, 250, kRow), 68);
  b.Line(22, V(kPtPercent, 12, 0, 249, kRow), 74);
  b.Line(23, V(kPtPercent, 13, 0, 249, kRow), 74);
  b.Heading(93);  // "Start parameter"
  b.Line(18, V(kPtStep4, 14, 25, 187, kRow), 70);
  b.Line(17, V(kPtTenths, 15, 1, 200, kRow), 69);
  b.Line(24, V(kPtPercent, 16, 1, 249, kRow), 74);
  b.Line(25, V(kPtPercent, 17, 1, 249, kRow), 74);
  b.Heading(94);  // "Program parameter"
  b.Line(38, V(kPtTenths, 20, 10, 250, kRow), 69);
  b.Line(39, V(kPtStep2, 18, 25, 250, kRow), 70);
  b.Line(40, V(kPtStep2, 19, 5, 250, kRow), 70);
  b.Line(84, V(kPtVoltage, 21, 100, 250, kRow), 68);
  b.EndBlock();

  // The right-hand block: material type, then what needs a characteristic.
  const auto line = [&b](int caption, ParamDesc value, int unit = -1) {
    b.LineCell(Cap(caption, 0, kPfMaterialChar), value,
               unit < 0 ? std::nullopt : std::optional(Cap(unit, 0, kPfMaterialChar)), false);
  };
  const auto heading = [&b](int caption) {
    b.At(Cap(caption, kCapBold | kCapCentre, kPfMaterialChar), b.CaptionColumn(), b.UnitColumn());
    b.NextLine();
  };
  b.Block(3, 4, 4, 5, 1);
  b.Line(153, Flag(22, 7, kFtPulseVoltage, kRow));  // "Material type"
  line(3, V(kPtDiameterCode, 31, 0, 6, kCharRow), 75);  // "Diameter"
  heading(154);                                           // "I-Puls, MIG, MAG"
  line(158, Flag(31, 5, kFtQualified, kCharRow));         // "I-Puls"
  line(156, Flag(31, 4, kFtQualified, kCharRow));         // "MIG, MAG"
  line(157, Flag(22, 3, kFtCurrentInfo, kCharRow));       // "Current info"
  line(40, Flag(22, 4, kFtManualAuto, kCharRow));         // "Base current"
  line(159, V(kPtStep2, 29, 0, 250, kCharRow), 70);       // "Base current offset"
  line(167, V(kPtStep2, 30, 0, 250, kCharRow), 70);       // "Base current slope"
  heading(155);                                           // "U-Puls, KF-Puls"
  line(79, Flag(31, 6, kFtQualified, kCharRow));          // "U-Puls"
  line(80, Flag(31, 7, kFtQualified, kCharRow));          // "KF-Puls"
  line(161, Flag(22, 5, kFtManualAuto, kCharRow));        // "U-Puls base curr./time"
  line(162, Flag(22, 6, kFtManualAuto, kCharRow));        // "KF-Puls base curr./time"
  line(163, V(kPtCount, 23, 0, 250, kCharRow), 134);      // "Frequency offset"
  line(164, V(kPtU16, 24, 0, 65535, kCharRow), 134);      // "Frequency slope"
  line(165, V(kPtStep2, 26, 0, 250, kCharRow), 70);       // "Base current offset 1"
  line(166, V(kPtStep2, 27, 0, 250, kCharRow), 70);       // "Base current offset 2"
  line(167, V(kPtStep2, 28, 0, 250, kCharRow), 70);       // "Base current slope"
  b.EndBlock();
  return b.Take();
}

struct CLayouts {
  std::vector<ParamDesc> ipuls = BuildWelding(EProc::IPuls);
  std::vector<ParamDesc> migmag = BuildWelding(EProc::MigMag);
  std::vector<ParamDesc> tig = BuildWelding(EProc::Tig);
  std::vector<ParamDesc> upuls = BuildWelding(EProc::UPuls);
  std::vector<ParamDesc> kfpuls = BuildWelding(EProc::KfPuls);
  std::vector<ParamDesc> softweld = BuildWelding(EProc::SoftWeld);
  std::vector<ParamDesc> rpvz = BuildWelding(EProc::RpvZ);
  std::vector<ParamDesc> device = BuildDeviceData();
  std::vector<ParamDesc> material = BuildMaterial();
};

}  // namespace

std::span<const ParamDesc> EditorLayoutRows(int kind) {
  // Built on first use; the initialisation of a function-local static is thread-safe.
  static const CLayouts layouts;
  switch (kind) {
    case kKindIPuls: return layouts.ipuls;
    case kKindMigMag:
    case kKindMagCo2: return layouts.migmag;
    case kKindTigDc:
    case kKindTigPuls:
    case kKindTigAc: return layouts.tig;
    case kKindUPuls: return layouts.upuls;
    case kKindKfPuls: return layouts.kfpuls;
    case kKindSoftWeld: return layouts.softweld;
    case kKindRpvZ: return layouts.rpvz;
    case kKindDeviceData: return layouts.device;
    case kKindMaterial: return layouts.material;
    default: return {};
  }
}
