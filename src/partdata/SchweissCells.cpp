// Cell state of the part model: whether a cell is shown, dimmed, editable, and whether its
// value differs from another record.
#include "partdata/PartEnvironment.h"
#include "partdata/PartFormat.h"
#include "partdata/PartVisibility.h"
#include "partdata/SchweissDaten.h"

#include <QHash>

namespace {

// Bit of byte 159 that says the characteristic carries a kind's base values.
int CarriedBit(int kind) {
  switch (kind) {
    case 0: return 0x10;
    case 4: return 0x20;
    case 5:
    case 8: return 0x40;
    default: return 0;
  }
}

void AppendInt(QByteArray& key, qint64 v) { key.append(reinterpret_cast<const char*>(&v), sizeof v); }

bool NothingDrawn(int type) {
  return type > kPtLast || type == kPtNothing18 || (type >= 51 && type <= 58) ||
         (type >= 65 && type <= 68);
}

}  // namespace

bool SchweissDaten::IsCellVisible(int row) const {
  // The local shared pointer keeps the tables alive while the context carries their bare address.
  const auto tables = Tables();
  const CVisibilityContext ctx{m_kind, m_limited, tables.get()};
  return IsRowVisible(std::span<const ParamDesc>(m_rows), row, m_record, ctx);
}

bool SchweissDaten::IsCellDimmed(int rowIndex) const {
  if (rowIndex < 0 || rowIndex >= RowCount()) return false;
  const ParamDesc& row = m_rows[size_t(rowIndex)];
  const PartRecord& r = m_record;
  const uint32_t f = row.flags, f2 = row.flags2;
  const int mode = r.OperationMode();
  if (m_kind < 247) {
    if ((f & kPfUserExpert) && r.UserMode() == 0) return true;
    if ((f & kPfUserZid) && r.UserMode() < 2) return true;
  }
  const uint32_t filter = row.ModeFilter();
  if ((filter == 0x80 || filter == 0xA0 || filter == 0xC0) && mode == 1) return true;
  if ((f & kPfDoubleWireOnly) && !r.HasMode(0x02)) return true;
  if ((f & kPfSingleWireOnly) && r.HasMode(0x02)) return true;
  if ((f2 & kPf2ProgramSlope) && !r.HasMode(0x20)) return true;
  if ((f2 & kPf2NoLaser) && r.Has(kOffFlags123, 0x40)) return true;
  if ((f2 & kPf2Laser) && !r.Has(kOffFlags123, 0x40)) return true;
  // A material entry has the two bytes at offsets 22 and 31, a part elsewhere. In both, a set bit
  // among the low four of the flags byte locks the row as long as a characteristic is present.
  if (f & kPfDiameterFixed) {
    const bool fixed = m_kind == kKindMaterial
                           ? r.U8(22) != kNoCharacteristic && (r.U8(31) & 0x0F)
                           : r.U8(kOffCharType) != kNoCharacteristic && (r.U8(kOffMaterialFlags) & 0x0F);
    if (fixed) return true;
  }
  const bool endCrater = !IsTigKind(m_kind) && r.U8(kOffEndCrater) != 0;
  if (f & kPfOwnBit) {
    // The step switches form a chain: only its last active step can be switched off and only
    // the step after it switched on.
    const int n = row.arg1 & 15;
    const int g = r.U8(row.offset);
    // With g = 0x07 bits 0 to 2 are on: n = 2 may go off, n = 1 is dimmed because bit 2 is on, n =
    // 3 may go on, and n = 4 is dimmed because bit 3 is off. An end crater lets n = 5 go off
    // although bit 6 is on.
    if ((g >> n) & 1) {
      if (((g >> (n + 1)) & 1) && !(endCrater && n == 5)) return true;
    } else {
      if ((n > 0 && !((g >> (n - 1)) & 1)) || (m_limited && n > 3)) return true;
    }
  }
  if ((f & (kPfHideInMode2 | kPfAngleOnly)) && mode == 3) {
    // Bit s - 1 of byte 63 chooses which of the two row groups is live for step s. For s = 3 and
    // byte 63 = 0x04, angle-only rows stay live and the other group is dimmed. With an end crater,
    // step 7 ignores the byte; step 1 is never dimmed here.
    const int s = row.Step();
    if (endCrater && s == 7) return (f & kPfAngleOnly) != 0;
    if (s > 1 && bool(f & kPfAngleOnly) != bool((r.U8(63) >> (s - 1)) & 1)) return true;
  }
  return false;
}

