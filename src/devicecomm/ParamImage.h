#pragma once
// The parameter image of one controller: its parameter memory as far as it has been read or
// written, block by block. Byte-exact: it is stored in the per-port cache files, carried in
// live-log records and turned into device images by the device tree.
//
// Layout (33284 bytes, little-endian):
//   8192*g + 256*p  block p of bank g (g 0-3, p 0-31); p 0 is the bank's header block,
//                   p 1-31 its parts (block type 32 + p read or written with bank g)
//   32768           header block of bank 8 (block type 32 with bank 8)
//   33024           u32 flag, 1 when the bank-8 header has been read
//   33028           status block (block type 24)
#include <QDateTime>

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

constexpr std::size_t kK7BlockSize = 256;

// Offsets of the header-block fields that the image code uses.
namespace ImageHeader {
constexpr std::size_t kIdentity7 = 7;
constexpr std::size_t kIdentity96 = 96;
constexpr std::size_t kInUse = 97;      // one byte per part 1-31, bit 7 = part in use
constexpr std::size_t kName = 129;      // bank 0: controller name, 30 bytes blank-padded ASCII
constexpr std::size_t kNameLength = 30;
constexpr std::size_t kSyncWords = 159; // bank 0: four u32 cleared by the synchronisation;
                                        // bank 1: packed date-time of the last synchronisation
}  // namespace ImageHeader

// Offsets of the status-block (block type 24) fields that the image code uses.
namespace StatusField {
constexpr std::size_t kCurrentPart = 82;
constexpr std::size_t kCurrentGroup = 115;
constexpr std::size_t kHighestGroup = 118;   // highest bank number; 0 = only group 0
constexpr std::size_t kDeviceTypeCode = 128; // device type of newer devices (firmware > 129)
constexpr std::size_t kFeatureFlags = 150;   // bit 1: 16 programs
constexpr std::size_t kFirmwareCode = 183;   // firmware version x 100 - 500; 0 unknown
constexpr std::size_t kClock = 184;          // u32 controller clock, seconds
constexpr std::size_t kClock2 = 188;         // u32, treated like kClock
constexpr std::size_t kCurrentBank = 192;    // 0-3 or 8
constexpr std::size_t kSendStatusWrite = 193;// a status-block write reaches the device only if != 0
}  // namespace StatusField

struct ParamImage {
  static constexpr std::size_t kSize = 33284;
  static constexpr std::size_t kBanks = 4;
  static constexpr std::size_t kBlocksPerBank = 32;
  static constexpr std::size_t kBankSize = kBlocksPerBank * kK7BlockSize;  // 8192
  static constexpr std::size_t kBank8HeaderOffset = 32768;
  static constexpr std::size_t kBank8FlagOffset = 33024;
  static constexpr std::size_t kStatusOffset = 33028;

  std::array<std::uint8_t, kSize> bytes{};

  static constexpr std::size_t BlockOffset(unsigned bank, unsigned part) {
    return bank * kBankSize + part * kK7BlockSize;
  }
  // Block p of bank g (0-3); p 0 is the bank's header.
  std::span<std::uint8_t, kK7BlockSize> Block(unsigned bank, unsigned part) {
    return std::span<std::uint8_t, kK7BlockSize>(bytes.data() + BlockOffset(bank, part), kK7BlockSize);
  }
  std::span<const std::uint8_t, kK7BlockSize> Block(unsigned bank, unsigned part) const {
    return std::span<const std::uint8_t, kK7BlockSize>(bytes.data() + BlockOffset(bank, part),
                                                     kK7BlockSize);
  }
  std::span<std::uint8_t, kK7BlockSize> Bank8Header() {
    return std::span<std::uint8_t, kK7BlockSize>(bytes.data() + kBank8HeaderOffset, kK7BlockSize);
  }
  std::span<const std::uint8_t, kK7BlockSize> Bank8Header() const {
    return std::span<const std::uint8_t, kK7BlockSize>(bytes.data() + kBank8HeaderOffset,
                                                     kK7BlockSize);
  }
  std::span<std::uint8_t, kK7BlockSize> Status() {
    return std::span<std::uint8_t, kK7BlockSize>(bytes.data() + kStatusOffset, kK7BlockSize);
  }
  std::span<const std::uint8_t, kK7BlockSize> Status() const {
    return std::span<const std::uint8_t, kK7BlockSize>(bytes.data() + kStatusOffset, kK7BlockSize);
  }

