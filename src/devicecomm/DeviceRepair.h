#pragma once
// Brings the four group headers of one program of an older controller into the form current
// firmware writes: the gas table and its "9Ar" marker, the controller's address, the
// identification bytes and the range bytes. Runs on copies as well as on held images.
#include "devicecomm/ParamImage.h"

#include <array>
#include <cstdint>
#include <span>

// The 80-byte gas table current controllers keep at bytes 8-87 of the group-0 header: the
// eight gas codes, then nine 8-character names, blank padded ("99.999Ar" first, so the
// header's bytes 21-23 read "9Ar" when the table is present).
constexpr std::size_t kDefaultGasTableSize = 80;
std::array<std::uint8_t, kDefaultGasTableSize> DefaultGasTable();

// Bits of the result of RepairDeviceBlocks.
enum DeviceRepairBit : int {
  kRepairGasTable = 0x01,      // gas table written into header 0, marker into headers 1-3
  kRepairHeader1Cleared = 0x04,// header 1 held a copy of the gas codes: its texts cleared
  kRepairHeader1Marker = 0x08, // header 1 got its marker (its bytes 21-32 moved to 163-174)
  kRepairReserved = 0x10,      // header 0 bytes 88-95 cleared (firmware below 1.3.0.0)
  kRepairRange = 0x20,         // a byte 1 outside 1-31 set to 1
};

using K7HeaderSpan = std::span<std::uint8_t, kK7BlockSize>;

// Repairs the headers of groups 0-3 of one program in place. `network`, `distributor` and
// `channel` are the controller's address, stored in header 0 bytes 4-6 (all zero when the
// network byte is 0). Answers the repair bits, or -1 (nothing changed) when the firmware
// version cannot be worked out from headers 0 and 1 (one of them blank). Header 1's version
// texts at 236-255 are written as the firmware detection leaves them.
int RepairDeviceBlocks(K7HeaderSpan h0, K7HeaderSpan h1, K7HeaderSpan h2, K7HeaderSpan h3,
                       std::uint8_t network, std::uint8_t distributor, std::uint8_t channel);
