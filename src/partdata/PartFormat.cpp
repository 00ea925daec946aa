/*
 * Turns the packed bytes of part records into display text, and typed numbers and version texts
 * back into values. SchweissDaten::FormatValue picks among the small helpers by the type of a
 * descriptor row and takes computed values from CDerivedValues. Version numbers pass through one
 * text form, with ParseVersionText and FormatVersionDigits as the two directions. AutoNamePart and
 * SetPartName write name bytes into the record, and the SchweissDaten methods follow such a change
 * with a redraw and an undo step.
 */
#include "partdata/PartFormat.h"

#include "core/Cp1252.h"
#include "partdata/PartEnvironment.h"
#include "partdata/PartMaterials.h"
#include "partdata/SchweissDaten.h"

#include <QDate>
#include <QDateTime>

#include <charconv>
#include <cstring>

namespace {

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Left-aligned in a field of `width` bytes ("%-9s"); longer texts are not cut.
QByteArray PadRight(QByteArray s, int width) {
  if (s.size() < width) s.append(QByteArray(width - s.size(), ' '));
  return s;
}

QByteArray TwoDigits(int v) { return QByteArray::number(v).rightJustified(2, '0'); }

struct Packed {
  int year, month, day, hour, minute;
};

Packed Unpack(uint32_t v) {
  return {int(v >> 20), int((v >> 16) & 15), int((v >> 11) & 31), int((v >> 6) & 31), int(v & 63)};
}

}  // namespace

QString RecordText(QByteArrayView bytes) { return FromCp1252(bytes); }
QByteArray RecordBytes(QStringView text) { return ToCp1252(text); }

// Trims the end only; a NUL or blank inside the text stays, and an all-blank field becomes empty.
QByteArray TrimRecordText(QByteArray b) {
  while (!b.isEmpty() && (b.back() == ' ' || b.back() == '\0')) b.chop(1);
  return b;
}

QString FormatInt(int v) { return QString::number(v); }

// std::to_chars ignores every locale ('.' is the decimal point) and rounds the exact binary
// value as the C library's "%.*f" does (156.25 gives "156.2").
QString FormatFixed(double v, int decimals) {
  char buf[64];
  const auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, decimals);
  // to_chars writes no terminating NUL, so the length comes from res.ptr; the text has to fit the
  // 64 bytes.
  return QString::fromLatin1(buf, int(res.ptr - buf));
}

bool ParseNumber(QStringView text, double* value) {
  const QByteArray latin = text.trimmed().toLatin1();
  if (latin.isEmpty()) return false;
  const char* first = latin.constData();
  const char* last = first + latin.size();
  if (*first == '+') ++first;  // from_chars takes no plus sign
  double v = 0;
  // The fixed format takes no exponent: "1e3" stops at the e, and "2,5" at the comma, so the end
  // check below refuses both.
  const auto res = std::from_chars(first, last, v, std::chars_format::fixed);
  if (res.ec != std::errc() || res.ptr != last) return false;
  if (value) *value = v;
  return true;
}

// Hours, minutes and days past the end of the month are not tested, since FormatPackedDateTime
// rolls them over.
bool IsPackedDateTimeValid(uint32_t v) {
  const Packed p = Unpack(v);
  return v != 0 && p.day != 0 && p.month >= 1 && p.month <= 12 && p.year >= 1970;
}

