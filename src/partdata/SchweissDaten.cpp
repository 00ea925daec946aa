/*
 * Loads a record into a working copy, corrects it for display, tracks the user's edits and steps
 * through their history. SetPart, SetDeviceData and SetMaterialData end in LoadFinish, which keeps
 * the given bytes, fetches the rows, normalises and then takes the load copy; RecordToStore later
 * compares these three records. An edit writes into the working copy and then goes through
 * OnCellChanged, which applies side effects and normalises again. Normalising handles flags, then
 * rows, then the step chain, and it reads the cell state words, so loads reset those first. The
 * undo history works directly on the working copy.
 */
#include "partdata/SchweissDaten.h"

#include "partdata/PartEnvironment.h"
#include "partdata/PartFormat.h"
#include "partdata/PartVisibility.h"

#include <cstring>

namespace {

void Set7(PartRecord& r, int offset, uint8_t v) { r.Fill(offset, 7, v); }

// Flash texts of the next-program check carry step numbers ("P%d ...").
QString StepMessage(unsigned id, int a, int b = -1) {
  QString text = PartString(id);
  // The placeholders are filled from left to right: replacing the first %d lets the next search
  // find the second. A negative b means the text has only one number.
  text.replace(text.indexOf(QLatin1String("%d")), 2, QString::number(a));
  if (b >= 0) {
    const int at = text.indexOf(QLatin1String("%d"));
    if (at >= 0) text.replace(at, 2, QString::number(b));
  }
  return text;
}

}  // namespace

SchweissDaten::SchweissDaten(IPartHost* host) : m_host(host) {
  m_readOnly = CPartEnvironment::Get().GlobalReadOnly();
  SetPart(nullptr);
}

SchweissDaten::~SchweissDaten() = default;

std::shared_ptr<const CPartTables> SchweissDaten::Tables() const {
  return m_tables ? m_tables : CPartEnvironment::Get().Tables();
}

CDerivedValues SchweissDaten::Derived() const { return CDerivedValues(m_record, Tables()); }

// ---- loading ----------------------------------------------------------------------------

void SchweissDaten::LoadRows() {
  // The tables are taken once per load: the cells of a shown record are evaluated often.
  m_tables = CPartEnvironment::Get().Tables();
  const std::span<const ParamDesc> rows = CPartEnvironment::Get().Rows(m_kind);
  // A copy, since IsCellEditable rewrites flags in the rows; cut at kMaxRows because m_cellState
  // has a fixed size.
  m_rows.assign(rows.begin(), rows.begin() + std::min<size_t>(rows.size(), kMaxRows));
}

void SchweissDaten::LoadFinish(bool noLayout) {
  // A reference belongs to the record it was set for, so SetOriginal has to follow the load.
  m_reference.reset();
  m_asLoaded = m_record;
  LoadRows();
  // Normalising adjusts the view only: the load copy takes the adjusted record, so a fresh
  // load is not modified, and RecordToStore leaves the adjustments out.
  Normalize(false);
  m_loadCopy = m_record;
  if (!noLayout) RedrawChangedCells();
  if (m_undo) m_undo->SetBuffer(m_record.data(), PartRecord::kSize);
}

void SchweissDaten::SetPart(uint8_t* record, bool limited, bool noLayout, bool readOnly) {
  if (record) SyncTigKind(record);
  // The reset word has kCellEditable set, which lets NormalizeRows check every visible value row
  // in this load. States left from the previous record could make it skip rows.
  ResetCellStates();
  if (!record || !IsPartKind(record[kOffKind])) {
    m_record = PartRecord();
    m_kind = kKindEmpty;
  } else {
    m_record = PartRecord::FromBytes(std::span<const uint8_t>(record, PartRecord::kSize));
    m_kind = m_record.Kind();
  }
  m_loadCopy = m_record;
  m_readOnly = readOnly || CPartEnvironment::Get().GlobalReadOnly();
  m_limited = limited;
  LoadFinish(noLayout);
}

void SchweissDaten::SetDeviceData(const uint8_t* block, bool noLayout, bool readOnly) {
  ResetCellStates();
  if (!block) {
    m_record = PartRecord();
    m_kind = kKindEmpty;
  } else {
    m_record = PartRecord::FromBytes(std::span<const uint8_t>(block, PartRecord::kSize));
    m_kind = kKindDeviceData;
  }
  m_loadCopy = m_record;
  m_readOnly = readOnly || CPartEnvironment::Get().GlobalReadOnly();
  m_limited = false;
  LoadFinish(noLayout);
}