  std::uint32_t U32At(std::size_t offset) const;
  void SetU32At(std::size_t offset, std::uint32_t value);
  std::uint32_t Bank8Flag() const { return U32At(kBank8FlagOffset); }
  void SetBank8Flag(std::uint32_t value) { SetU32At(kBank8FlagOffset, value); }
  std::uint8_t StatusByte(std::size_t offset) const { return bytes[kStatusOffset + offset]; }
  void SetStatusByte(std::size_t offset, std::uint8_t v) { bytes[kStatusOffset + offset] = v; }
  void Clear() { bytes.fill(0); }
};

// Two images describe the same controller state when the identifying bytes of their bank-0 and
// bank-1 header blocks are equal (the rest may differ; the cache is trusted on that basis).
bool IsSameParamImage(const ParamImage& image, const ParamImage& other);

// Whether a part block read from the controller differs from its copy in the cache. Bytes
// that the controller changes by itself are ignored when both blocks hold a program of the
// same kind (byte 15 = 1, equal kind byte 14): byte 17, and byte 25 for kinds 0-2 or byte 129
// for kinds 3, 6 and 7.
bool IsPartBlockChanged(std::span<const std::uint8_t, kK7BlockSize> fresh,
                        std::span<const std::uint8_t, kK7BlockSize> cached);

// Device type code that a status block read from a controller stands for: 65 for a station
// behind a network interface (firmware byte 255), 54 for firmware codes 1-129, the block's own
// type byte above that, else 53, or 52 for a controller with only group 0.
int DeviceTypeFromStatusBlock(std::span<const std::uint8_t, kK7BlockSize> status);

// Result of keeping a transferred block in the image.
enum class ImageStore {
  NotKept,         // a block type (or bank) the image has no place for
  Kept,
  KeptNameChanged, // a bank-0 header whose controller name differs from the image's
};

// Keeps a block that was just read or written (typeByte = block type, bit 7 set for writes) in
// the image: the status block (24); parts 33-63 and headers 32 of the current bank 0-3 (status
// byte 192); the bank-8 header, which also sets the bank-8 flag. A status block that was read
// sets *clockOffset to pcSeconds minus its controller clock (byte 184).
ImageStore StoreBlockInParamImage(ParamImage& image, std::span<const std::uint8_t, kK7BlockSize> block,
                                  std::uint8_t typeByte, std::int64_t* clockOffset,
                                  std::int64_t pcSeconds);

// Answers a block read from the image. The status block is always answered (its clock words
// set to the controller's present time, pcSeconds - clockOffset) and counts as valid when its
// firmware code is known. Everything else only while live logging runs: measurement pages
// (8-15) and error pages (25, 26) as zeros, parts and headers of the current bank 0-3, the
// bank-8 header once it has been read. False when the image cannot answer.
bool ReadBlockFromParamImage(const ParamImage& image, std::span<std::uint8_t, kK7BlockSize> out,
                             std::uint8_t typeByte, bool liveLogging, std::int64_t clockOffset,
                             std::int64_t pcSeconds);

// Seconds since 1601-01-01 UTC (the controller clock offsets are kept in these units).
std::int64_t PcSecondsSince1601();

// Packed date-time: bits 0-5 minute, 6-10 hour, 11-15 day, 16-19 month (1-12), 20-31 year.
// An invalid time packs as minute 63 and hour 31 with day, month and year 0.
std::uint32_t PackDateTime(const QDateTime& local);
// The current local time packed as above.
std::uint32_t GetPackedDateTime();