bool SchweissDaten::IsCellEditable(int rowIndex) {
  if (rowIndex < 0 || rowIndex >= RowCount()) return false;
  ParamDesc& row = m_rows[size_t(rowIndex)];
  const PartRecord& r = m_record;
  // These rows answer before the read-only test and so stay editable in a read-only record, as do
  // device types 133 to 142 below.
  if ((row.type == kPtCaption && row.arg1 == 152) || row.type == kPtEditableNothing) return true;
  if (row.type == kPtDeviceType) {
    const int v = r.U8(row.offset);
    if (v >= 133 && v <= 142) return true;
  }
  if (m_readOnly) return false;
  const int ct = r.U8(kOffCharType);
  // Writes the answer back into the row, because NormalizeRows limits only rows whose kPfValue is
  // set.
  auto setValue = [&row](bool on) {
    row.flags = on ? (row.flags | uint32_t(kPfValue)) : (row.flags & ~uint32_t(kPfValue));
    return on;
  };
  switch (row.type) {
    case kPtCharValue:
      // In this mode NormalizeAfterRows can compute the characteristic values, which would
      // overwrite an entry made here.
      if (r.HasMode(0x08)) return false;
      break;
    case kPtBaseCurrent:
    case kPtBaseTime: {
      const int bit = CarriedBit(m_kind);
      // For kind 4 with characteristic byte 0x20, the base rows lose kPfValue and the signed rows
      // gain it. With byte 0 both groups are editable; with no characteristic only the base rows
      // are.
      return setValue(m_kind == kKindRpvZ || !(ct != kNoCharacteristic && bit && (ct & bit)));
    }
    case kPtSignedStep:
    case kPtSignedTenth: {
      if (m_kind == kKindRpvZ || ct == kNoCharacteristic) return setValue(false);
      if (ct == 0) return setValue(true);
      const int bit = CarriedBit(m_kind);
      if (bit) return setValue((ct & bit) != 0);
      return setValue(true);
    }
    case kPtNothing50:
      return setValue(false);
    default:
      break;
  }
  return (row.flags & kPfValue) != 0;
}

uint32_t SchweissDaten::GetCellFlags(int row) {
  if (!IsCellVisible(row)) return 0;
  uint32_t flags;
  bool editable = false;
  if (IsCellDimmed(row)) {
    flags = kCellShown | kCellDimmed;
  } else {
    editable = IsCellEditable(row);
    flags = kCellShown | (editable ? uint32_t(kCellEditable) : 0u);
  }
  if (m_reference && CellDiffers(row, *m_reference)) flags |= kCellDiffersReference;
  // If loading raised a given 0 to 1, the record and the load copy hold 1 and the given bytes 0,
  // which sets kCellAdjusted. Once the user enters 5, the cell differs from the load copy and gets
  // kCellDiffersLoaded instead.
  if (editable && CellDiffers(row, m_loadCopy)) flags |= kCellDiffersLoaded;
  else if (!CellDiffers(row, m_loadCopy) && CellDiffers(row, m_asLoaded)) flags |= kCellAdjusted;
  return flags;
}

