/*
 * Holds the fixed gas and diameter tables and computes the working values of a welding step from a
 * part record. A value method typically starts from a correction byte, where 125 is neutral, adds
 * what the part's own factors or its characteristic curve give, and limits the sum to a fixed
 * range. WireFeed feeds Curve, which picks the record and interpolates in it with CurveValue.
 * BaseTime and PulseTime together give Frequency, and CorrectionFor goes the other way, from a
 * wanted value to the correction byte.
 */
#include "partdata/PartMaterials.h"

#include <cmath>

namespace {

int Clamp(int v, int lo, int hi) { return v < lo ? lo : (v > hi ? hi : v); }

struct SqrtTableData {
  int v[256];
  SqrtTableData() {
    for (int i = 0; i < 256; ++i) v[i] = int(std::lround(8.0 * std::sqrt(double(i))));
    // The formula gives 127 for 254, since 8 times its root is just below 127.5.
    v[254] = 128;  // as the controllers' table has it
  }
};

// Columns follow GetDiameterIndex; the third, for code 10, holds 256 in every row, the same value
// DiameterFactor answers outside the table.
constexpr int kDiameterFactors[9][6] = {
    {159, 192, 256, 320, 384, 481},  // ignition pulse (byte 7)
    {210, 223, 256, 348, 420, 512},  // byte 8
    {256, 256, 256, 256, 256, 256},  // byte 9
    {358, 307, 256, 205, 179, 154},  // byte 10
    {192, 225, 256, 289, 353, 417},  // ignition current (byte 13)
    {210, 223, 256, 348, 420, 512},  // pulse time
    {195, 220, 256, 276, 297, 312},  // pulse current
    {179, 218, 256, 333, 435, 550},  // base current
    {243, 251, 256, 269, 282, 294},  // voltage correction
};

}  // namespace

const uint8_t kGasCodes[kGasCodeCount] = {0, 4, 5, 6, 7, 8, 12, 16};
const char kGasNames[kGasNameCount][9] = {"99.999Ar", "Ar+O    ", "Ar+O+CO2",
                                          "Ar+CO2+O", "Ar<9%CO2", "Ar>9%CO2",
                                          "Ar+He+  ", "CO2     ", "100%He  "};

// The tables list eight codes but nine names, so the last name has no code to go with it.
bool IsGasIndexUsable(int index) { return index >= 0 && index < kGasCodeCount; }

int GasCodeIndex(uint8_t code) {
  for (int i = 0; i < kGasCodeCount; ++i)
    if (kGasCodes[i] == code) return i;
  return -1;
}

std::vector<MaterialRecord> CPartTables::ParseMaterials(QByteArrayView raw) {
  std::vector<MaterialRecord> out;
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  // An incomplete record at the end is dropped: 70 bytes give two records.
  for (qsizetype o = 0; o + 32 <= raw.size(); o += 32)
    out.push_back(MaterialRecord::FromBytes(std::span<const uint8_t>(p + o, 32)));
  return out;
}

std::vector<CharacteristicRecord> CPartTables::ParseCharacteristics(QByteArrayView raw) {
  std::vector<CharacteristicRecord> out;
  const auto* p = reinterpret_cast<const uint8_t*>(raw.data());
  for (qsizetype o = 0; o + 256 <= raw.size(); o += 256)
    out.push_back(CByteRecord<256>::FromBytes(std::span<const uint8_t>(p + o, 256)));
  return out;
}

// The pointer goes into the vector and is good only while these tables live unchanged.
const CharacteristicRecord* CPartTables::Characteristic(int index) const {
  if (index < 0 || size_t(index) >= characteristics.size()) return nullptr;
  return &characteristics[size_t(index)];
}

int SqrtTable(int i) {
  static const SqrtTableData table;
  return table.v[Clamp(i, 0, 255)];
}

int GetDiameterIndex(uint8_t d) {
  switch (d) {
    case 8: return 0;
    case 9: return 1;
    case 10: return 2;
    case 12: return 3;
    case 14: return 4;
    case 16: return 5;
    default: return 0;
  }
}

int DiameterFactor(int row, int column) {
  if (row < 0 || row > 8 || column < 0 || column > 5) return 256;
  return kDiameterFactors[row][column];
}

