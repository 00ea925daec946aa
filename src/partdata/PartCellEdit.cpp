#include "partdata/PartCellEdit.h"

#include "core/CK7ToolApp.h"
#include "core/CProgramSecurity.h"
#include "partdata/PartEnvironment.h"
#include "partdata/PartFormat.h"
#include "partdata/PartTable.h"
#include "partdata/SchweissDaten.h"

#include <algorithm>
#include <cmath>

namespace {

constexpr uint32_t kStyleSpin = 0x50000002, kStyleText = 0x50000000, kStyleTextScroll = 0x50000080,
                   kStyleList = 0x50A00203;
constexpr uint32_t kFlagsNormal = 0x100001, kFlagFloat = 0x10000, kFlagNegative = 0x80000,
                   kFlagsHex = 0x20001;

void Spin(DynCtrlDesc* d, double shownMin, double step, int decimals, bool floating,
          bool negative = false) {
  d->shownMin = shownMin;
  d->shownStep = step;
  d->decimals = decimals;
  d->editFlags = kFlagsNormal | (floating ? kFlagFloat : 0u) | (negative ? kFlagNegative : 0u);
}

// A derived value's editor: raw values are the derived values reachable with corrections 0..255.
void DerivedSpin(DynCtrlDesc* d, int low, int high, int current, double scale, double step,
                 int decimals, bool floating) {
  d->rawMin = std::min(low, high);
  d->rawRange = std::abs(high - low);
  d->rawValue = current;
  Spin(d, d->rawMin * scale, step, decimals, floating);
}

void List(DynCtrlDesc* d, QStringList items, int selected) {
  d->editorKind = kDynList;
  d->style = kStyleList;
  d->field12 = 119 & ~0x10;
  d->items = std::move(items);
  d->selected = std::clamp(selected, 0, std::max(0, int(d->items.size()) - 1));
}

QString DiameterLabel(const QByteArray& name, double mm) {
  return QString::asprintf("%-8s (%.1fmm)", RecordText(TrimRecordText(name)).toLocal8Bit().constData(), mm);
}

}  // namespace

CPartCellEdit::CPartCellEdit(SchweissDaten* model, CPartTable* table)
    : m_model(model), m_table(table) {}

// The code is a computer-wide setting (the installer's k7tool.conf while root alone may write
// it): neither a user's own settings file nor the server's "SYSTEM.ini" can set it.
QString CPartCellEdit::AccessCode() { return PartEditorAccessCode(); }

bool CPartCellEdit::MaterialFixesDiameter() const {
  const PartRecord& r = m_model->Record();
  return r.U8(kOffCharType) != kNoCharacteristic && (r.U8(kOffMaterialFlags) & 0x0F) != 0;
}

std::vector<int> CPartCellEdit::ListValues(int row) const {
  const ParamDesc& d = m_model->Row(row);
  const PartRecord& r = m_model->Record();
  const int kind = m_model->Kind();
  std::vector<int> values;
  switch (d.type) {
    case kPtUserMode:
      for (int v = 0; v <= std::min<int>(d.arg2, 2); ++v)
        if (!IsTigKind(kind) || v < d.arg2) values.push_back(v);
      break;
    case kPtOperationMode:
      for (int v = 0; v <= std::min<int>(d.arg2, 3); ++v) {
        if (kind == kKindRpvZ && (v == 1 || v == 3)) continue;
        if (m_model->IsLimited() && v == 3) continue;
        values.push_back(v);
      }
      break;
    case kPtNextProgram:
      for (int v = 0; v <= std::min<int>(d.arg2, 8); ++v) {
        if (v == 1 || v == d.Step()) continue;                 // "Start" and the step itself
        if (v >= 2 && v <= 7 && !r.StepActive(v)) continue;    // steps not in use
        if (v == 0 && r.OperationMode() == 3) continue;        // no "Extern" in angle mode
        values.push_back(v);
      }
      break;
    case kPtLanguage: {
      const int n = (d.flags2 & kPf2Contrast) ? 8 : std::min<int>(r.U8(2), 11);
      for (int v = 0; v <= n; ++v) values.push_back(v);
      break;
    }
    case kPtProcess: {
      const auto tables = m_model->Tables();
      for (int k : {0, 1, 2, 4, 5, 8, 9})
        if (k == kind || IsProcessAvailable(k, r, *tables)) values.push_back(k);
      break;
    }
    default: break;
  }
  return values;
}