bool SchweissDaten::SetMaterialData(const uint8_t* entry, int size) {
  if (!entry || size < MaterialRecord::kSize) return false;
  ResetCellStates();
  m_record = PartRecord();
  m_record.SetBytes(0, QByteArrayView(reinterpret_cast<const char*>(entry), MaterialRecord::kSize),
                    MaterialRecord::kSize);
  m_kind = kKindMaterial;
  m_loadCopy = m_record;
  m_readOnly = CPartEnvironment::Get().GlobalReadOnly();
  m_limited = false;
  LoadFinish(false);
  return true;
}

PartRecord SchweissDaten::RecordToStore() const {
  PartRecord out = m_asLoaded;
  // If loading raised a given 0 to 1, an untouched byte goes back as 0 and one edited to 5 goes
  // back as 5.
  for (int i = 0; i < PartRecord::kSize; ++i)
    if (m_record[i] != m_loadCopy[i]) out[i] = m_record[i];
  return out;
}

bool SchweissDaten::GetPart(uint8_t* buffer, int size) const {
  if (!buffer || size < PartRecord::kSize) return false;
  // A larger buffer gets the record and nothing more: the record has 256 bytes.
  std::memcpy(buffer, m_record.data(), PartRecord::kSize);
  return true;
}

// ---- reference record --------------------------------------------------------------------

bool SchweissDaten::SetOriginal(const uint8_t* record) {
  m_reference.reset();
  if (!record) return false;
  m_reference = PartRecord::FromBytes(std::span<const uint8_t>(record, PartRecord::kSize));
  RedrawChangedCells();
  return true;
}

bool SchweissDaten::FreeOriginal(uint8_t* buffer) {
  if (!m_reference) return false;
  if (buffer) std::memcpy(buffer, m_reference->data(), PartRecord::kSize);
  m_reference.reset();
  return true;
}

bool SchweissDaten::IsModified() const {
  // Device data is compared byte by byte with the load copy; the other kinds need a reference, and
  // without one they count as unmodified even after edits.
  if (m_kind == kKindDeviceData) return !(m_record == m_loadCopy);
  if (!m_reference) return false;
  for (int i = 0; i < RowCount(); ++i)
    if (IsCellVisible(i) && CellDiffers(i, *m_reference)) return true;
  return false;
}

bool SchweissDaten::ApplyChanges() {
  if (!m_host) return false;
  if (m_kind != kKindDeviceData && !m_reference) return false;
  // When the host refuses, nothing here has changed yet. On success only the reference moves;
  // m_asLoaded and m_loadCopy stay, so a later RecordToStore still collects the edits since the
  // load.
  if (!m_host->StoreRecord(RecordToStore())) return false;
  if (m_kind == kKindDeviceData) return true;
  m_reference = m_record;
  ResetCellStates();
  RedrawChangedCells();
  return true;
}

void SchweissDaten::CancelEdit() {
  m_record = m_editBackup;
  RedrawChangedCells();
}

void SchweissDaten::SetReadOnly(bool readOnly) {
  const bool now = readOnly || CPartEnvironment::Get().GlobalReadOnly();
  if (now == m_readOnly) return;
  // Has to be set before Normalize, which does not correct a read-only record.
  m_readOnly = now;
  LoadRows();
  // Made writable with nothing edited: the adjustments a writable load makes, for the view.
  if (!now && m_record == m_loadCopy) {
    Normalize(false);
    m_loadCopy = m_record;
  }
  ResetCellStates();
  if (m_host) m_host->RelayoutTable();
}

void SchweissDaten::ResetLayout() {
  LoadRows();
  ResetCellStates();
}

// ---- normalising -------------------------------------------------------------------------

void SchweissDaten::Normalize(bool redraw) {
  if (!m_readOnly) NormalizeRecord();
  if (redraw) RedrawChangedCells();
}

