/*
 * Builds the memory of a simulated controller and finds blocks in it. The constructor either hands
 * over to BuildBelievable or fills the blocks from Pattern and ProgramBlock. Header and part
 * blocks sit in one map under bank * 64 + type, the other blocks in members of their own, and Find
 * turns a bank and type into a pointer to the stored block. StatusForRead merges clock and key
 * switch into a copy of the status block.
 */
#include "k7sim/CK7SimDevice.h"

#include <chrono>
#include <cstdio>
#include <cstring>

namespace k7sim {

std::int64_t PcSecondsSince1601() {
  // 11644473600 s lie between 1601-01-01 and 1970-01-01.
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  return std::chrono::duration_cast<std::chrono::seconds>(now).count() + 11644473600LL;
}

void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::uint32_t GetU32(const std::uint8_t* p) {
  // Each byte is widened before its shift, so a p[3] of 0x80 or more cannot run into the sign bit
  // of an int.
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

Block CK7SimDevice::Pattern(int bank, int type) {
  Block b;
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(bank * 37 + type * 11 + i);
  return b;
}

bool CK7SimDevice::ProgramPartUsed(int program, int group, int part) {
  if (part < 1 || part > 31) return false;
  // Between one and eight parts from the front of each group, and the last slot in every
  // fifth program; program 15 is not in use and has no part at all.
  if (program == 15) return false;
  // Program 5, group 1: (25 + 3) % 8 = 4, so parts 1 to 5 are used, and part 31 too because 5 % 5
  // is 0.
  return part <= 1 + (program * 5 + group * 3) % 8 || (part == 31 && program % 5 == 0);
}

Block CK7SimDevice::ProgramBlock(int program, int group, int part) {
  const int bank = ProgramBank(program, group);
  Block b = Pattern(bank, 32 + part);
  if (part == 0) {
    b[1] = 31;                      // highest slot
    b[3] = 1;                       // never 0
    b[4] = b[5] = b[6] = 0;         // network address stored in the controller
    b[21] = '9', b[22] = 'A', b[23] = 'r';
    // The header's usage bytes come from the part blocks themselves, so the two agree. The
    // recursion is one level deep, as p starts at 1. Program 0, group 0, part 1 has kind 1 and
    // mode 1, which gives 0x91.
    for (int p = 1; p < 32; ++p) {
      const Block part = ProgramBlock(program, group, p);
      b[96 + p] = ProgramPartUsed(program, group, p)
                      ? static_cast<std::uint8_t>(0x80 | (part[15] & 7) << 4 | (part[14] & 15))
                      : 0;
    }
    return b;
  }
  b[14] = static_cast<std::uint8_t>((program + part) % 16);  // part kind
  b[15] = static_cast<std::uint8_t>((group + part) % 4);     // operation mode
  char name[24] = {};
  std::snprintf(name, sizeof name, "E%02d G%d P%02d", program, group, part);
  std::memcpy(&b[176], name, sizeof name);
  return b;
}

CK7SimDevice::CK7SimDevice(int programs, bool pattern) : m_programs(programs == 16 ? 16 : 1) {
  if (!pattern) {
    BuildBelievable();
    return;
  }
  for (int bank : {0, 1, 2, 3, 8}) {
    for (int type = 32; type < 64; ++type) {
      if (bank == 8 && type != 32) continue;
      m_banks[bank * 64 + type] = Pattern(bank, type);
    }
  }
  // The firmware and data-file area: slots of banks 8-15 (the data file, and the header of
  // bank 8 as control block) and of banks 32-47 (the main firmware image).
  for (int bank = 8; bank < 48; ++bank) {
    if (bank >= 16 && bank < 32) continue;
    for (int type = 32; type < 64; ++type)
      if (!m_banks.count(bank * 64 + type)) m_banks[bank * 64 + type] = Pattern(bank, type);
  }
  if (m_programs == 16) {
    for (int e = 0; e < 16; ++e)
      for (int g = 0; g < 4; ++g)
        for (int p = 0; p < 32; ++p) m_banks[ProgramBank(e, g) * 64 + 32 + p] = ProgramBlock(e, g, p);
  }
  m_status = Pattern(0, 24);
  m_status[kStatusCurrentPart] = 1;
  m_status[kStatusCurrentGroup] = 0;
  m_status[kStatusHighestGroup] = 3;
  m_status[kStatusDeviceType] = 0;
  // Must follow the pattern fill, which leaves 158 here (24 * 11 + 150, modulo 256); its bit 1
  // would announce 16 programs on a one-program device.
  m_status[kStatusFlags] = m_programs == 16 ? 2 : 0;
  m_status[kStatusFirmware] = 124;
  m_status[kStatusBank] = 0;
  m_status[kStatusSendFlag] = 0;
  m_weld = Pattern(0, 0);
  m_errors[0] = Pattern(0, 25);
  m_errors[1] = Pattern(0, 26);
  for (int i = 0; i < 8; ++i) m_measure[i] = Pattern(0, 8 + i);
}

const Block* CK7SimDevice::Find(int bank, int type) const {
  return const_cast<CK7SimDevice*>(this)->Find(bank, type);
}

Block* CK7SimDevice::Find(int bank, int type) {
  // Drops the write bit, so 0xA1 and 0x21 both reach type 33.
  type &= 0x7F;
  if (type == 0) return &m_weld;
  if (type >= 8 && type <= 15) return &m_measure[type - 8];
  if (type == 24) return &m_status;
  if (type == 25 || type == 26) return &m_errors[type - 25];
  if (type >= 32 && type < 64) {
    auto it = m_banks.find(bank * 64 + type);
    return it == m_banks.end() ? nullptr : &it->second;
  }
  return nullptr;
}

std::uint32_t CK7SimDevice::ClockSeconds() const {
  // The 1601 offset cancels the one PcSecondsSince1601 added, leaving seconds since 1970; the
  // default of 3600 puts the controller an hour behind the PC.
  return static_cast<std::uint32_t>(PcSecondsSince1601() - 11644473600LL - clockBehindSeconds);
}

Block CK7SimDevice::StatusForRead() const {
  Block b = m_status;
  PutU32(&b[kStatusClock], ClockSeconds());
  PutU32(&b[kStatusClock2], ClockSeconds());
  // Replaces bit 0 alone; the other seven bits keep their stored values.
  b[kStatusKeylock] = static_cast<std::uint8_t>((b[kStatusKeylock] & ~kKeylockClosedBit) |
                                                (keylockClosed ? kKeylockClosedBit : 0));
  return b;
}

}  // namespace k7sim
