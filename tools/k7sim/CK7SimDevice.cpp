#include "k7sim/CK7SimDevice.h"

#include <chrono>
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
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 |
         std::uint32_t(p[3]) << 24;
}

Block CK7SimDevice::Pattern(int bank, int type) {
  Block b;
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(bank * 37 + type * 11 + i);
  return b;
}

CK7SimDevice::CK7SimDevice() {
  for (int bank : {0, 1, 2, 3, 8}) {
    for (int type = 32; type < 64; ++type) {
      if (bank == 8 && type != 32) continue;
      m_banks[bank * 64 + type] = Pattern(bank, type);
    }
  }
  m_status = Pattern(0, 24);
  m_status[kStatusCurrentPart] = 1;
  m_status[kStatusCurrentGroup] = 0;
  m_status[kStatusHighestGroup] = 3;
  m_status[kStatusDeviceType] = 0;
  m_status[kStatusFlags] = 0;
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
  return static_cast<std::uint32_t>(PcSecondsSince1601() - 11644473600LL - clockBehindSeconds);
}

Block CK7SimDevice::StatusForRead() const {
  Block b = m_status;
  PutU32(&b[kStatusClock], ClockSeconds());
  PutU32(&b[kStatusClock2], ClockSeconds());
  return b;
}

}  // namespace k7sim
