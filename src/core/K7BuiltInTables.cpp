#include "core/K7BuiltInTables.h"

#include <array>
#include <cstring>

namespace {

struct CurveSpec {
  std::uint8_t type, kind, diameter, gas, base;
  const char name[9];
};

// Index order is the part's byte 1. Curve type 1 spans the wire feed from the base up to
// 240 in steps of 16; type 2 spans base .. base + 60 in steps of 4.
constexpr CurveSpec kCurves[kCharacteristicCount] = {
    {1, 5, 12, 5, 0, "KF04 1.2"}, {1, 5, 12, 4, 0, "KF05 1.2"}, {1, 0, 12, 4, 0, "IP05 1.2"},
    {1, 0, 12, 5, 0, "IP06 1.2"}, {2, 5, 16, 0, 12, "KF AlSI5"}, {2, 0, 16, 0, 12, "IP AlSI5"},
    {2, 1, 16, 0, 20, "MIGAlSI5"}, {1, 0, 12, 0, 0, "IP AlMg "}, {1, 0, 16, 0, 0, "IP AlMg "},
    {1, 5, 12, 0, 0, "KF AlMg "}, {1, 5, 16, 0, 0, "KF AlMg "}, {1, 5, 10, 5, 0, "KF05 1.0"},
};

// Fills 16 points rising (or falling) evenly from `from` to `to`.
void Ramp(std::uint8_t* p, int from, int to) {
  for (int i = 0; i < 16; ++i) p[i] = static_cast<std::uint8_t>(from + (to - from) * i / 15);
}

std::array<std::uint8_t, kCharacteristicTableSize> Build() {
  std::array<std::uint8_t, kCharacteristicTableSize> t{};
  t[0] = kCharacteristicCount;
  for (int r = 0; r < kCharacteristicCount; ++r) {
    const CurveSpec& c = kCurves[r];
    std::uint8_t* rec = t.data() + 1 + r * kCharacteristicRecordSize;
    rec[0] = c.type;
    std::memcpy(rec + 1, c.name, 8);
    rec[9] = c.kind;
    rec[10] = c.diameter;
    rec[11] = c.gas;
    rec[30] = c.base;
    // Aluminium curves (type 2 and the AlMg rows) need less voltage and more pulse energy
    // than steel; thicker wire carries more current at the same wire feed.
    const bool aluminium = c.type == 2 || c.name[3] == 'A';
    const int scale = c.diameter;  // tenths of mm, 10..16
    rec[14] = static_cast<std::uint8_t>(aluminium ? 60 : 40);   // ignition pulse
    rec[15] = static_cast<std::uint8_t>(aluminium ? 90 : 70);   // ignition current
    rec[16] = static_cast<std::uint8_t>(aluminium ? 30 : 20);   // byte-8 value
    rec[17] = static_cast<std::uint8_t>(aluminium ? 200 : 180); // first pulse current
    rec[18] = 125;                                              // byte-9 value
    rec[19] = static_cast<std::uint8_t>(aluminium ? 140 : 125); // byte-10 value
    rec[28] = 70;                                               // start-sequence ignition pulse
    rec[29] = 5;                                                // start-sequence ignition current
    Ramp(rec + 80, aluminium ? 75 : 80, aluminium ? 135 : 150);          // voltage / 5 V
    Ramp(rec + 96, 2 * scale, 13 * scale);                               // current / 2 A
    Ramp(rec + 112, 60, 20);                                             // base time / 10 ms
    Ramp(rec + 128, aluminium ? 30 : 25, aluminium ? 22 : 18);           // pulse time / 10 ms
    Ramp(rec + 144, 15, aluminium ? 50 : 60);                            // base current / 2 A
    Ramp(rec + 160, aluminium ? 160 : 170, aluminium ? 220 : 230);       // pulse current / 2 A
  }
  return t;
}

const std::array<std::uint8_t, kCharacteristicTableSize> kTable = Build();

std::uint32_t ReadU32(QByteArrayView b) {
  return std::uint32_t(std::uint8_t(b[0])) | std::uint32_t(std::uint8_t(b[1])) << 8 |
         std::uint32_t(std::uint8_t(b[2])) << 16 | std::uint32_t(std::uint8_t(b[3])) << 24;
}

}  // namespace

QByteArrayView BuiltInCharacteristicTable() {
  return QByteArrayView(reinterpret_cast<const char*>(kTable.data()), kTable.size());
}

QByteArrayView CharacteristicRecordAt(QByteArrayView table, int index) {
  if (index < 0 || table.isEmpty() || index >= std::uint8_t(table[0])) return {};
  const qsizetype at = 1 + qsizetype(index) * kCharacteristicRecordSize;
  if (at + kCharacteristicRecordSize > table.size()) return {};
  return table.sliced(at, kCharacteristicRecordSize);
}

std::uint32_t MaterialCount(QByteArrayView table) {
  return table.size() < 4 ? 0 : ReadU32(table);
}

QByteArrayView MaterialRecordAt(QByteArrayView table, std::uint32_t index) {
  if (index >= MaterialCount(table)) return {};
  const qsizetype at = 4 + qsizetype(index) * kMaterialRecordSize;
  if (at + kMaterialRecordSize > table.size()) return {};
  return table.sliced(at, kMaterialRecordSize);
}

QByteArray MaterialTableFromRecords(QByteArrayView records) {
  if (records.size() % kMaterialRecordSize != 0) return {};
  const std::uint32_t n = std::uint32_t(records.size() / kMaterialRecordSize);
  QByteArray t(4, '\0');
  t[0] = char(n & 0xFF);
  t[1] = char(n >> 8 & 0xFF);
  t[2] = char(n >> 16 & 0xFF);
  t[3] = char(n >> 24 & 0xFF);
  t += records.toByteArray();
  return t;
}