// Interpolates in whole numbers between 16 curve points that start at base: type 1 spaces them 16
// apart, type 2 spaces them 4 apart. Below base the first point counts; another type gives 0.
int CurveValue(const uint8_t* p, int x, int type, int base) {
  if (!p) return 0;
  int i = 0, f = 0;
  if (type == 1) {
    int e = std::min(x, 240);
    if (e < base) e = base;
    // With base 16, x 40 is 24 past the start: i is 1 and f is 8, halfway from p[1] to p[2].
    i = (e - base) >> 4;
    f = (e - base) & 15;
    if (i >= 15) return p[15];
    return p[i] + (((p[i + 1] - p[i]) * f) >> 4);
  }
  if (type == 2) {
    if (x >= base) {
      const int g = std::min(x, base + 60) - base;
      i = g >> 2;
      f = g & 3;
    }
    if (i >= 15) return p[15];
    // Falling curves get their own branch so that the shifted amount is positive and rounds toward
    // p[i]: from 100 to 97 with f 2 the result is 99.
    if (p[i + 1] >= p[i]) return p[i] + (((p[i + 1] - p[i]) * f) >> 2);
    return p[i] - (((p[i] - p[i + 1]) * f) >> 2);
  }
  return 0;
}

int CDerivedValues::WireFeed(int s) const {
  const int wf = Byte(15 + s);
  // Mode 0x02 uses the mean of two bytes, rounded down: 100 and 121 give 110.
  if (m_part.HasMode(0x02)) return (wf + Byte(143 + s)) / 2;
  return wf;
}

int CDerivedValues::Curve(int k, int s) const {
  if (!m_part.IsCurvePart()) return 0;
  // The record index comes from part byte 1: a part may name a record the table lacks.
  const CharacteristicRecord* rec = m_tables.Characteristic(Byte(1));
  if (!rec) return 0;
  return CurveValue(rec->data() + k, WireFeed(s), Byte(kOffCharType), rec->CurveBase());
}

int CDerivedValues::Voltage(int s, int c) const {
  if (c == kStoredCorrection) c = Byte(23 + s);
  const int kind = m_part.Kind();
  int v;
  if (m_part.IsCurvePart()) {
    v = c + Curve(kCurveVoltage, s) - 125;
  } else if (kind == 0) {
    v = c - 125 + Byte(4) + Byte(0) + RoundFixed8(SqrtTable(WireFeed(s)) * Byte(11) * Byte(5));
  } else if (kind == 1 || kind == 2) {
    v = c - 125 + Byte(1) + Byte(0) + RoundFixed8(SqrtTable(WireFeed(s)) * Byte(11) * Byte(2));
  } else if (kind == 4 || kind == 5 || kind == 8 || kind == 9) {
    v = std::max(c, 100);
  } else {
    v = 0;
  }
  // Kind 9 is left out here, so it has the floor of 100 only without a curve.
  if (kind == 4 || kind == 5 || kind == 8) v = std::max(v, 100);
  return Clamp(v, 5, 250);
}

int CDerivedValues::WeldingCurrent(int s) const {
  if (m_part.IsCurvePart()) return Clamp(2 * Curve(kCurveCurrent, s), 0, 500);
  const int kind = m_part.Kind();
  const int k = kind == 0 ? Byte(6) : Byte(3);
  const int wf = WireFeed(s);
  const int f = RoundFixed8(SqrtTable(wf) * k * Byte(11));
  const int ct = Byte(kOffCharType);
  // kNoCharacteristic is ruled out first, because its bits would otherwise be read as flags. The
  // result is twice the mean of a root term and a linear term.
  if (ct != kNoCharacteristic && (ct & 0x08) && kind <= 2)
    return 2 * ((f + RoundFixed8(wf * k * Byte(11))) >> 1);
  return 2 * f;
}

