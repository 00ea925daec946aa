#pragma once
// BlockAddress: the 64-bit address of one 256-byte controller block, as every block
// operation of K7_COM takes it (with the time-out's high byte as a separate argument).
//   bits  0-7   network number (0 the device on the port; 2 the Ferlo data device)
//   bits  8-15  node (station) number
//   bit   16    channel (0 or 1)
//   bit   23    structured-address flag (tagged frames of a network interface)
//   bits 24-31  bank: 0-3 parameter banks, 8 the extra bank, 0xFF keep the current bank
//   bits 32-38  block type
//   bit   39    write (set by K7_COM::WriteK7Block itself)
//   bits 40-63  time-out in ms, bits 0-23 (bits 24-31 travel separately)
#include <cstdint>

using BlockAddress = std::uint64_t;

namespace BlockType {
constexpr int kWeldingData = 0;
constexpr int kMeasureFirst = 8;   // 8-15: measured-value pages 0-7
constexpr int kStatus = 24;
constexpr int kErrorPage0 = 25;
constexpr int kErrorPage1 = 26;
constexpr int kHeader = 32;        // header block of the current bank
constexpr int kPartFirst = 33;     // 33-63: parts 1-31 of the current bank
constexpr int kDeviceState = 64;   // state of a K7 Booster
constexpr int kWriteBit = 0x80;
}  // namespace BlockType

constexpr std::uint32_t kBlockStructuredFlag = 1u << 23;
constexpr std::uint8_t kBankKeep = 0xFF;

constexpr BlockAddress MakeBlockAddress(unsigned network, unsigned node, unsigned channel,
                                        unsigned bank, unsigned type, std::uint32_t timeoutMs,
                                        bool structured = false) {
  return BlockAddress(network & 0xFF) | BlockAddress(node & 0xFF) << 8 |
         BlockAddress(channel & 1) << 16 | BlockAddress(structured ? 1 : 0) << 23 |
         BlockAddress(bank & 0xFF) << 24 | BlockAddress(type & 0xFF) << 32 |
         BlockAddress(timeoutMs & 0xFFFFFF) << 40;
}

constexpr unsigned BlockNetwork(BlockAddress a) { return unsigned(a & 0xFF); }
constexpr unsigned BlockNode(BlockAddress a) { return unsigned(a >> 8) & 0xFF; }
constexpr unsigned BlockChannel(BlockAddress a) { return unsigned(a >> 16) & 1; }
constexpr bool BlockStructured(BlockAddress a) { return (a >> 23) & 1; }
constexpr unsigned BlockBank(BlockAddress a) { return unsigned(a >> 24) & 0xFF; }
// Block type with the write bit.
constexpr unsigned BlockTypeByte(BlockAddress a) { return unsigned(a >> 32) & 0xFF; }
constexpr unsigned BlockTypeOf(BlockAddress a) { return unsigned(a >> 32) & 0x7F; }
// Full time-out: bits 40-63 of the address plus the separate high byte as bits 24-31.
constexpr std::uint32_t BlockTimeout(BlockAddress a, std::uint8_t timeoutHigh) {
  return std::uint32_t(a >> 40) | std::uint32_t(timeoutHigh) << 24;
}