void SchweissDaten::NormalizeRecord() {
  PartRecord& r = m_record;
  if (m_kind == kKindDeviceData) {
    r[6] &= 0x17;
    r[3] &= 0x01;
    r[5] = uint8_t((r[5] & 0x01) | 0x80);
    if (r[2] == 0) r[2] = 1;
  } else if (m_kind == kKindMaterial) {
    if (r[22] & 0x80) {
      r[22] = kNoCharacteristic;
    } else if (r[22] != kNoCharacteristic) {
      // Each of these bits of byte 22 needs its partner in byte 31. With 0x50 in byte 22 and 0x20
      // in byte 31, 0x10 stays and 0x40 is dropped.
      if (!(r[31] & 0x20)) r[22] &= uint8_t(~0x10);
      if (!(r[31] & 0x80)) r[22] &= uint8_t(~0x40);
      if (!(r[31] & 0x40)) r[22] &= uint8_t(~0x20);
    }
  } else if (IsPartKind(m_kind)) {
    const int kind = m_kind;
    const bool tig = IsTigKind(kind);
    // Turns any nonzero value into all bits set; the masks further down then cut it to the usable
    // bits, so a 1 in byte 96 ends as 0x7E.
    auto onOff = [&r](int o) { r[o] = r[o] ? 0xFF : 0; };
    // 1. Records of older firmware (no 0x80 in byte 175) get today's defaults.
    if (!(r[175] & 0x80)) {
      r[167] = 0x7F;
      if (!tig) {
        onOff(119);
        onOff(112);
        r.Fill(65, 6, 5);
        r[64] = 0;
      }
      onOff(96);
      onOff(63);
      onOff(111);
      r[159] = kNoCharacteristic;
      r[123] &= 0xE4;
      // Setting 0x80 marks the record as converted, so these defaults are not applied again and
      // later edits survive.
      r[175] = uint8_t((r[175] & 0x9E) | 0x80);
    }
    // 2.
    if (!(r[123] & 0x10)) {
      r[123] |= 0x10;
      r[125] = 0;
    }
    // 3.
    r[63] &= 0x7F;
    r[31] = 0x7F;
    r[96] &= 0x7E;
    // 4.
    if (tig) {
      r[175] &= uint8_t(~0x02);
      r[151] &= 0x7E;
    } else {
      if (kind <= kKindMagCo2) {
        r[112] &= 0x7E;
        r[119] &= 0x7E;
      }
      if (!(r[123] & 0x08)) {
        // Bit 0x08 marks that 0x04 has had its starting value, so a later change of 0x04 is not
        // undone here. Only kKindUPuls without a characteristic starts with it off.
        if (kind == kKindUPuls && r[159] == kNoCharacteristic) {
          r[123] = uint8_t((r[123] & ~0x04) | 0x08);
        } else {
          r[123] |= 0x04;
          r[123] |= 0x08;
        }
      }
      if (kind == kKindSoftWeld) {
        r[175] = uint8_t(((r[175] & ~0x02) | 0x04) & ~0x20);
        r[123] &= uint8_t(~(0x04 | 0x02 | 0x40));
      }
      if (kind == kKindRpvZ) {
        r[123] = uint8_t((r[123] | 0x02) & ~(0x04 | 0x40));
        r[39] &= uint8_t(~0x20);
        r[175] = uint8_t(((r[175] & 0xFC) | 0x04) & ~(0x08 | 0x20));
        // RPV-Z parts always carry the first material of the table.
        const auto tables = Tables();
        if (!tables->materials.empty()) {
          const MaterialRecord& first = tables->materials.front();
          if (r[164] != 0 || r.Bytes(136, 8) != first.Name())
            ApplyMaterialToPart(r, first, 0, *tables);
        }
      }
      r[39] |= 0x08;
      if (r[175] & 0x02) {
        r[39] &= uint8_t(~0x20);
        r[175] &= uint8_t(~(0x04 | 0x20));
        r[123] &= uint8_t(~0x40);
      }
    }
    // 5. Steps 1 and 2 are always active.
    r[111] &= 0x7F;
    // Bit n - 1 stands for step n. A limited controller keeps four steps: 0x7C becomes 0x0C and,
    // with steps 1 and 2 added, 0x0F.
    r[167] = uint8_t((r[167] & (m_limited ? 0x0F : 0x7F)) | 0x03);
    // 6.
    if (r[15] != 0) r[123] &= uint8_t(~0x02);
    if (r[15] == 1) {
      r[175] &= 0xFC;
      // Byte 39 + n names the program after step n, so step 1 is sent to step 2.
      r[40] = 2;
    }
    // Laser hybrid: the last text line holds laser powers from byte 238 on.
    if (r[123] & 0x40) r.SetU16(236, 0);
  }
  // The flags corrected above help decide which rows are visible, so the limits come after them;
  // the step chain follows because it works on limited values.
  NormalizeRows();
  if (IsPartKind(m_kind)) NormalizeAfterRows();
}

