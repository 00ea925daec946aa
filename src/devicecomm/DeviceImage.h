#pragma once
// The image of a whole controller: up to 16 programs, each laid out like the four parameter
// banks of a ParamImage, then the status block and the bank-8 header. Byte-exact: it is the
// payload of whole-controller transfers and of backup archives.
//
// Layout (524804 bytes, little-endian):
//   32768*e + 8192*g + 256*p  block p of group g of program e (e 0-15, g 0-3, p 0-31);
//                             program 0 is laid out like the first 32768 bytes of a ParamImage
//   524288                    status block (block type 24)
//   524544                    u32 flag, 1 when the bank-8 header is present
//   524548                    header block of bank 8
#include "devicecomm/ParamImage.h"

#include <QString>

#include <cstdint>
#include <span>

struct DeviceImage {
  static constexpr std::size_t kSize = 524804;
  static constexpr std::size_t kPrograms = 16;
  static constexpr std::size_t kProgramSize = 32768;
  static constexpr std::size_t kStatusOffset = 524288;
  static constexpr std::size_t kBank8FlagOffset = 524544;
  static constexpr std::size_t kBank8HeaderOffset = 524548;
  // Status byte 150: bit 1 set = the controller has 16 programs and the whole image counts;
  // clear = only program 0 does.
  static constexpr std::size_t kFeatureFlagsOffset = kStatusOffset + StatusField::kFeatureFlags;
  static constexpr std::uint8_t kSixteenProgramsBit = 0x02;

  static constexpr std::size_t BlockOffset(unsigned program, unsigned group, unsigned part) {
    return program * kProgramSize + group * ParamImage::kBankSize + part * kK7BlockSize;
  }
};

// Backup archive entries: "1" holds the whole DeviceImage of a 16-program controller; "0" holds
// program 0 (32768 bytes) followed by the status block (256 bytes) of a one-program controller.
constexpr std::size_t kBackupEntry0Size = DeviceImage::kProgramSize + kK7BlockSize;  // 33024

// Message ids returned by SaveDeviceImageZip (texts in the string table).
constexpr std::uint32_t kMsgBackupInternalError = 63057;  // "Backup failed:\nInternal Error"
constexpr std::uint32_t kMsgBackupFileWriteError = 63058; // "Backup failed:\nFile write error"

// Writes image (DeviceImage::kSize bytes) as a backup archive at path: one entry, encrypted
// with the backup password and deflated at level 9, written to "<path>.tmp" and renamed, so a
// failed backup leaves the previous file whole. Returns 0, kMsgBackupInternalError when image
// is null or too short (no file is created), or kMsgBackupFileWriteError.
std::uint32_t SaveDeviceImageZip(QString path, std::span<const std::uint8_t> image);