QString FormatPackedDateTime(uint32_t v, const QString& pattern) {
  if (!IsPackedDateTimeValid(v)) return QStringLiteral("??????");
  // Days are counted from the first of the month because QDate treats a date such as 31 February
  // as invalid.
  const Packed p = Unpack(v);
  // Out-of-range days, hours and minutes roll over as a calendar time does (31 February is
  // 3 March, hour 24 the next day).
  const QDateTime t = QDateTime(QDate(p.year, p.month, 1).addDays(p.day - 1), QTime(0, 0))
                          .addSecs(qint64(p.hour) * 3600 + qint64(p.minute) * 60);
  QString out;
  for (int i = 0; i < pattern.size(); ++i) {
    const QChar c = pattern[i];
    if (c != QLatin1Char('%') || i + 1 >= pattern.size()) {
      out += c;
      continue;
    }
    const QChar f = pattern[++i];
    switch (f.unicode()) {
      case 'Y': out += QString::number(t.date().year()); break;
      case 'y': out += QString::number(t.date().year() % 100).rightJustified(2, QLatin1Char('0')); break;
      case 'm': out += QString::number(t.date().month()).rightJustified(2, QLatin1Char('0')); break;
      case 'd': out += QString::number(t.date().day()).rightJustified(2, QLatin1Char('0')); break;
      case 'H': out += QString::number(t.time().hour()).rightJustified(2, QLatin1Char('0')); break;
      case 'M': out += QString::number(t.time().minute()).rightJustified(2, QLatin1Char('0')); break;
      case 'S': out += QStringLiteral("00"); break;
      case '%': out += QLatin1Char('%'); break;
      // Unknown conversions come out unchanged, percent sign included.
      default: out += QLatin1Char('%'); out += f; break;
    }
  }
  return out;
}

QString FormatPackedDate(uint32_t v) { return FormatPackedDateTime(v, PartString(61283)); }
QString FormatPackedTime(uint32_t v) { return FormatPackedDateTime(v, PartString(61282)); }

int ParseVersionText(QByteArrayView text) {
  // A NUL ends a text kept in a fixed field.
  const qsizetype nul = text.indexOf('\0');
  if (nul >= 0) text = text.first(nul);
  if (text.size() < 5 || !IsDigit(text[0]) || text[1] != '.' || !IsDigit(text[2]) ||
      text[3] != '.' || !IsDigit(text[4]))
    return 0;
  const int d4 = text.size() >= 7 && text[5] == '.' && IsDigit(text[6]) ? text[6] - '0' : 0;
  return (((text[0] - '0') * 10 + (text[2] - '0')) * 10 + (text[4] - '0')) * 10 + d4;
}

QByteArray FormatVersionDigits(int number) {
  const int n = number & 0xFFFF;
  return QByteArray::number(n / 1000 % 10) + '.' + QByteArray::number(n / 100 % 10) + '.' +
         QByteArray::number(n / 10 % 10) + '.' + QByteArray::number(n % 10);
}

int NormalizeVersionNumber(int number) { return ParseVersionText(FormatVersionDigits(number)); }

QString FormatVersionText(QByteArrayView text) {
  const int n = ParseVersionText(text);
  if (n == 0) return PartString(61253);
  if (n >= 1000) {
    const qsizetype nul = text.indexOf('\0');
    const QByteArrayView upToNul = nul >= 0 ? text.first(nul) : text;
    const QByteArray t = upToNul.first(std::min<qsizetype>(upToNul.size(), 10)).toByteArray();
    return QStringLiteral("K7Tool ") + RecordText(TrimRecordText(t));
  }
  return QStringLiteral("K7g %1.%2").arg(n / 100).arg(n % 100, 2, 10, QLatin1Char('0'));
}

QString FormatVersionNumber(int number) { return FormatVersionText(FormatVersionDigits(number)); }

QString FormatDeviceTitle(QByteArrayView name, uint32_t dateTime, QByteArrayView versionText) {
  const QByteArray n = TrimRecordText(name.first(std::min<qsizetype>(name.size(), 30)).toByteArray());
  QString title = RecordText(n) + QStringLiteral("; ") + FormatPackedDate(dateTime) +
                  QStringLiteral(", ") + FormatPackedTime(dateTime);
  // A field that starts with NUL counts as no version, so the title then ends after the time.
  if (!versionText.isEmpty() && versionText[0] != '\0')
    title += QStringLiteral("; ") + FormatVersionText(versionText);
  return title;
}

QString FormatDeviceTitleByNumber(QByteArrayView name, uint32_t dateTime, int versionNumber) {
  // A number of 0 leaves the version out. The view points into a temporary byte array that lives
  // until the return expression is evaluated, long enough for the call.
  return FormatDeviceTitle(name, dateTime,
                           versionNumber ? QByteArrayView(FormatVersionDigits(versionNumber))
                                         : QByteArrayView());
}