bool CPartCellEdit::AfterToggle(int row) {
  m_model->OnCellChanged(row);
  m_model->RecordUndoStep();
  return false;
}

void CPartCellEdit::Stored(int row) {
  CPartEnvironment::Get().FlashStatusError(QString());  // a good value ends the error flash
  m_model->OnCellChanged(row);
}

void CPartCellEdit::SwitchFlag(int row, bool on) {
  const ParamDesc& d = m_model->Row(row);
  PartRecord& r = m_model->MutableRecord();
  const int bit = d.arg1 & 15;
  const uint8_t mask = uint8_t(1u << bit);
  if (on) r.SetBits(d.offset, mask); else r.ClearBits(d.offset, mask);
  const auto tables = m_model->Tables();
  const CharacteristicRecord* curve = r.IsCurvePart() ? tables->Characteristic(r.U8(1)) : nullptr;
  if (d.offset == kOffModeFlags && bit == 2) {
    // Start sequence: its own ignition values on, the material's or the curve's back off.
    if (on) {
      r.SetU8(7, curve ? curve->U8(28) : 70);
      r.SetU8(13, curve ? curve->U8(29) : 5);
    } else if (curve) {
      r.SetU8(7, curve->U8(14));
      r.SetU8(13, curve->U8(15));
    } else {
      const CDiameterTable table = BuildDiameterTable(r);
      const int column = std::max(0, GetDiameterIndex(r.U8(kOffWireDiameter)));
      r.SetU8(7, uint8_t(std::clamp(table.value[0][column], 0, 255)));
      r.SetU8(13, uint8_t(std::clamp(table.value[4][column], 0, 255)));
    }
  } else if (d.offset == kOffFlags123 && bit == 6) {
    // Laser hybrid: the last text line holds the laser powers, the analog outputs the ratios.
    if (on) {
      r.Fill(238, 16, 0);
      r.Fill(48, 7, 10);
    } else {
      r.Fill(48, 7, 0);
    }
  }
}

