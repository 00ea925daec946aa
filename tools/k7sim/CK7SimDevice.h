#pragma once
// The memory of one simulated controller: banks (groups) 0-3 of 32 blocks each (block 0 the
// bank's header, 1-31 its parts), the header block of bank 8, the status block, two error
// pages, eight pages of measured values, the welding-data block, and a clock. Banks 8-15 and
// 32-47 hold 32 slots each: the area that firmware and data files are sent to.
//
// By default the memory is that of a controller in use (CK7SimMemory.cpp): named groups and
// parts of several processes with every value inside its range, material and gas names,
// controller name and texts, version texts, a few alarms and seams. With `pattern` every
// block starts with a fixed byte pattern instead, so a stress test can tell which block it
// got.
//
// A controller with 16 programs (status byte 150 bit 1) also holds, for program e (0-15) and
// group g (0-3), the bank 64 + 4*e + g. Each header marks a different handful of parts used
// (bit 7 of byte 96 + p, with the part's operation mode and kind in the low bits), and every
// part names its place (the pattern: "E07 G2 P13" at the part-name offset; the believable
// memory: "... E07 2-13"), so a block that lands in the wrong place shows.
#include <QByteArray>
#include <QString>

#include <array>
#include <cstdint>
#include <map>
#include <vector>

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

// One block of the memory as a test sees it: bank byte, block type, 256 bytes.
struct CK7SimBlock {
  int bank;
  int type;
  Block data;
};

// A run of changed bytes in one block between two memory images (Memory()).
struct CK7SimChange {
  std::uint8_t bank;
  std::uint8_t type;
  int offset;
  int length;
};

class CK7SimDevice {
 public:
  // programs: 1, or 16 for a controller with the program banks 64-127. pattern: the byte
  // pattern instead of a controller in use.
  explicit CK7SimDevice(int programs = 1, bool pattern = false);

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
  // Header (part 0) and parts of the program banks (pattern memory).
  static Block ProgramBlock(int program, int group, int part);
  // A part of a controller in use: named, with every value inside its range for its kind.
  static Block BelievablePart(int program, int group, int part, bool sixteenPrograms);

  // The whole memory, every block in a fixed order (status, welding data, error pages,
  // measured values, then the banks by bank and type), each as bank byte, type byte and its
  // 256 bytes; the status block as stored (no clock, no key switch) without the current bank
  // (byte 192, which every read of a bank moves). Tests take it before
  // and after and compare with DiffMemory.
  std::vector<CK7SimBlock> Snapshot() const;
  QByteArray Memory() const;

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
  void BuildBelievable();
  static Block BelievableHeader(int program, int group, const bool used[32], const Block* parts);

  int m_programs = 1;
  std::map<int, Block> m_banks;  // key bank * 64 + type (32-63)
  Block m_status{};
  Block m_weld{};
  std::array<Block, 2> m_errors{};
  std::array<Block, 8> m_measure{};
};

// The runs of bytes that differ between two Memory() images, block by block.
std::vector<CK7SimChange> DiffMemory(const QByteArray& before, const QByteArray& after);
int ChangedBytes(const std::vector<CK7SimChange>& changes);
// "bank 0 type 33 bytes 40-41; ..." or "no change".
QString DescribeChanges(const std::vector<CK7SimChange>& changes);

// Seconds since 1601-01-01 UTC now.
std::int64_t PcSecondsSince1601();

void PutU32(std::uint8_t* p, std::uint32_t v);
std::uint32_t GetU32(const std::uint8_t* p);

}  // namespace k7sim