// Decides in a fixed order: block 1 without the marker, then a known gas table in block 2, then
// the marker in block 2, then the fallback 1271. Past the blank test each branch leaves version
// text in both fields of block 2, so the caller's buffer may change.
int DetectFirmwareVersion(const uint8_t* b1, uint8_t* b2) {
  if (!b1 || !b2) return 0;
  auto blank = [](const uint8_t* b) {
    bool ff = true, zero = true;
    for (int i = 0; i < 8; ++i) {
      ff = ff && b[i] == 0xFF;
      zero = zero && b[i] == 0;
    }
    return ff || zero;
  };
  if (blank(b1) || blank(b2)) return 0;
  auto marker = [](const uint8_t* b) { return std::memcmp(b + 21, "9Ar", 3) == 0; };
  auto wellFormed = [](const uint8_t* t) {
    return IsDigit(char(t[0])) && t[1] == '.' && IsDigit(char(t[2])) && t[3] == '.' &&
           IsDigit(char(t[4])) && t[5] == '.';
  };
  auto field = [](const uint8_t* b, int offset) {
    return QByteArrayView(reinterpret_cast<const char*>(b + offset), 10);
  };
  // Cases 2 and 4 clear the 10-byte field at 236 before writing and copy it to 246.
  auto writeBoth = [&](const char* text) {
    std::memset(b2 + 236, 0, 10);
    std::memcpy(b2 + 236, text, std::strlen(text));
    std::memcpy(b2 + 246, b2 + 236, 10);
  };
  if (!marker(b1)) {
    std::memcpy(b2 + 236, "0.1.0.0", 7);
    const uint8_t* v = b1 + 170;
    if ((v[0] == '1' || v[0] == '2') && v[1] == '.' && IsDigit(char(v[2])) && IsDigit(char(v[3]))) {
      b2[238] = v[0];
      b2[240] = v[2];
      b2[242] = v[3];
    }
    std::memcpy(b2 + 246, b2 + 236, 10);
    return ParseVersionText(field(b2, 246));
  }
  uint8_t gasTable[80];
  std::memcpy(gasTable, kGasCodes, 8);
  // Each name lends its eight characters without the NUL: 8 code bytes and 9 times 8 characters
  // fill the 80.
  for (int i = 0; i < 9; ++i) std::memcpy(gasTable + 8 + 8 * i, kGasNames[i], 8);
  if (std::memcmp(b2 + 8, gasTable, 80) == 0) {
    writeBoth("1.2.5.0--");
    return 1250;
  }
  if (marker(b2)) {
    // The two fields are repaired separately, but the answer comes from the one at 246.
    if (!wellFormed(b2 + 236)) {
      std::memset(b2 + 236, 0, 10);
      std::memcpy(b2 + 236, "1.2.7.3--", 9);
    }
    if (wellFormed(b2 + 246)) return ParseVersionText(field(b2, 246));
    std::memset(b2 + 246, 0, 10);
    std::memcpy(b2 + 246, "1.2.7.3--", 9);
    return 1273;
  }
  writeBoth("1.2.7.1--");
  return 1271;
}