bool CPartCellEdit::GetCellEditor(int row, DynCtrlDesc* desc, bool leftButtonDown) {
  if (!desc || row < 0 || row >= m_model->RowCount()) return false;
  if (!(m_model->GetCellFlags(row) & kCellEditable)) return false;
  const ParamDesc& d = m_model->Row(row);
  PartRecord& r = m_model->MutableRecord();
  const int kind = m_model->Kind();
  const int a1 = d.arg1, a2 = d.arg2;
  const int v = r.U8(d.offset);
  const int s = d.DerivedStep();
  const bool metric = CPartEnvironment::Get().MetricUnits();
  const auto tables = m_model->Tables();
  const CDerivedValues dv(r, tables);

  *desc = DynCtrlDesc();
  m_model->SaveEditBackup();
  desc->textColor = GetPaletteColor(49, true);
  desc->backColor = GetPaletteColor(51, true);
  if (m_table) {
    desc->font = m_table->Fonts().normal;
    desc->rect = m_table->CellRect(row).translated(m_table->Origin()).adjusted(-1, 0, 1, 0);
    desc->measuredWidth = m_table->CachedWidth(row);
  }
  desc->rawMin = a1;
  desc->rawRange = a2 - a1;
  desc->rawValue = v;

  switch (d.type) {
    case 1: case 32: case 70: Spin(desc, a1, 1, 0, false); return true;
    case 2: Spin(desc, 2 * a1, 2, 0, false); return true;
    case 3: Spin(desc, 4 * a1, 4, 0, false); return true;
    case 4: Spin(desc, a1 / 5.0, 0.2, 1, true); return true;
    case 5: Spin(desc, a1 / 10.0, 0.1, 1, true); return true;
    case 6: case 7: case 63: Spin(desc, a1 / 50.0, 0.02, 2, true); return true;
    case 8: Spin(desc, (a1 - 125) / 5.0, 0.2, 1, true, true); return true;
    case 9: case 10: case 29: Spin(desc, 2.0 * a1 / 5.0, 0.4, 1, true); return true;
    case 16:
      DerivedSpin(desc, dv.Voltage(s, 0), dv.Voltage(s, 255), dv.Voltage(s), 0.2, 0.2, 1, true);
      return true;
    case 17:
      desc->rawMin = 0, desc->rawRange = 249, desc->rawValue = r.U8(167 + a1);
      Spin(desc, 0, 0.04, 2, true, true);
      return true;
    case 31:
      if ((r.U8(151) >> ((d.offset - 136) & 7)) & 1) Spin(desc, a1 / 5.0, 0.2, 1, true);
      else Spin(desc, (a1 - 100) / 10.0, 0.1, 1, true, true);
      return true;
    case 33: case 69:
      if (metric) Spin(desc, a1 / 10.0, 0.1, 1, true);
      else Spin(desc, 4 * a1, 4, 0, false);
      return true;
    case 34:
      if (metric) Spin(desc, a1 / 5.0, 0.2, 1, true);
      else Spin(desc, a1 * 542.0 / 1280.0, 542.0 / 1280.0, 1, true);
      return true;
    case 35:
      if (r.U8(kOffModeFlags) & 0x03) Spin(desc, 4 * a1, 4, 0, false);
      else Spin(desc, 2 * a1, 2, 0, false);
      return true;
    case 40:
      DerivedSpin(desc, dv.BaseCurrent(s, 0), dv.BaseCurrent(s, 255), dv.BaseCurrent(s), 2, 2, 0, false);
      return true;
    case 41:
      if (kind == kKindRpvZ) {
        desc->rawMin = 0, desc->rawRange = 250;
        Spin(desc, 0, 0.2, 1, true);
      } else {
        DerivedSpin(desc, dv.BaseTime(s, 10), dv.BaseTime(s, 255), dv.BaseTime(s), 0.1, 0.1, 1, true);
      }
      return true;
    case 43:
      desc->rawValue = r.U16(d.offset);
      Spin(desc, a1, 1, 0, false);
      return true;
    case 44: Spin(desc, 2 * a1 - 250, 2, 0, false, true); return true;
    case 45:
      desc->rawMin = 76, desc->rawRange = 98;
      Spin(desc, -4.9, 0.1, 1, true, true);
      return true;
    case 46:
      desc->editFlags = kFlagsHex;
      desc->rawMin = 0, desc->rawRange = 255;
      desc->shownMin = 2, desc->shownStep = 1;
      return true;
    case 48:
      if (r.U8(kOffModeFlags) & 0x04) Spin(desc, a1 * 6 / 10.0, 0.6, 1, true);
      else Spin(desc, a1 / 10.0, 0.1, 1, true);
      return true;
    case 49: {
      // Frequency from the base-time corrections 250 (lowest) to 10 (highest), in whole Hz.
      auto hz = [&](int c) {
        const int t = dv.PulseTime(s) + dv.BaseTime(s, c);
        return t > 0 ? int(std::lround(10000.0 / t)) : 0;
      };
      DerivedSpin(desc, hz(250), hz(10), int(std::lround(dv.Frequency(s))), 1, 1, 0, true);
      return true;
    }
    case 59:
      if (kind == kKindRpvZ) {
        desc->rawMin = 1, desc->rawRange = 249, desc->rawValue = r.U8(143 + s);
        Spin(desc, 0.2, 0.2, 1, true);
      } else if (dv.PulseTime(s) != 0) {
        Spin(desc, 1, 1, 0, false);
      } else {
        desc->rawMin = 1, desc->rawRange = 249, desc->rawValue = r.U8(143 + s);
        Spin(desc, 1, 1, 0, false);
      }
      return true;
    case 60:
      if (kind == kKindRpvZ) {
        desc->rawMin = 5, desc->rawRange = 245, desc->rawValue = r.U8(79 + s);
        Spin(desc, 10, 2, 0, false);
      } else {
        DerivedSpin(desc, dv.Current1(s, 0), dv.Current1(s, 255), dv.Current1(s), 0.4, 0.4, 1, true);
      }
      return true;
    case 61:
      DerivedSpin(desc, dv.PulseTime(s, 0), dv.PulseTime(s, 255), dv.PulseTime(s), 0.1, 0.1, 1, true);
      return true;
    case 62:
      DerivedSpin(desc, dv.PulseCurrent(s, 0), dv.PulseCurrent(s, 255), dv.PulseCurrent(s), 2, 2, 0, false);
      return true;
    case 64:
      if (r.U8(kOffFlags123) & 0x02) Spin(desc, a1 / 50.0, 0.02, 2, true);
      else Spin(desc, a1 / 10.0, 0.1, 1, true);
      return true;
    case 86: Spin(desc, a1 * 100.0 / 255.0, 100.0 / 255.0, 1, true); return true;

    case kPtText: {
      desc->editorKind = kDynText;
      desc->style = kStyleText;
      desc->editFlags = 0;
      desc->maxLength = a2;
      desc->text = RecordText(TrimRecordText(r.Bytes(d.offset, a2)));
      if (m_table) {
        const bool fixed = !(a1 & 0x02);
        desc->font = fixed ? m_table->Fonts().fixed : m_table->Fonts().normal;
        if (a1 & 0x01) {
          desc->font = fixed ? m_table->Fonts().boldFixed : m_table->Fonts().bold;
          desc->textColor = GetPaletteColor(50, true);
          desc->backColor = GetPaletteColor(52, true);
        }
      }
      return true;
    }
    case 83: case 84:
      desc->editorKind = kDynText;
      desc->style = kStyleTextScroll;
      desc->editFlags = 0;
      desc->maxLength = 30;
      desc->text = m_model->FreeText(d.type - 83);
      if (m_table) desc->font = m_table->Fonts().fixed;
      return true;

    // ---- lists ----
    case kPtUserMode:
    case kPtLanguage: {
      const std::vector<int> values = ListValues(row);
      if (values.size() == 2 && leftButtonDown) {
        r.SetU8(d.offset, uint8_t(v == values[0] ? values[1] : values[0]));
        return AfterToggle(row);
      }
      QStringList items;
      for (int x : values) items << PartString((d.type == kPtUserMode ? 61227u : 61213u) + unsigned(x));
      List(desc, items, v);
      return true;
    }
    case kPtOperationMode:
    case kPtNextProgram:
    case kPtProcess: {
      const std::vector<int> values = ListValues(row);
      QStringList items;
      for (int x : values)
        items << (d.type == kPtProcess ? PartString(ProcessCaptionId(x))
                                       : PartString((d.type == kPtOperationMode ? 61230u : 61204u) + unsigned(x)));
      const int current = d.type == kPtProcess ? kind : v;
      const auto it = std::find(values.begin(), values.end(), current);
      List(desc, items, it == values.end() ? 0 : int(it - values.begin()));
      return true;
    }
    case kPtFlag: {
      const bool set = (v >> (a1 & 15)) & 1;
      if (leftButtonDown) {
        SwitchFlag(row, !set);
        return AfterToggle(row);
      }
      List(desc, {PartString(60300u + unsigned(a2)), PartString(60301u + unsigned(a2))}, set ? 1 : 0);
      if (a1 & 0x10) {
        desc->textColor = GetPaletteColor(50, true);
        desc->backColor = GetPaletteColor(52, true);
        if (m_table) desc->font = m_table->Fonts().bold;
      }
      return true;
    }
    case kPtDiameter: {
      if (MaterialFixesDiameter()) return false;
      QStringList items;
      int selected = 0;
      const QString shown = m_model->FormatValue(row);
      for (int i = a1; i <= std::min(a2, 5); ++i) {
        if (PartString(61235u + unsigned(i)) == shown) selected = int(items.size());
        items << PartString(61235u + unsigned(i));
      }
      List(desc, items, selected);
      return true;
    }
    case kPtDiameterCode: {
      QStringList items;
      int selected = 0;
      const QString shown = FormatFixed(((v & 15) + 7) / 10.0, 1);
      for (int i = a1; i <= std::min(a2, 6); ++i) {
        if (PartString(61234u + unsigned(i)) == shown) selected = int(items.size());
        items << PartString(61234u + unsigned(i));
      }
      List(desc, items, selected);
      return true;
    }
    case kPtTigProcess:
      List(desc, {PartString(60407), PartString(60408), PartString(60409)},
           kind == kKindTigAc ? 2 : kind == kKindTigPuls ? 1 : 0);
      return true;
    case kPtWirePresent:
      if (MaterialFixesDiameter()) return false;
      if (leftButtonDown) {
        r.SetU8(kOffWireDiameter, r.U8(kOffWireDiameter) == 0 ? 10 : 0);
        return AfterToggle(row);
      }
      List(desc, {PartString(60132), PartString(60140)}, r.U8(kOffWireDiameter) == 0 ? 1 : 0);
      return true;
    case kPtCharMode:
      if (leftButtonDown) {
        r.SetU8(kOffModeFlags, r.U8(kOffModeFlags) ^ 0x08);
        return AfterToggle(row);
      }
      List(desc, {PartString(60043), PartString(60152)}, r.HasMode(0x08) ? 0 : 1);
      return true;
    case kPtMaterialName: {
      if (!m_model->Host()) return false;
      m_materials.clear();
      m_characteristics.clear();
      QStringList items;
      MaterialRecord own;
      int ownIndex = 127;
      GetPartMaterial(r, *tables, &own, &ownIndex);
      int selected = -1;
      for (const MaterialRecord& m : tables->materials) {
        if (!IsMaterialCompatible(r, m)) continue;
        if (selected < 0 && CompareMaterials(kind, m, own) == 2) selected = int(m_materials.size());
        m_materials.push_back(m);
        const bool diameter = m.CharType() != kNoCharacteristic && (m.Flags() & 0x0F);
        items << (diameter ? DiameterLabel(m.Name(), ((m.Flags() & 0x0F) + 7) / 10.0)
                           : RecordText(TrimRecordText(m.Name())));
      }
      for (const CharacteristicRecord& c : tables->characteristics) {
        if (!IsCharacteristicUsable(r, c)) continue;
        // A curve part names its record by its index in byte 1.
        if (selected < 0 && r.IsCurvePart() && &c == tables->Characteristic(r.U8(1)))
          selected = int(m_materials.size() + m_characteristics.size());
        m_characteristics.push_back(c);
        items << (c.Diameter() ? DiameterLabel(c.Name(), c.Diameter() / 10.0)
                               : RecordText(TrimRecordText(c.Name())));
      }
      if (selected < 0) {
        // The part's own material, marked, so that the list can show what the part holds.
        m_materials.push_back(own);
        items.insert(int(m_materials.size()) - 1, RecordText(TrimRecordText(own.Name())) + QLatin1Char('*'));
        selected = int(m_materials.size()) - 1;
      }
      List(desc, items, selected);
      return true;
    }
    case kPtGasName: {
      if (!m_model->Host()) return false;
      GasRecord own;
      GetPartGas(r, &own);
      m_gases.clear();
      if (auto list = m_model->Host()->GasList()) m_gases = *list;
      QStringList items;
      int selected = -1;
      const QString ownName = RecordText(TrimRecordText(own.Name()));
      for (const GasRecord& g : m_gases) {
        const QString name = RecordText(TrimRecordText(g.Name()));
        if (selected < 0 && name.compare(ownName, Qt::CaseInsensitive) == 0 &&
            (IsTigKind(kind) || g.Code() == own.Code()))
          selected = int(items.size());
        items << name;
      }
      if (selected < 0) {
        m_gases.push_back(own);
        items << ownName;
        selected = int(items.size()) - 1;
      }
      List(desc, items, selected);
      return true;
    }
    default:
      return false;
  }
}