QByteArray SchweissDaten::CellKey(int rowIndex, const PartRecord& r) const {
  // The index is not checked here; callers do that. Kind tests use the model's m_kind even when r
  // is another record, while the values are read or derived from r.
  const ParamDesc& row = m_rows[size_t(rowIndex)];
  const int o = row.offset;
  const int t = row.type;
  const int s = row.DerivedStep();
  QByteArray key;
  auto derived = [&]() {
    const auto tables = Tables();
    return CDerivedValues(r, tables);
  };
  switch (t) {
    case kPtFlag: AppendInt(key, (r.U8(o) >> (row.arg1 & 15)) & 1); break;
    case kPtText: case kPtMaterialName: case kPtGasName:
      key = TrimRecordText(r.Bytes(o, row.arg2));
      break;
    case kPtDerivedVoltage: AppendInt(key, derived().Voltage(s)); break;
    case kPtWeldingCurrent: AppendInt(key, derived().WeldingCurrent(s)); break;
    case kPtBaseCurrent: AppendInt(key, derived().BaseCurrent(s)); break;
    case kPtBaseTime:
      AppendInt(key, m_kind == kKindRpvZ ? r.U8(o) : derived().BaseTime(s));
      break;
    // Packs two values into one number, so a change in either shows: 12 and 5 give 12005.
    case kPtFrequency: AppendInt(key, derived().BaseTime(s) * 1000 + derived().PulseTime(s)); break;
    case kPtCurrent1:
      AppendInt(key, m_kind == kKindRpvZ ? r.U8(79 + s) : derived().Current1(s));
      break;
    case kPtPulseTime: AppendInt(key, derived().PulseTime(s)); break;
    case kPtPulseCurrent: AppendInt(key, derived().PulseCurrent(s)); break;
    case kPtCharValue: AppendInt(key, r.U8(167 + row.arg1)); break;
    case kPtCaption:
      if (row.arg1 == 17) AppendInt(key, r.U8(175) & 0x04);
      break;
    case kPtNothing18: case kPtDeviceType:
      break;
    case kPtDate: AppendInt(key, r.U32(o) >> 11); break;
    case kPtTime: AppendInt(key, r.U32(o) & 0x7FF); break;
    case kPtVersion: case kPtU16: AppendInt(key, r.U16(o)); break;
    case kPtTigProcess: case kPtProcess: AppendInt(key, r.U8(kOffKind)); break;
    case kPtWirePresent: AppendInt(key, r.U8(kOffWireDiameter) == 0); break;
    // Byte 151 holds one extra bit per position, placed above the value byte: for offset 138 it is
    // bit 2, and a value of 30 with that bit set gives 286.
    case kPtTorchPosition: AppendInt(key, r.U8(o) | (((r.U8(151) >> ((o - 136) & 7)) & 1) << 8)); break;
    case kPtWindow: AppendInt(key, r.U8(o) | ((r.U8(175) & 0x03) << 8)); break;
    case kPtModeCaption: case kPtModeCaption2: AppendInt(key, r.U8(64) | ((r.U8(175) & 0x03) << 8)); break;
    case kPtCharMode: AppendInt(key, r.U8(175) & 0x08); break;
    case kPtDiameterCode: AppendInt(key, r.U8(o) & 0x0F); break;
    case kPtReverse:
      if (m_kind == kKindRpvZ) AppendInt(key, r.U8(143 + s));
      else AppendInt(key, derived().PulseTime(s) != 0 ? r.U8(o) : r.U8(143 + s));
      break;
    default:
      if ((t >= 50 && t <= 58) || (t >= 65 && t <= 68) || (t >= 71 && t <= 85)) break;
      AppendInt(key, r.U8(o));
      break;
  }
  return key;
}

bool SchweissDaten::CellDiffers(int rowIndex, const PartRecord& other) const {
  if (rowIndex < 0 || rowIndex >= RowCount()) return false;
  const ParamDesc& row = m_rows[size_t(rowIndex)];
  // A cell that shows "CV" shows the same in both.
  if (row.ModeFilter() == kModeFilterCv && m_record.OperationMode() == 1) return false;
  return CellKey(rowIndex, m_record) != CellKey(rowIndex, other);
}

bool SchweissDaten::UpdateCellState(int row) {
  if (row < 0 || row >= RowCount()) return true;
  uint32_t state = 0;
  if (!NothingDrawn(m_rows[size_t(row)].type)) {
    const uint32_t flags = GetCellFlags(row);
    // The digest fills the low 24 bits and the flags lie above them, at most 0x3F000000, so no
    // computed state equals kCellRedraw and a reset cell is reported as changed. A hidden cell
    // keeps 0, whatever its value.
    state = flags | (flags ? (qHash(CellKey(row, m_record)) & 0x00FFFFFF) : 0);
  }
  if (m_cellState[size_t(row)] == state) return true;
  m_cellState[size_t(row)] = state;
  return false;
}

void SchweissDaten::RedrawChangedCells() {
  bool changed = false;
  // Each row is updated even after a change is found, because NormalizeRows later reads
  // kCellEditable from these words.
  for (int i = 0; i < RowCount(); ++i)
    if (!UpdateCellState(i)) changed = true;
  if (changed && m_host) m_host->RedrawCells();
}