bool AutoNamePart(PartRecord& r, int block, int group, int part, bool useGroups) {
  const int kind = r.Kind();
  if (!IsPartKind(kind)) return false;
  const bool tig = IsTigKind(kind);
  // The texts below end in surplus blanks, so that the cut to 20 bytes leaves full lines and no
  // remains of an older name.
  auto line = [&r](int offset, const QByteArray& text) { r.SetBytes(offset, text.left(20), 20); };

  const QByteArray process = RecordBytes(PartString(ProcessCaptionId(kind)));
  const QByteArray control = RecordBytes(PartString(61230 + r.OperationMode()));
  line(196, PadRight(process, 9) + ' ' + PadRight(control, 10) + "       ");

  // TIG kinds keep the material name at 0 instead of 136, and the gas name at 112 instead of 128.
  const QByteArray material = TrimRecordText(r.Bytes(tig ? 0 : 136, 8));
  // The diameter is stored in tenths, 12 reading "1.2 mm"; 0 leaves the second line with the
  // material alone.
  if (r.U8(kOffWireDiameter) != 0) {
    const QByteArray mm = FormatFixed(r.U8(kOffWireDiameter) / 10.0, 1).toLatin1();
    line(216, PadRight(material, 9) + ' ' + mm + " mm               ");
  } else {
    line(216, PadRight(material, 9) + "                      ");
  }

  // With this flag set the third line keeps its present bytes.
  if (!r.Has(kOffFlags123, 0x40)) {
    const QByteArray gas = PadRight(TrimRecordText(r.Bytes(tig ? 112 : 128, 8)), 9);
    QByteArray text;
    if (useGroups) {
      if (block != 0)
        text = gas + " B " + TwoDigits(block) + " G " + TwoDigits(group) + "  T " + TwoDigits(part) + "   ";
      else
        text = gas + " G " + TwoDigits(group) + "  T " + TwoDigits(part) + "       ";
    } else {
      // The factors flatten the position into one number, a group spanning 31 numbers and a block
      // four groups: block 1, group 2, part 5 is 124 + 62 + 5 = 191.
      text = gas + " N:" + QByteArray::number(block * 124 + group * 31 + part).rightJustified(3, '0') +
             "           ";
    }
    line(236, text);
  }
  return true;
}

bool AutoNamePart(PartRecord& r, int block, int group, int part) {
  return AutoNamePart(r, block, group, part, CPartEnvironment::Get().UseGroups());
}

// ---- SchweissDaten texts ---------------------------------------------------------------------

namespace {

const char* ModelName(uint32_t model) {
  switch (model) {
    case 49: return "K3";
    case 52: return "K7";
    case 53: return "D7e";
    case 54: return "K7p";
    case 55: return "D7ar";
    case 56: return "K5";
    case 57:
    case 121: return "V71";
    case 65: return "FERLO";
    case 66: return "K8R";
    default: return "";
  }
}

QString Caption(unsigned index) { return PartString(60001 + index); }

}  // namespace