bool CPartCellEdit::SetCellValue(int row, DynCtrlDesc* desc, bool commit) {
  if (!desc || row < 0 || row >= m_model->RowCount()) return false;
  if (!(m_model->GetCellFlags(row) & kCellEditable)) return false;
  const ParamDesc d = m_model->Row(row);
  PartRecord& r = m_model->MutableRecord();
  const int kind = m_model->Kind();
  const int s = d.DerivedStep();
  // The editor keeps the raw value inside the range it was given; a value from elsewhere is
  // held to it all the same.
  const int raw = desc->rawRange >= 0
                      ? std::clamp(desc->rawValue, desc->rawMin, desc->rawMin + desc->rawRange)
                      : desc->rawValue;
  const int i = desc->selected;
  const auto tables = m_model->Tables();
  const PartRecord before = r;
  auto storeByte = [&](int offset, int value) {
    r.SetU8(offset, uint8_t(std::clamp(value, 0, 255)));
    if (!(r == before)) Stored(row);
    return true;
  };
  // Derived values: the correction byte that brings the value closest to the answer.
  auto storeDerived = [&](CDerivedValues::ValueFn value) {
    const CDerivedValues dv(r, tables);
    if (raw == (dv.*value)(s, kStoredCorrection)) return true;
    r.SetU8(d.offset, dv.CorrectionFor(value, s, raw));
    desc->rawValue = (CDerivedValues(r, tables).*value)(s, kStoredCorrection);
    if (!(r == before)) Stored(row);
    return true;
  };

  switch (d.type) {
    case 1: case 2: case 3: case 4: case 5: case 6: case 7: case 8: case 9: case 10:
    case 31: case 32: case 33: case 34: case 35: case 44: case 45: case 46: case 48: case 63:
    case 64: case 69: case 70: case 86:
      return storeByte(d.offset, raw);
    case 29: {
      // AC balance skips its forbidden bands 1-49 and 201-249 in the direction of the move.
      int value = raw;
      const int old = r.U8(d.offset);
      if (value >= 1 && value <= 49) value = old == 0 ? 50 : 0;
      else if (value >= 201 && value <= 249) value = old == 200 ? 250 : 200;
      if (value != raw) {
        desc->rawValue = value;
        if (m_model->Host()) m_model->Host()->SetEditorText(FormatFixed(2.0 * value / 5.0, 1));
      }
      return storeByte(d.offset, value);
    }
    case kPtUserMode: {
      const std::vector<int> values = ListValues(row);
      if (i < 0 || i >= int(values.size())) return false;
      const int value = values[size_t(i)];
      if (value < 2) return storeByte(d.offset, value);
      IPartHost* host = m_model->Host();
      if (!commit) {
        if (host) host->RelayoutTable();
        return false;
      }
      // "ZID" needs the installation's access code; what was typed is never logged.
      const std::optional<QString> typed = host ? host->AskAccessCode() : std::nullopt;
      const QString code = AccessCode();
      if (typed && !code.isEmpty() && *typed == code) return storeByte(d.offset, value);
      if (host) host->ReportAccessDenied();
      return false;
    }
    case kPtOperationMode:
    case kPtNextProgram: {
      const std::vector<int> values = ListValues(row);
      if (i < 0 || i >= int(values.size())) return false;
      return storeByte(d.offset, values[size_t(i)]);
    }
    case kPtFlag:
      SwitchFlag(row, i != 0);
      if (!(r == before)) Stored(row);
      return true;
    case kPtText: {
      QByteArray bytes = RecordBytes(desc->text).left(d.arg2);
      const QByteArray padded = bytes + QByteArray(d.arg2 - bytes.size(), ' ');
      if (r.Bytes(d.offset, d.arg2) == padded) return true;
      IPartHost* host = m_model->Host();
      const bool name = d.flags & kPfPartName;
      const QString trimmed = RecordText(TrimRecordText(padded));
      if (name && host && !host->IsNameUnique(trimmed)) return false;
      r.SetBytes(d.offset, padded, d.arg2);
      Stored(row);
      if (name && host) host->RenameSelectedItem(trimmed);
      return true;
    }
    case 16: return storeDerived(&CDerivedValues::Voltage);
    case 40: return storeDerived(&CDerivedValues::BaseCurrent);
    case 61: return storeDerived(&CDerivedValues::PulseTime);
    case 62: return storeDerived(&CDerivedValues::PulseCurrent);
    case 41:
      if (kind == kKindRpvZ) return storeByte(d.offset, raw);
      return storeDerived(&CDerivedValues::BaseTime);
    case 60:
      if (kind == kKindRpvZ) return storeByte(79 + s, raw);
      return storeDerived(&CDerivedValues::Current1);
    case 49: {
      // The base-time correction (10..250) whose frequency comes closest to the answer.
      const CDerivedValues dv(r, tables);
      int best = r.U8(d.offset), bestDiff = INT32_MAX;
      for (int c = 10; c <= 250; ++c) {
        const int t = dv.PulseTime(s) + dv.BaseTime(s, c);
        if (t <= 0) continue;
        const int diff = std::abs(int(std::lround(10000.0 / t)) - raw);
        if (diff < bestDiff) bestDiff = diff, best = c;
      }
      return storeByte(d.offset, best);
    }
    case 59:
      if (kind == kKindRpvZ) return storeByte(143 + s, raw);
      if (CDerivedValues(r, tables).PulseTime(s) != 0) return storeByte(d.offset, raw);
      return storeByte(143 + s, raw);
    case 17: return storeByte(167 + d.arg1, raw);
    case 43:
      r.SetU16(d.offset, uint16_t(std::clamp(desc->rawValue, 0, 65535)));
      if (!(r == before)) Stored(row);
      return true;
    case kPtDiameter: {
      if (MaterialFixesDiameter() || i < 0 || i >= desc->items.size()) return false;
      // Items are "d.d" millimetres.
      const QString item = desc->items[i];
      const int tenths = int(std::lround(item.toDouble() * 10));
      return storeByte(d.offset, tenths);
    }
    case kPtLanguage: {
      const std::vector<int> values = ListValues(row);
      if (i < 0 || i >= int(values.size())) return false;
      return storeByte(d.offset, values[size_t(i)]);
    }
    case kPtMaterialName: {
      if (i < 0) return false;
      if (size_t(i) >= m_materials.size()) {
        const size_t c = size_t(i) - m_materials.size();
        return c < m_characteristics.size() && m_model->SetCharacteristic(m_characteristics[c]);
      }
      const MaterialRecord& m = m_materials[size_t(i)];
      MaterialRecord own;
      int ownIndex = 127;
      GetPartMaterial(r, *tables, &own, &ownIndex);
      if (CompareMaterials(kind, m, own) == 2) return true;
      for (size_t t = 0; t < tables->materials.size(); ++t)
        if (tables->materials[t] == m) return m_model->SetMaterial(m, int(t));
      return false;
    }
    case kPtGasName:
      return i >= 0 && size_t(i) < m_gases.size() && m_model->SetGas(m_gases[size_t(i)]);
    case kPtTigProcess: {
      const int newKind = i == 2 ? kKindTigAc : i == 1 ? kKindTigPuls : kKindTigDc;
      if (newKind == kind) return true;
      m_model->ChangeKind(newKind);
      Stored(row);
      if (m_model->Host()) m_model->Host()->RelayoutTable();
      return true;
    }
    case kPtWirePresent:
      if (MaterialFixesDiameter()) return false;
      if (i == 1) return storeByte(kOffWireDiameter, 0);
      return storeByte(kOffWireDiameter, r.U8(kOffWireDiameter) == 0 ? 10 : r.U8(kOffWireDiameter));
    case kPtProcess: {
      const std::vector<int> values = ListValues(row);
      if (i < 0 || i >= int(values.size())) return false;
      const int newKind = values[size_t(i)];
      if (newKind == kind) return true;
      if (r.IsCurvePart()) {
        if (int(tables->characteristics.size()) <= r.U8(1)) return false;
        m_model->ChangeKind(newKind);
        ApplyCharacteristicToPart(r, tables->characteristics[r.U8(1)], *tables);
      } else {
        MaterialRecord own;
        int index = 127;
        GetPartMaterial(r, *tables, &own, &index);
        m_model->ChangeKind(newKind);
        ApplyMaterialToPart(r, own, index, *tables);  // refused silently when incompatible
      }
      m_model->Normalize(true);
      if (m_model->Host()) m_model->Host()->RelayoutTable();
      return true;
    }
    case kPtCharMode:
      if (i != 0) r.ClearBits(kOffModeFlags, 0x08); else r.SetBits(kOffModeFlags, 0x08);
      if (!(r == before)) Stored(row);
      return true;
    case kPtDiameterCode: {
      if (i < 0 || i >= desc->items.size()) return false;
      const int low = d.arg1 + i == 0 ? 0 : int(std::lround(desc->items[i].toDouble() * 10)) - 7;
      return storeByte(d.offset, (r.U8(d.offset) & 0xF0) | (std::clamp(low, 0, 15)));
    }
    case 83: case 84:
      m_model->SetFreeText(d.type - 83, desc->text.left(30));
      m_model->ResetCellStates();
      return true;
    default:
      return false;
  }
}

void CPartCellEdit::CancelEdit() { m_model->CancelEdit(); }
