#pragma once
// The memory of one simulated controller: banks (groups) 0-3 of 32 blocks each (block 0 the
// bank's header, 1-31 its parts), the header block of bank 8, the status block, two error
// pages, eight pages of measured values, the welding-data block, and a clock.
// Blocks start with a fixed pattern, so a test can tell which block it got. Banks 8-15 and
// 32-47 hold 32 slots each: the area that firmware and data files are sent to.
//
// A controller with 16 programs (status byte 150 bit 1) also holds, for program e (0-15) and
// group g (0-3), the bank 64 + 4*e + g. Those banks look like a controller in use: each
// header marks a different handful of parts used (bit 7 of byte 96 + p, with the part's
// operation mode and kind in the low bits), and every part names its place ("E07 G2 P13" at
// the part-name offset), so a block that lands in the wrong place shows.
#include <array>
#include <cstdint>
#include <map>

namespace k7sim {

using Block = std::array<std::uint8_t, 256>;

// Status block offsets the controllers fill in.
constexpr int kStatusCurrentPart = 82;
constexpr int kStatusCurrentGroup = 115;
constexpr int kStatusHighestGroup = 118;
constexpr int kStatusDeviceType = 128;
constexpr int kStatusFlags = 150;
constexpr int kStatusFirmware = 183;  // firmware version x 100 - 500; 0 on the oldest devices
constexpr int kStatusClock = 184;     // controller clock, seconds, 32-bit little-endian
constexpr int kStatusClock2 = 188;
constexpr int kStatusBank = 192;      // current bank
constexpr int kStatusSendFlag = 193;
// Bit 0 of status byte 0 is the keylock: set while the key switch is closed (locked). It is
// the switch's position, not memory: a status-block write leaves it as it is.
constexpr int kStatusKeylock = 0;
constexpr std::uint8_t kKeylockClosedBit = 0x01;

class CK7SimDevice {
 public:
  // programs: 1, or 16 for a controller with the program banks 64-127.
  explicit CK7SimDevice(int programs = 1);

  int Programs() const { return m_programs; }
  // Bank byte of program e, group g on a 16-program controller.
  static int ProgramBank(int program, int group) { return 64 + 4 * program + group; }
  // Whether the program banks mark part p (1-31) of program e, group g used.
  static bool ProgramPartUsed(int program, int group, int part);

  // The block a request for this bank and block type reaches (type without the write bit),
  // or null when the device has no such block. Part and header blocks (32-63) use `bank`.
  Block* Find(int bank, int type);
  const Block* Find(int bank, int type) const;

  // Status block as read now: bank byte, clock and keylock filled in.
  Block StatusForRead() const;

  // The pattern a block starts with (bank 0-3 or 8, block type).
  static Block Pattern(int bank, int type);
  // Header (part 0) and parts of the program banks.
  static Block ProgramBlock(int program, int group, int part);

  Block& Status() { return m_status; }
  int CurrentBank() const { return m_status[kStatusBank]; }

  // Controller clock: seconds since 1970-01-01 minus this offset, as 32 bits.
  std::int64_t clockBehindSeconds = 3600;
  std::uint32_t ClockSeconds() const;

  // The key switch on the controller's front (a test flips it while the simulator runs).
  bool keylockClosed = false;

  // How many write requests changed memory.
  int writes = 0;

 private:
  int m_programs = 1;
  std::map<int, Block> m_banks;  // key bank * 64 + type (32-63)
  Block m_status{};
  Block m_weld{};
  std::array<Block, 2> m_errors{};
  std::array<Block, 8> m_measure{};
};

// Seconds since 1601-01-01 UTC now.
std::int64_t PcSecondsSince1601();

void PutU32(std::uint8_t* p, std::uint32_t v);
std::uint32_t GetU32(const std::uint8_t* p);

}  // namespace k7sim