// Reads the byte at the row's offset as v and scales it by row type; wider or computed values are
// fetched in their own case. A row index out of range gives an empty text, as does an unknown row
// type.
QString SchweissDaten::FormatValue(int rowIndex) const {
  if (rowIndex < 0 || rowIndex >= RowCount()) return {};
  const ParamDesc& row = m_rows[size_t(rowIndex)];
  const PartRecord& r = m_record;
  const int o = row.offset;
  const int v = r.U8(o);
  const int a1 = row.arg1, a2 = row.arg2;
  const int s = row.DerivedStep();
  const bool metric = CPartEnvironment::Get().MetricUnits();
  // Rows filtered for this mode show a text instead of a number when the operation mode is 1;
  // 61231 is the same text kPtOperationMode gives for that mode.
  const bool cv = row.ModeFilter() == kModeFilterCv && r.OperationMode() == 1;
  // The local shared_ptr keeps the tables alive for d during the whole switch.
  const auto tables = Tables();
  const CDerivedValues d(r, *tables);
  auto text = [&](int length) { return TrimRecordText(r.Bytes(o, length)); };

  switch (row.type) {
    case kPtCount: case kPtCount32: case kPtCount70: return FormatInt(v);
    case kPtStep2: return cv ? PartString(61231) : FormatInt(2 * v);
    case kPtStep4: return FormatInt(4 * v);
    case kPtVoltage: return FormatFixed(v / 5.0, 1);
    case kPtTenths: case kPtDiameter: return FormatFixed(v / 10.0, 1);
    case kPtFiftieths: case kPtFiftieths2: case kPtRobotSpeed: return FormatFixed(v / 50.0, 2);
    // 125 is the zero point: 130 reads 1.0 and 120 reads -1.0.
    case kPtCorrection: return cv ? PartString(61231) : FormatFixed((v - 125) / 5.0, 1);
    case kPtPercent: case kPtPercent2: case kPtAcBalance: return FormatFixed(2.0 * v / 5.0, 1);
    case kPtUserMode: return v <= 2 ? PartString(61227 + unsigned(v)) : QString();
    case kPtOperationMode: return v <= 3 ? PartString(61230 + unsigned(v)) : QString();
    case kPtNextProgram: return v <= 8 ? PartString(61204 + unsigned(v)) : QString();
    // Two texts stand side by side in the string table, the first for a clear bit and the next for
    // a set one; a1 gives the bit number.
    case kPtFlag: return PartString(60300 + unsigned(a2) + (((v >> (a1 & 15)) & 1) ? 1 : 0));
    case kPtText: {
      const QByteArray t = text(a2);
      if (a1 & 0x04) return QString(t.size(), QLatin1Char('*'));
      return RecordText(t);
    }
    case kPtDerivedVoltage: return cv ? PartString(61231) : FormatFixed(d.Voltage(s) / 5.0, 1);
    case kPtCharValue: return FormatFixed(r.U8(167 + a1) * 2.0 / 50.0, 2);
    case kPtWeldingCurrent: return cv ? PartString(61231) : FormatInt(d.WeldingCurrent(s));
    case kPtCaption:
      if (a1 == kEmptyCaption) return {};
      if (!metric && (row.flags & kPfImperialCfh)) return PartString(60145);
      if (!metric && (row.flags & kPfImperialInch)) return PartString(60146);
      if (m_kind < 9 && a1 == 17 && r.HasMode(0x04)) return PartString(60206);
      return Caption(unsigned(a1));
    case kPtLanguage: return v <= 11 ? PartString(61213 + unsigned(v)) : QStringLiteral("?");
    case kPtMaterialName: case kPtGasName: return RecordText(text(a2));
    case kPtDate: return FormatPackedDate(r.U32(o));
    case kPtTime: return FormatPackedTime(r.U32(o));
    case kPtVersion: return FormatVersionNumber(r.U16(o));
    case kPtTigProcess: return PartString(ProcessCaptionId(m_kind == 6 || m_kind == 7 ? m_kind : 3));
    case kPtWirePresent: return PartString(r.U8(kOffWireDiameter) ? 60132 : 60140);
    case kPtTorchPosition:
      // Byte 151 holds the scale bits, bit 0 belonging to offset 136. A value of 150 reads 30.0
      // with its bit set and 5.0 with it clear.
      if ((r.U8(151) >> ((o - 136) & 7)) & 1) return FormatFixed(v / 5.0, 1);
      return FormatFixed((v - 100) / 10.0, 1);
    case kPtWireSpeed: case kPtRewind:
      if (cv) return PartString(61231);
      return metric ? FormatFixed(v / 10.0, 1) : FormatInt(4 * v);
    case kPtGasQuantity:
      // Byte 50 reads 10.0 metric; imperial it is 50 * 542 / 256 / 5, shown as 21.2.
      return metric ? FormatFixed(v / 5.0, 1) : FormatFixed(v * 542.0 / 256.0 / 5.0, 1);
    case kPtWindow: return FormatInt((r.U8(175) & 0x03) ? 4 * v : 2 * v);
    case kPtModeCaption: case kPtModeCaption2:
      // The order matters when both mode bits are set: 0x02 wins only while byte 64 is 0. For
      // kPtModeCaption the fallback takes the row's offset as a caption index, not as a byte
      // position.
      if (r.HasMode(0x02) && r.U8(64) == 0) return Caption(unsigned(a1));
      if (r.HasMode(0x01)) return Caption(unsigned(a2));
      return Caption(unsigned(row.type == kPtModeCaption ? o : a1));
    case kPtProcess: return PartString(ProcessCaptionId(m_kind));
    case kPtCharMode: return PartString(r.HasMode(0x08) ? 60043 : 60152);
    case kPtDeviceType: {
      const QString name = QString::fromLatin1(ModelName(r.U32(kOffModelNumber)));
      const int version = r.U16(237);
      if (version > 600) return name + QLatin1Char(' ') + FormatFixed(version / 100.0, 2);
      return name;
    }
    case kPtBaseCurrent: return FormatInt(d.BaseCurrent(s) * 2);
    case kPtBaseTime:
      return m_kind == kKindRpvZ ? FormatFixed(v / 5.0, 1) : FormatFixed(d.BaseTime(s) / 10.0, 1);
    case kPtDiameterCode:
      // Only the low four bits count: 1 reads 0.8 and 5 reads 1.2, while 0 shows a text instead of
      // a number.
      return (v & 15) == 0 ? PartString(61234) : FormatFixed(((v & 15) + 7) / 10.0, 1);
    case kPtU16: return FormatInt(r.U16(o));
    case kPtSignedStep: return FormatInt(2 * v - 250);
    case kPtSignedTenth: return FormatFixed((v - 125) / 10.0, 1);
    case kPtHex: return QString::number(v, 16).toUpper().rightJustified(2, QLatin1Char('0'));
    case kPtTwoScaleTime:
      return r.HasMode(0x04) ? FormatFixed(v * 6.0 / 10.0, 1) : FormatFixed(v / 10.0, 1);
    case kPtFrequency: return FormatFixed(d.Frequency(s), 1);
    case kPtReverse:
      if (m_kind == kKindRpvZ) return FormatFixed(r.U8(143 + s) / 5.0, 1);
      return d.PulseTime(s) != 0 ? FormatInt(v - a1 + 1) : FormatInt(r.U8(143 + s));
    case kPtCurrent1:
      if (m_kind == kKindRpvZ) return FormatInt(r.U8(79 + s) * 2);
      return FormatFixed(d.Current1(s) * 2.0 / 5.0, 1);
    case kPtPulseTime: return FormatFixed(d.PulseTime(s) / 10.0, 1);
    case kPtPulseCurrent: return FormatInt(d.PulseCurrent(s) * 2);
    case kPtDuration:
      return r.Has(kOffFlags123, 0x02) ? FormatFixed(v / 50.0, 2) : FormatFixed(v / 10.0, 1);
    case kPtFreeText1: return m_freeText[0];
    case kPtFreeText2: return m_freeText[1];
    case kPtPercent255: return FormatFixed(v * 100.0 / 255.0, 1);
    default: return {};
  }
}