void SchweissDaten::NormalizeRows() {
  PartRecord& r = m_record;
  const auto tables = Tables();
  const CDerivedValues d(r, *tables);
  for (int i = 0; i < RowCount(); ++i) {
    const ParamDesc& row = m_rows[size_t(i)];
    // Only rows that are editable by their last state word are limited; hidden or locked values
    // keep their bytes.
    if (!IsCellVisible(i) || !(row.flags & kPfValue) || !(m_cellState[size_t(i)] & kCellEditable))
      continue;
    const bool robotSpeed = r.HasMode(0x01) && r.OperationMode() != 3;
    if ((row.flags2 & kPf2RobotSpeed) && !robotSpeed) continue;
    if ((row.flags & kPfAngleOnly) && r.HasMode(0x01) && r.OperationMode() != 3) continue;
    const int o = row.offset;
    const int v = r.U8(o);
    auto clamp = [&](int lo, int hi) {
      if (v < lo) r.SetU8(o, uint8_t(lo));
      else if (v > hi) r.SetU8(o, uint8_t(hi));
    };
    switch (row.type) {
      case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
      case 31: case 32: case 33: case 34: case 35: case 46: case 48: case 63: case 64:
      case 70: case 86:
        clamp(row.arg1, row.arg2);
        break;
      case kPtUserMode:
      case kPtOperationMode:
      case kPtNextProgram:
        if (v > row.arg2) r.SetU8(o, uint8_t(row.arg2));
        break;
      case kPtLanguage: {
        const int n = (row.flags2 & kPf2Contrast) ? 8 : r.U8(2);
        if (v > n) r.SetU8(o, uint8_t(n));
        break;
      }
      case kPtAcBalance:
        // Allowed values are 0, 50 to 200 and 250, and the gaps snap to a border: 25 gives 0, 26
        // gives 50, 224 gives 200 and 225 gives 250.
        if (v <= 25) r.SetU8(o, 0);
        else if (v < 50) r.SetU8(o, 50);
        else if (v > 200 && v < 225) r.SetU8(o, 200);
        else if (v >= 225) r.SetU8(o, 250);
        break;
      case kPtU16: {
        const int w = r.U16(o);
        if (w < row.arg1) r.SetU16(o, row.arg1);
        else if (w > row.arg2) r.SetU16(o, row.arg2);
        break;
      }
      case kPtReverse:
        if (m_kind == kKindRpvZ) clamp(1, 250);
        else if (d.PulseTime(row.Step()) == 0) clamp(1, 32);
        else clamp(row.arg1, row.arg2);
        break;
      case kPtRewind:
        if (m_kind == kKindRpvZ) clamp(1, 250);
        break;
      default:
        break;
    }
  }
}

void SchweissDaten::NormalizeAfterRows() {
  PartRecord& r = m_record;
  const auto tables = Tables();
  const int kind = m_kind;
  const CPartEnvironment& env = CPartEnvironment::Get();
  // 1. softWELD steps without a pulse run on the base values.
  if (kind == kKindSoftWeld) {
    for (int s = 1; s <= 7; ++s) {
      const CDerivedValues d(r, *tables);
      if (d.PulseTime(s) != 0) continue;
      // Per-step bytes lie in groups of seven: for step 3 these are bytes 26, 82, 170 and 146.
      r[23 + s] = 250;
      r[79 + s] = uint8_t(d.BaseCurrent(s));
      r[167 + s] = r[159] != kNoCharacteristic ? 125 : 10;
      if (r[143 + s] > 250) r[143 + s] = 250;
    }
  }
  // 2. Next-program chain.
  int highest = 0;
  for (int n = 1; n <= 7; ++n) {
    const int next = r[39 + n];
    if (r.StepActive(n) && next >= 1 && next <= 7) {
      if (next == n) {
        r[39 + n] = 0;
        env.FlashStatusError(StepMessage(61243, n));
      } else if (!r.StepActive(next)) {
        // If step 2 names step 5 and that is off, bit 0x10 is set here. The loops below then find
        // 5 or more as the highest step and switch on 3 and 4 as well, so the active steps have no
        // gap.
        r[167] |= uint8_t(1 << (next - 1));
        env.FlashStatusError(StepMessage(61242, next, n));
      }
    }
    // Also catches a step that named itself and was just cleared. The 8 lies outside 1 to 7, so
    // the chain test does not take it for a step.
    if (r.OperationMode() == 3 && r[39 + n] == 0) {
      r[39 + n] = 8;
      env.FlashStatusError(StepMessage(61244, n));
    }
    if (IsTigKind(kind) && r.OperationMode() == 2) {
      r[39 + n] = 0;
      if (n > 1) r[31 + n] = 0;
    }
  }
  for (int n = 1; n <= 7; ++n)
    if (r.StepActive(n)) highest = n;
  for (int n = 1; n < highest; ++n) r[167] |= uint8_t(1 << (n - 1));
  // 3. Automatic characteristic.
  if (r.HasMode(0x08)) {
    if (kind <= kKindMagCo2) {
      const CDerivedValues d(r, *tables);
      uint8_t values[7];
      // All seven are computed before any is stored, so no result is drawn from a half-rewritten
      // record.
      for (int s = 1; s <= 7; ++s) values[s - 1] = uint8_t(d.AutoCharacteristic(s));
      for (int s = 1; s <= 7; ++s) r[167 + s] = values[s - 1];
    } else if ((kind == kKindUPuls || kind == kKindKfPuls) && r[159] != kNoCharacteristic) {
      r[175] &= uint8_t(~0x08);
    }
  }
}

