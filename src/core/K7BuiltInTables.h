#pragma once
// Raw byte layouts of the material table and the built-in characteristic table. The part
// model interprets the records; here they are only built, loaded and handed out.
//
// MaterialTable: u32 count (little-endian), then count MaterialRecords of 32 bytes.
// CharacteristicTable: one count byte (12), then twelve CharacteristicRecords of 256 bytes;
// in each record byte 0 is the curve type, 1-8 the name, 9 the part kind, 10 the wire
// diameter in tenths of mm, 11 the gas index, 14/15 ignition pulse and current, 16 the byte-8
// value, 17 the first pulse current, 18/19 the byte-9/10 values, 28/29 ignition pulse and
// current of start-sequence parts, 30 the curve base, and six 16-point curves at 80
// (voltage), 96 (welding current), 112 (correction and base time), 128 (pulse time),
// 144 (base current) and 160 (pulse current).
#include <QByteArray>
#include <QByteArrayView>

#include <cstdint>

inline constexpr int kMaterialRecordSize = 32;
inline constexpr int kCharacteristicRecordSize = 256;
inline constexpr int kCharacteristicCount = 12;
inline constexpr int kCharacteristicTableSize = 1 + kCharacteristicCount * kCharacteristicRecordSize;

// The 3,073 bytes of the built-in characteristic table (count byte first).
QByteArrayView BuiltInCharacteristicTable();
// Record `index` (0..11) of a characteristic table, or an empty view for a bad index.
QByteArrayView CharacteristicRecordAt(QByteArrayView table, int index);

// Count of a MaterialTable block (0 for a block shorter than its count field).
std::uint32_t MaterialCount(QByteArrayView table);
// Record `index` of a MaterialTable, or an empty view when the block does not hold it.
QByteArrayView MaterialRecordAt(QByteArrayView table, std::uint32_t index);
// A MaterialTable block from the bytes of a default-material file (records back to back).
// An empty QByteArray when the size is not a multiple of 32.
QByteArray MaterialTableFromRecords(QByteArrayView records);
