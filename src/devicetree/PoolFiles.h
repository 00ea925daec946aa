#pragma once
// The framing shared by the device pool ("K7Pool.Bin", "K7Preset.BIN") and the part pool
// ("PartPool.Bin", "PtPreset.BIN"). Tagged form: a 64-byte header that is a dummy folder
// "DELETE ME " whose name carries the file digest, then tagged records, all u32 little-endian.
// Untagged form (older files, read only): bare 32,768-byte device records or 256-byte parts.
#include <QByteArrayView>
#include <QString>

#include <cstdint>

namespace PoolTag {
constexpr std::uint32_t kTaggedMark = 0xFFFFFFFFu;
constexpr std::uint32_t kFolderBegin = 0x88888881u;
constexpr std::uint32_t kFolderEnd = 0x88888882u;
constexpr std::uint32_t kDevice32K = 0x88888883u;   // block 0 of a DeviceImage
constexpr std::uint32_t kMeasureList = 0x88888884u;
constexpr std::uint32_t kAlarmList = 0x88888885u;
constexpr std::uint32_t kPart = 0x88888886u;        // part pool only
constexpr std::uint32_t kDeviceFull = 0x88888887u;  // all 16 blocks
}  // namespace PoolTag

inline constexpr std::size_t kPoolHeaderSize = 64;
inline constexpr std::size_t kPoolDigestOffset = 22;
// The digest covers the file from this offset on, in whole blocks only.
inline constexpr std::size_t kPoolDigestStart = 60;
inline constexpr std::size_t kPoolDigestBlock = 65536;
inline constexpr std::size_t kPoolDevice32K = 32768;
inline constexpr std::size_t kPoolDeviceFull = 524288;

// A device record holds the controller's blocks only. What its image holds behind them (the
// status block with the firmware byte, the bank-8 flag and the bank-8 header with the
// controller's extended settings) follows the measurement list of that device, after the
// entries its count describes, behind this 8-byte mark. A reader that knows nothing of it
// keeps or drops those bytes with the list's slack; the list itself stays as its count says.
// The tail is written only when it holds more than a reader fills in by itself (zeros, the
// 16-block flag by the record's tag, firmware byte 100).
inline constexpr char kPoolDeviceTailMark[8] = {'K', '7', 'D', 'E', 'V', 'T', 'A', 'L'};
inline constexpr std::size_t kPoolDeviceTailSize = 524804 - kPoolDeviceFull;  // DeviceImage behind the blocks

// MD5 (32 lower-case hex digits) of the bytes from offset 60 in whole 65,536-byte blocks. A
// last block shorter than that is not covered, so any file under 65,596 bytes carries the
// digest of empty input. The shipped presets and every stored pool depend on this rule, so it
// stays although a change in the tail goes unnoticed.
QString PoolFileDigest(QByteArrayView file);

// Pool file errors answered by the file-error dialog.
inline constexpr unsigned kIdsInvalidFileSize = 62048;
inline constexpr unsigned kIdsInvalidFile = 62054;