void SchweissDaten::OnCellChanged(int rowIndex) {
  if (rowIndex >= 0 && rowIndex < RowCount() && m_kind != kKindDeviceData && m_kind != kKindEmpty) {
    const ParamDesc& row = m_rows[size_t(rowIndex)];
    PartRecord& r = m_record;
    if (m_kind == kKindMaterial) {
      if (row.type == kPtFlag && row.arg2 == 32) {
        // The 243 is 0xF3 and has 0x80, 0x40 and 0x20 set, the bits without which NormalizeRecord
        // would clear 0x40, 0x20 and 0x10 of byte 22 again.
        if (r[22] & 0x80) r[22] = kNoCharacteristic;
        else r[31] = 243;
      }
    } else if (m_kind < 247) {
      const int o = row.offset;
      if (o == kOffOperationMode) {
        if (r.OperationMode() == 2) {
          r.Fill(40, 7, 0);
          r.Fill(33, 6, 0);
        } else if (r.OperationMode() == 3) {
          // With steps 1 to 3 active, empty entries become 2, 3 and 8, and 8 for the rest. Filling
          // them here leaves no zero for NormalizeAfterRows to report.
          for (int n = 1; n <= 7; ++n)
            if (r[39 + n] == 0) r[39 + n] = uint8_t(n < 7 && r.StepActive(n + 1) ? n + 1 : 8);
        }
      }
      if (o == kOffWireDiameter) ApplyWireDiameter(r, *Tables());
      if ((o == kOffWireDiameter || (o >= 1 && o <= 6)) && m_kind <= kKindMagCo2) Set7(r, 24, 125);
    }
  }
  Normalize(true);
}

// ---- gas and material ----------------------------------------------------------------------

bool SchweissDaten::SetGas(const GasRecord& gas) {
  if (m_readOnly || !ApplyGasToPart(m_record, gas)) return false;
  // Resetting first makes NormalizeRows check all visible value rows, and recording last puts its
  // corrections into the same undo step as the gas.
  ResetCellStates();
  Normalize(true);
  RecordUndoStep();
  return true;
}

bool SchweissDaten::GetGas(GasRecord* gas) const { return GetPartGas(m_record, gas); }

bool SchweissDaten::SetMaterial(const MaterialRecord& material, int index) {
  if (m_readOnly || m_kind == kKindEmpty) return false;
  if (!ApplyMaterialToPart(m_record, material, index, *Tables())) return false;
  ResetCellStates();
  Normalize(true);
  RecordUndoStep();
  return true;
}

bool SchweissDaten::SetCharacteristic(const CharacteristicRecord& record) {
  if (m_readOnly || m_kind == kKindEmpty) return false;
  if (!ApplyCharacteristicToPart(m_record, record, *Tables())) return false;
  ResetCellStates();
  Normalize(true);
  RecordUndoStep();
  return true;
}

bool SchweissDaten::GetMaterial(MaterialRecord* material) const {
  if (!material) return false;
  if (m_kind == kKindMaterial) {
    *material = MaterialRecord::FromBytes(std::span<const uint8_t>(m_record.data(), 32));
    return true;
  }
  int index = 127;
  return GetPartMaterial(m_record, *Tables(), material, &index);
}

