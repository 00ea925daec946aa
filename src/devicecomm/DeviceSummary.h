#pragma once
// The device summary: the 2580-byte record that stands for a whole controller in the device
// tree and in backup listings, derived from its DeviceImage. Little-endian throughout.
//
//   0     u32   undo buffer of a tree item (0 here)
//   4     256   device-data block (what the part editor shows as kind 248):
//                 4 identification, 5-9 identification (7 network, 8 station, 9 line),
//                 10 identification, 11 u32, 15 u32 packed date of the last change,
//                 19 controller name (30 Windows-1252 bytes, blank padded),
//                 49 79 109 139 169 199 six 30-byte texts (199: user of the last change),
//                 229 network extension bytes (6), 237 u16 version 1, 239 u16 version 2,
//                 241 u16 firmware code, 243 MAC (6), 249 IPv4 (4), 253 u16 port,
//                 255 u32 device type code
//   259   1     identification byte
//   260   256   per program four u32 masks of adjusted parts, one per group
//   516   1984  per program and group 31 presence bytes (bit 7: the part is in use)
//   2500  80    four 20-byte fields
#include "devicecomm/DeviceImage.h"

#include <cstdint>
#include <span>

struct DeviceSummary {
  static constexpr std::size_t kSize = 2580;
  static constexpr std::size_t kDeviceDataOffset = 4;
  static constexpr std::size_t kNameOffset = 19;
  static constexpr std::size_t kNameSize = 30;
  static constexpr std::size_t kTextOffsets[6] = {49, 79, 109, 139, 169, 199};
  static constexpr std::size_t kTextSize = 30;
  static constexpr std::size_t kVersion1Offset = 237;
  static constexpr std::size_t kVersion2Offset = 239;
  static constexpr std::size_t kFirmwareCodeOffset = 241;
  static constexpr std::size_t kDeviceTypeOffset = 255;
  static constexpr std::size_t kPresenceOffset = 516;
  static constexpr std::uint8_t kPartInUse = 0x80;

  // Presence byte of part 1-31 of group 0-3 of program 0-15.
  static constexpr std::size_t PresenceOffset(unsigned program, unsigned group, unsigned part) {
    return kPresenceOffset + 31 * (4 * program + group) + (part - 1);
  }
};

// Header records of a whole image as HeaderRecordsToSummary takes them: per program the
// headers of groups 0-3, 256 bytes each.
constexpr std::size_t kSummaryHeaderBytes = DeviceImage::kPrograms * 4 * kK7BlockSize;  // 16384

// Fills `summary` (DeviceSummary::kSize bytes) from `image` (DeviceImage::kSize bytes): the
// firmware code (status byte 183 + 500; 999 for 255; 0 for 0) and device type (52, 53, 54, 65
// or status byte 128 from firmware byte 130 on), the headers of every program and group
// (repaired on a copy; the image is not changed) and the bank-8 extension bytes.
void MakeDeviceSummary(std::span<std::uint8_t, DeviceSummary::kSize> summary,
                       std::span<const std::uint8_t, DeviceImage::kSize> image);

// The header step of MakeDeviceSummary: repairs `headers` (kSummaryHeaderBytes, in place)
// program by program and carries their fields into `summary`.
void HeaderRecordsToSummary(std::span<std::uint8_t, DeviceSummary::kSize> summary,
                            std::span<std::uint8_t, kSummaryHeaderBytes> headers,
                            std::uint16_t firmwareCode, std::uint32_t deviceType);