// Answers the first matching row, whose index also addresses m_cellState; with editable set, the
// row needs kPfValue as well.
int SchweissDaten::FindNameRow(bool editable) const {
  for (int i = 0; i < RowCount(); ++i) {
    const ParamDesc& row = m_rows[size_t(i)];
    if (row.type == kPtText && (row.flags & kPfPartName) && (!editable || (row.flags & kPfValue)))
      return i;
  }
  return -1;
}

bool SchweissDaten::GetPartName(QByteArray* name) const {
  const int i = FindNameRow(false);
  if (i < 0) return false;
  const ParamDesc& row = m_rows[size_t(i)];
  const QByteArray t = TrimRecordText(m_record.Bytes(row.offset, std::min<int>(row.arg2, 255)));
  if (name) *name = t;
  return true;
}

bool SchweissDaten::SetPartName(const QByteArray& name) {
  if (m_readOnly) return false;
  const int i = FindNameRow(true);
  if (i < 0) return false;
  const ParamDesc& row = m_rows[size_t(i)];
  m_record.SetBytes(row.offset, name.left(row.arg2), row.arg2);
  // The cell is marked before RedrawChangedCells runs, and the undo step comes last, when the
  // record already holds the new name.
  m_cellState[size_t(i)] = kCellRedraw;
  RedrawChangedCells();
  RecordUndoStep();
  return true;
}

bool SchweissDaten::AutoName(int block, int group, int part) {
  if (m_kind >= 247 || m_readOnly) return false;
  // The copy tells whether the lines really changed; naming a part that already has these texts
  // succeeds without a redraw or an undo step.
  const PartRecord before = m_record;
  if (!AutoNamePart(m_record, block, group, part)) return false;
  if (!(before == m_record)) {
    ResetCellStates();
    RedrawChangedCells();
    RecordUndoStep();
  }
  return true;
}