int CDerivedValues::BaseCurrent(int s, int c) const {
  if (c == kStoredCorrection) c = Byte(87 + s);
  const int kind = m_part.Kind();
  const int ct = Byte(kOffCharType);
  const int r = Clamp(c, 5, 250);
  int e = r;
  if (ct != kNoCharacteristic) {
    if (kind == 0 && (ct & 0x10)) {
      e = Clamp(RoundFixed8(WireFeed(s) * Byte(2)) + Clamp(r, 75, 175) - Byte(1) - 125, 8, 250);
    } else if ((kind == 4 && (ct & 0x20)) || ((kind == 5 || kind == 8 || kind == 9) && (ct & 0x40))) {
      const int h = Clamp(WireFeed(s) - Byte(4), 0, 255);
      e = Clamp(Byte(5) + Clamp(r, 75, 175) + RoundFixed8(SqrtTable(h) * Byte(6) * 2) - 253, 8, 250);
    }
  }
  if (m_part.IsCurvePart()) e = Clamp(e + Curve(kCurveBaseCurrent, s) - 125, 5, 250);
  return e;
}

int CDerivedValues::PulseCurrent(int s, int c) const {
  if (c == kStoredCorrection) c = Byte(79 + s);
  if (m_part.IsCurvePart()) c += Curve(kCurvePulseCurrent, s) - 125;
  return Clamp(c, 10, 250);
}

int CDerivedValues::Current1(int s, int c) const {
  if (c == kStoredCorrection) c = Byte(79 + s);
  if (m_part.IsCurvePart()) c += Curve(kCurvePulseCurrent, s) - 125;
  return Clamp(c, 50, 249);
}

int CDerivedValues::PulseTime(int s, int c) const {
  if (c == kStoredCorrection) c = Byte(71 + s);
  // Tested before the curve is added, so a stored 0 stays 0 instead of being raised to the lower
  // limit.
  if (c == 0) return 0;
  const int kind = m_part.Kind();
  const int lower = (kind == 8 || kind == 9) ? 0 : 10;
  if (m_part.IsCurvePart()) c += Curve(kCurvePulseTime, s) - 125;
  if (c < lower) return lower;
  return std::min(c, 250);
}

int CDerivedValues::BaseTime(int s, int c) const {
  if (c == kStoredCorrection) c = Byte(167 + s);
  const int kind = m_part.Kind();
  const int ct = Byte(kOffCharType);
  int v = c;
  if (ct != kNoCharacteristic &&
      ((kind == 4 && (ct & 0x20)) || ((kind == 5 || kind == 8 || kind == 9) && (ct & 0x40)))) {
    // g is the pulse frequency; the base time is the rest of the period after the pulse.
    const int g = Clamp(RoundFixed8(WireFeed(s) * int(m_part.U16(2))) + Byte(1), 40, 290);
    // Adding g / 2 rounds the division. With g 100 the period is 100; a pulse byte of 20 and a
    // neutral 125 leave 80, and with a pulse time of 20 Frequency answers 100.0 again.
    v = c + (g / 2 + 10000) / g - Byte(71 + s) - 125;
  }
  if (m_part.IsCurvePart()) v += Curve(kCurveCorrection, s) - 125;
  return Clamp(v, 10, 250);
}

double CDerivedValues::Frequency(int s) const {
  const int period = BaseTime(s) + PulseTime(s);
  return period > 0 ? 10000.0 / period : 0.0;
}

int CDerivedValues::AutoCharacteristic(int s) const {
  int v;
  if (m_part.IsCurvePart()) {
    v = Curve(kCurveCorrection, s);
  } else {
    const int i = WeldingCurrent(s);
    const int k = m_part.Kind() == 0 ? 12500 : 17500;
    // A current of 0 would divide by zero and gets 249. At 200, kind 0 gives (100 + 12500) / 200 =
    // 63.
    v = i != 0 ? (i / 2 + k) / i : 249;
  }
  return Clamp(v, 0, 249);
}

// Relies on the value method adding the correction one for one inside its limits: a neutral result
// of 130 and a wanted 140 give 135, while a wanted 300 gives 295, stored as 255.
uint8_t CDerivedValues::CorrectionFor(ValueFn value, int s, int wanted) const {
  // The controllers store wanted - value(125) + 125 as a byte; a wanted value beyond the
  // reach of the correction byte is limited to the nearest end instead of wrapping round.
  return uint8_t(Clamp(wanted - (this->*value)(s, 125) + 125, 0, 255));
}