// ---- undo ------------------------------------------------------------------------------------

bool SchweissDaten::AttachUndo(std::unique_ptr<UnDoReDo> history, bool recordPending) {
  // Refused while a history is attached; the one passed in is then destroyed with the parameter.
  if (m_undo) return false;
  if (history) {
    m_undo = std::move(history);
    // The parked history is pointed at this object's record but keeps its own snapshot, against
    // which RecordUndoStep finds the difference.
    m_undo->SetBuffer(m_record.data(), -1);
    if (recordPending) RecordUndoStep();
    else m_undo->Rebase();
  } else {
    m_undo = std::make_unique<UnDoReDo>();
    m_undo->SetBuffer(m_record.data(), PartRecord::kSize);
  }
  return true;
}

std::unique_ptr<UnDoReDo> SchweissDaten::DetachUndo() { return std::move(m_undo); }

bool SchweissDaten::RecordUndoStep() { return m_undo && m_undo->RecordChange(); }

bool SchweissDaten::StepHistory(bool undo) {
  if (!m_undo) return false;
  QByteArray before;
  GetPartName(&before);
  if (!(undo ? m_undo->Undo() : m_undo->Redo())) return false;
  // Kinds above 246 are set by the loader and not by the record's kind byte, so that byte says
  // nothing about them.
  if (m_kind > 246 || m_record.Kind() == m_kind) {
    for (int i = 0; i < RowCount(); ++i) {
      const int t = m_rows[size_t(i)].type;
      // A shown cell's state has bit 0x01000000 and a hidden one is 0, so 0xFFFF matches neither
      // and forces a redraw.
      if (t == kPtText || (t >= kPtMaterialName && t <= kPtVersion)) m_cellState[size_t(i)] = 0xFFFF;
    }
    RedrawChangedCells();
  } else {
    // The step changed the process of the part: the table changes shape.
    m_kind = m_record.Kind();
    ResetCellStates();
    LoadRows();
    if (m_host) m_host->RelayoutTable();
  }
  if (!m_host) return true;
  QByteArray after;
  const bool hasName = GetPartName(&after);
  if (hasName && QString::fromLatin1(before).compare(QString::fromLatin1(after), Qt::CaseInsensitive) != 0) {
    const QString name = RecordText(after);
    if (m_host->IsNameUnique(name)) {
      m_host->RenameSelectedItem(name);
    } else {
      // The container refused the name: the record keeps its old one.
      m_host->Beep();
      // Taking the opposite step restores the former bytes; if the step had changed the kind,
      // m_kind and the rows must be switched back too.
      if (undo) m_undo->Redo();
      else m_undo->Undo();
      if (m_record.Kind() != m_kind && m_kind < 247) {
        m_kind = m_record.Kind();
        LoadRows();
        m_host->RelayoutTable();
      }
      ResetCellStates();
      RedrawChangedCells();
    }
  }
  return true;
}

// ---- free functions ------------------------------------------------------------------------

bool ComparePartRecords(const uint8_t* a256, const uint8_t* b256) {
  if (!a256 || !b256) return a256 != b256;
  PartRecord a = PartRecord::FromBytes(std::span<const uint8_t>(a256, 256));
  PartRecord b = PartRecord::FromBytes(std::span<const uint8_t>(b256, 256));
  SyncTigKind(a);
  if (!IsPartKind(a.Kind())) return !(a == b);
  SyncTigKind(b);
  SchweissDaten model;
  // Read-only keeps normalising off, so the bytes of a are compared as they are and no adjustment
  // shows up as a difference.
  model.SetPart(a.data(), false, true, true);
  model.SetOriginal(b.data());
  for (int i = 0; i < model.RowCount(); ++i)
    if (model.IsCellVisible(i) && model.CellDiffers(i, b)) return true;
  return false;
}

void NormalizePart(uint8_t* record) {
  if (!record) return;
  SchweissDaten model;
  // A part kind is expected: for another kind SetPart loads the empty record, and that is what
  // GetPart copies back. Global read-only mode leaves a part without corrections.
  model.SetPart(record, false, true, false);
  model.GetPart(record, PartRecord::kSize);
}

void NormalizeDeviceData(uint8_t* block) {
  if (!block) return;
  SchweissDaten model;
  // The block is treated as device data whatever its bytes say; the next call copies the corrected
  // bytes back.
  model.SetDeviceData(block, true, false);
  model.GetPart(block, PartRecord::kSize);
}
