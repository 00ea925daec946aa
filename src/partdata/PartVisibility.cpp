/*
 * Decides whether a table row is shown for a given record and context. The row's flags are checked
 * in a fixed order, and nearly every check can only hide the row, so a row with several conditions
 * must meet them all. Two kinds of early yes break this pattern, the show-now flag and the
 * end-crater step, so moving a check across one of them changes which rows appear. Rows that get
 * through everything are finally judged by whether their step is active.
 */
#include "partdata/PartVisibility.h"

namespace {

// The byte-96 / byte-112 test: with step bits s the cell needs bit s-1 of the masked byte;
// without a step it needs the masked byte non-zero.
bool StepBitTest(const ParamDesc& row, uint8_t maskedByte) {
  const int s = row.Step();
  if (s != 0) return (maskedByte >> (s - 1)) & 1;
  return maskedByte != 0;
}

// The filter is compared as a whole value, not bit by bit: 0x60 hides mode 3 only and is not a
// union of 0x20 and 0x40.
bool ModeFilterPasses(uint32_t filter, int mode) {
  switch (filter) {
    case 0x20:
    case 0xA0: return mode != 2;
    case 0x40: return mode == 3;
    case 0x60:
    case 0xC0: return mode != 3;
    case 0xE0: return mode == 0;
    default: return true;  // 0 and 0x80: no filter
  }
}

}  // namespace

bool IsRowVisible(std::span<const ParamDesc> rows, int index, const PartRecord& r,
                  const CVisibilityContext& ctx) {
  // The sign is tested before the cast, as a negative index would turn into a huge size_t. An
  // empty span answers false for any index.
  if (index < 0 || size_t(index) >= rows.size()) return false;
  return IsRowVisible(rows[size_t(index)], r, ctx);
}

bool IsRowVisible(const ParamDesc& row, const PartRecord& r, const CVisibilityContext& ctx) {
  const uint32_t f = row.flags;
  const uint32_t f2 = row.flags2;
  const int kind = ctx.kind;
  const bool tig = IsTigKind(kind);
  const int mode = r.OperationMode();
  const int step = row.Step();
  // Non-TIG parts with an end-crater step keep step 7 as the end crater.
  const bool endCrater = !tig && r.U8(kOffEndCrater) != 0;

  if ((f & kPfWindow) && !r.HasMode(0x02) && r.U8(64) == 0) return false;
  const uint32_t model = r.U32(kOffModelNumber);
  if ((f & kPfModels55_57) && model != 55 && model != 57 && model != 121) return false;
  if ((f & kPfHideModels56_49) && (model == 56 || model == 49)) return false;
  if (f & kPfMaterialChar) {
    const bool set = kind == kKindMaterial
                         ? r.U8(22) != kNoCharacteristic
                         : r.HasMode(0x40) && r.U8(kOffCharType) != kNoCharacteristic;
    if (!set) return false;
  }
  if ((f2 & kPf2Contrast) && r.U8(225) == 0) return false;
  if ((f & kPfKind7Only) && kind != kKindTigAc) return false;
  if ((f & kPfKind6Only) && kind != kKindTigPuls) return false;
  if ((f & kPfZoduDaz) && r.U8(kOffZoduDaz) == 0) return false;
  if ((f & kPfZoduDaz3) && r.U8(kOffZoduDaz) != 3) return false;
  if (f & kPfNeedsWire) {
    const bool wire = kind == kKindMaterial ? (r.U8(31) & 0x0F) != 0 : r.U8(kOffWireDiameter) != 0;
    if (!wire) return false;
  }
  if (f & kPfOwnBit) {
    const int n = row.arg1 & 15;
    if (ctx.limited && n >= 4) return false;
    // With n = 3 the byte at the row's offset is shifted by 2, so bit 0x04 must be set. n = 0 asks
    // for no bit, and n = 6 is waived for an end crater, though the limited check above has
    // already hidden it in a limited context.
    if (n != 0 && !(endCrater && n == 6) && !((r.U8(row.offset) >> (n - 1)) & 1)) return false;
  }
  if (f & kPfShowNow) return true;

  if (kind < 247) {
    if ((f & kPfUserExpert) && r.UserMode() < 1) return false;
    if ((f & kPfUserZid) && r.UserMode() != 2) return false;
  }
  if (f & kPfCharForKind) {
    const int ct = r.U8(kOffCharType);
    int need = 0;
    if (kind == 0) need = 0x10;
    else if (kind == 4) need = 0x20;
    else if (kind == 5 || kind == 8 || kind == 9) need = 0x40;
    if (ct == kNoCharacteristic || need == 0 || !(ct & need)) return false;
  }
  if (f & kPfAngleOnly) {
    if (mode != 3) return false;
    if (step == 7 && endCrater) return false;
  }
  if (f & kPfHideInMode2) {
    // Accepts at once, so the mode filter and all later flag checks are skipped for this row.
    if (step == 7 && endCrater) return true;
    if (mode == 2) return false;
  }
  if (!ModeFilterPasses(row.ModeFilter(), mode)) return false;
  if ((f2 & kPf2RobotSpeed) && !(r.HasMode(0x01) && mode != 3)) return false;
  if ((f & kPfDoubleWireOnly) && !r.HasMode(0x02)) return false;
  if ((f & kPfSingleWireOnly) && r.HasMode(0x02)) return false;
  if ((f2 & kPf2ProgramSlope) && !r.HasMode(0x20)) return false;
  if ((f2 & kPf2NoLaser) && r.Has(kOffFlags123, 0x40)) return false;
  if ((f2 & kPf2Laser) && !r.Has(kOffFlags123, 0x40)) return false;
  if ((f2 & kPf2PulseControlled) && !r.HasMode(0x10)) return false;
  if (f2 & kPf2PulseTime) {
    static const CPartTables kNoTables;
    const CDerivedValues d(r, ctx.tables ? *ctx.tables : kNoTables);
    if (d.PulseTime(step) == 0) return false;
  }
  // The mask keeps bits 1 to 6, which belong to steps 2 to 7.
  if ((f & kPfMotorTest) && !StepBitTest(row, r.U8(96) & 0x7E)) return false;
  if ((f & kPfRoraZazeTest) && !StepBitTest(row, r.U8(112) & 0x7E)) return false;
  if ((row.type == kPtRewind || row.type == kPtCount70) && (kind != kKindRpvZ || step == 0))
    return false;
  // The end crater is shown without asking StepActive; steps below 3 need no active step either.
  if (step == 7 && endCrater) return true;
  if (step >= 3) return r.StepActive(step);
  return true;
}
