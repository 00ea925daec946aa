// Tagged 265-byte block frames of a network interface (kind 4) and the block protocol of
// devices behind the USB-serial adapter (kind 7).
//
// Tagged frame: "VORN", frame address (big-endian), 256 data bytes (writes only), the 16-bit
// sum of everything before it (low byte first) and the end byte 7. A read request is the
// first 6 bytes; its answer is the data, the sum over request and data, and 7. A write is
// answered with the sum as the interface computed it and a status byte (6 accepted,
// 0 sum wrong). Bit 15 of the frame address marks a write.
#include "core/ByteOrder.h"
#include "core/CDeadline.h"
#include "devicecomm/K7_COM.h"

#include <array>
#include <chrono>
#include <cstring>
#include <random>
#include <thread>

namespace {

constexpr int kTaggedFrameSize = 265;
constexpr int kTaggedReadAnswer = 259;
constexpr int kTaggedWriteFlag = 0x8000;
constexpr int kInfoBlockAddress = 7631;
constexpr int kProbeAddress = kInfoBlockAddress + kTaggedWriteFlag;  // 40399
constexpr std::uint8_t kTaggedEnd = 0x07;

std::uint16_t Sum16(const std::uint8_t* p, int n) {
  std::uint16_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<std::uint16_t>(s + p[i]);
  return s;
}

std::uint8_t Sum8(const std::uint8_t* p, int n) {
  std::uint8_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + p[i]);
  return s;
}

// Fills a tagged frame: 6 bytes, or 265 with data. Returns the sum of bytes 0-261 (of the
// 6 request bytes for a read).
std::uint16_t FillTaggedFrame(std::uint8_t* frame, int frameAddress, const std::uint8_t* data) {
  std::memcpy(frame, "VORN", 4);
  frame[4] = static_cast<std::uint8_t>(frameAddress >> 8);
  frame[5] = static_cast<std::uint8_t>(frameAddress);
  if (!data) return Sum16(frame, 6);
  if (data != frame + 6) std::memcpy(frame + 6, data, 256);
  const std::uint16_t sum = Sum16(frame, 262);
  frame[262] = static_cast<std::uint8_t>(sum);
  frame[263] = static_cast<std::uint8_t>(sum >> 8);
  frame[264] = kTaggedEnd;
  return sum;
}

// How far the clock of the station behind `a` runs behind the interface's: word 16 of the
// information block minus the station's word. Only stations 0-15 have a word; a plain
// address whose node and channel bits give a higher index is a raw frame, not a station,
// and gets no correction (the information block holds 64 words, nothing beyond).
std::uint32_t StationClockOffset(const std::array<std::uint8_t, 256>& info, BlockAddress a) {
  const unsigned s = 2 * BlockNode(a) + BlockChannel(a);
  if (s > 15) return 0;
  return GetU32(&info[16 * 4]) - GetU32(&info[s * 4]);
}

bool IsStationAddress(BlockAddress a) {
  return BlockNetwork(a) != 0 || BlockNode(a) != 0 || BlockChannel(a) != 0;
}

}  // namespace

int K7_COM::MapTaggedAddress(BlockAddress address, unsigned currentBank) {
  const bool write = (BlockTypeByte(address) & BlockType::kWriteBit) != 0;
  const unsigned type = BlockTypeOf(address);
  int frame = 0;
  if (!BlockStructured(address)) {
    frame = static_cast<int>((address >> 8) & 0x7FFF);
    if (frame >= 8192) return -1000 - 16;
  } else {
    const unsigned node = BlockNode(address);
    if (node > 7 || ((address >> 16) & 0x7F) > 1) return -1000 - 16;
    const int s = static_cast<int>(2 * node + BlockChannel(address));
    if (type == 0) return -1;
    if (type >= 24 && type <= 26) {
      frame = 3 * (s + 2536) + int(type);
    } else if (type >= 8 && type <= 15) {
      frame = 8 * (s + 959) + int(type);
    } else if (type >= 32 && type <= 63) {
      unsigned bank = BlockBank(address);
      if (bank == kBankKeep) bank = currentBank;
      // Each station has banks 0-3; any other bank would reach the next station's memory.
      if (bank > 3) return -1000 - 9;
      frame = 32 * (4 * s + int(bank) + 63) + int(type);
    } else {
      return -1000 - 9;
    }
  }
  return write ? frame | kTaggedWriteFlag : frame;
}

std::uint16_t K7_COM::BuildTaggedFrame(int frameAddress, const std::uint8_t* data) {
  return FillTaggedFrame(m_buf.data(), frameAddress, data);
}

bool K7_COM::ExchangeTaggedFrame(const std::uint8_t* tx, int txLength, std::uint8_t* rx,
                                 int rxLength) {
  const bool write = txLength > rxLength;
  if (write) {
    // Write frames are at least 6 ms apart.
    const std::uint32_t since = K7TickCount() - m_lastWrite;
    if (since < 6) std::this_thread::sleep_for(std::chrono::milliseconds(6 - since));
  }
  const std::uint32_t start = K7TickCount();
  bool ok = false;
  do {
    m_result = 0;
    if (!m_line) {
      SetResult(ComResult::WriteFailed);
      break;
    }
    // Bytes still waiting belong to an earlier, failed exchange.
    m_line->Purge(true, false);
    const int w = m_line->Write(tx, txLength, m_writeConstant + m_multiplier * txLength);
    if (w != txLength) {
      m_line->Purge(true, true);
      SetResult(ComResult::WriteFailed);
      continue;
    }
    const int r = m_line->Read(rx, rxLength, m_readConstant + m_multiplier * rxLength, m_readInterval);
    ok = r == rxLength;
    if (!ok) SetResult(ComResult::ReadFailed);
  } while (!ok && K7TickCount() - start < 100);
  m_lastActivity = K7TickCount();
  if (write) m_lastWrite = m_lastActivity;
  return ok;
}

bool K7_COM::ReadTaggedBlock(int frameAddress) {
  std::uint8_t tx[6];
  const std::uint16_t requestSum = FillTaggedFrame(tx, frameAddress, nullptr);
  if (!ExchangeTaggedFrame(tx, 6, m_buf.data(), kTaggedReadAnswer)) return false;
  const std::uint16_t sum = static_cast<std::uint16_t>(requestSum + Sum16(m_buf.data(), 256));
  if (m_buf[256] != (sum & 0xFF) || m_buf[257] != (sum >> 8)) {
    SetResult(ComResult::BadChecksum);
    return false;
  }
  if (m_buf[258] != kTaggedEnd) {
    SetResult(ComResult::InvalidReturn);
    return false;
  }
  return true;
}

bool K7_COM::TaggedSelfTest() {
  if (!m_line) return false;
  m_line->Purge(true, true);
  std::minstd_rand random(K7TickCount());
  std::uint8_t tx[kTaggedFrameSize];
  std::memset(tx, 0xFF, sizeof tx);
  for (int i = 6; i < 262; ++i) tx[i] = static_cast<std::uint8_t>(random());
  const std::uint16_t sum = FillTaggedFrame(tx, kProbeAddress, tx + 6);
  // A certainly wrong sum: the interface must refuse the frame and write nothing.
  tx[262] ^= 0xFF;
  tx[263] ^= 0xFF;
  std::uint8_t rx[3];
  if (!ExchangeTaggedFrame(tx, kTaggedFrameSize, rx, 3)) return false;
  if (rx[0] != (sum & 0xFF) || rx[1] != (sum >> 8) || rx[2] != 0) {
    SetResult(ComResult::NoBooster);
    return false;
  }
  if (!ReadTaggedBlock(kInfoBlockAddress)) return false;
  std::memcpy(m_networkInfo.data(), m_buf.data(), 256);
  m_result = 0;
  return true;
}

bool K7_COM::TaggedRead(BlockAddress address, std::uint8_t* out) {
  if (BlockBank(address) != kBankKeep)
    m_image.SetStatusByte(StatusField::kCurrentBank, static_cast<std::uint8_t>(BlockBank(address)));
  const unsigned bank = m_image.StatusByte(StatusField::kCurrentBank);
  const int frame = MapTaggedAddress(address, bank);
  if (frame == -1) {
    if (out) std::memset(out, 0, 256);
    m_result = 0;
    return true;
  }
  if (frame < -1) {
    SetResult(-1000 - frame);
    return false;
  }
  if (!ReadTaggedBlock(frame)) return false;
  const std::uint8_t type = static_cast<std::uint8_t>(BlockTypeOf(address));
  if (type == BlockType::kStatus) {
    // A station has no status block of its own: complete the interface's copy.
    std::uint8_t* b = m_buf.data();
    if (b[StatusField::kHighestGroup] == 0 || b[StatusField::kHighestGroup] > 3) {
      PutU32(b + StatusField::kClock, 0);
      PutU32(b + StatusField::kClock2, 0);
    }
    b[StatusField::kCurrentPart] = 0;
    b[StatusField::kCurrentGroup] = 0;
    b[StatusField::kHighestGroup] = 3;
    b[StatusField::kFirmwareCode] = 255;
    b[StatusField::kDeviceTypeCode] = 0x41;
    b[StatusField::kSendStatusWrite] = 0;
    b[StatusField::kCurrentBank] = static_cast<std::uint8_t>(bank);
    const std::uint32_t d = StationClockOffset(m_networkInfo, address);
    PutU32(b + StatusField::kClock, GetU32(b + StatusField::kClock) + d);
    PutU32(b + StatusField::kClock2, GetU32(b + StatusField::kClock2) + d);
  }
  if (out) std::memcpy(out, m_buf.data(), 256);
  StoreBlockInImage(m_buf.data(), type);
  m_result = 0;
  return true;
}

bool K7_COM::TaggedWrite(BlockAddress address, std::uint8_t* data) {
  if (BlockBank(address) != kBankKeep)
    m_image.SetStatusByte(StatusField::kCurrentBank, static_cast<std::uint8_t>(BlockBank(address)));
  const int frame = MapTaggedAddress(address, m_image.StatusByte(StatusField::kCurrentBank));
  if (frame == -1) {
    m_result = 0;
    return true;
  }
  if (frame < -1) {
    SetResult(-1000 - frame);
    return false;
  }
  if (BlockTypeOf(address) == BlockType::kStatus) {
    // Not sent: the interface keeps no status block. Only the bank and the caller's clock
    // words (back to the station's own clock) change.
    m_image.SetStatusByte(StatusField::kCurrentBank, data[StatusField::kCurrentBank]);
    if (data[StatusField::kFirmwareCode] != 0) {
      const std::uint32_t d = StationClockOffset(m_networkInfo, address);
      PutU32(data + StatusField::kClock, GetU32(data + StatusField::kClock) - d);
      PutU32(data + StatusField::kClock2, GetU32(data + StatusField::kClock2) - d);
    }
    m_result = 0;
    return true;
  }
  std::uint8_t tx[kTaggedFrameSize];
  const std::uint16_t sum = FillTaggedFrame(tx, frame, data);
  std::uint8_t rx[3];
  if (!ExchangeTaggedFrame(tx, kTaggedFrameSize, rx, 3)) return false;
  if (rx[0] != (sum & 0xFF) || rx[1] != (sum >> 8)) {
    SetResult(ComResult::BadChecksum);
    return false;
  }
  if (rx[2] != 6) {
    SetResult(ComResult::InvalidReturn);
    return false;
  }
  StoreBlockInImage(data, static_cast<std::uint8_t>(BlockTypeByte(address)));
  m_result = 0;
  return true;
}

// ---- kind 7 ------------------------------------------------------------------------------

bool K7_COM::AdapterRead(BlockAddress address, std::uint32_t deadlineMs, std::uint8_t* out) {
  CDeadline deadline(deadlineMs);
  // The adapter reaches the attached device only; a station address would get its data.
  if (IsStationAddress(address)) {
    SetResult(ComResult::NotSupported);
    return false;
  }
  const std::uint8_t type = static_cast<std::uint8_t>(BlockTypeOf(address));
  m_result = 0;
  m_fill = 0;
  m_buf[0] = m_buf[1] = m_buf[2] = 0;
  m_buf[3] = type;
  if (!WriteExact(4)) return false;
  if (!ReadExact(1, deadline.Remaining())) return false;
  if (m_buf[0] != 6) {
    SetResult(ComResult::InvalidReturn);
    return false;
  }
  if (!ReadExact(257, deadline.Remaining())) return false;
  if (Sum8(m_buf.data(), 256) != m_buf[256]) {
    SetResult(ComResult::BadChecksum);
    return false;
  }
  int deviceType = m_deviceType;
  if (type == BlockType::kStatus) {
    std::uint8_t* b = m_buf.data();
    deviceType = b[StatusField::kFirmwareCode] > 129 ? b[StatusField::kDeviceTypeCode] : 54;
    if (deviceType != 49 && deviceType != 56 && b[StatusField::kHighestGroup] == 0)
      b[StatusField::kCurrentBank] = 0;
    if (deviceType != 57 && deviceType != 121 && deviceType != 66)
      b[StatusField::kFeatureFlags] &= static_cast<std::uint8_t>(~2u);
  }
  m_settlePending = false;
  m_lastTransfer = K7TickCount();
  if (out) std::memcpy(out, m_buf.data(), 256);
  StoreBlockInImage(m_buf.data(), type);
  m_deviceType = deviceType;  // the adapter's own rule wins over the image's
  m_result = 0;
  return true;
}

bool K7_COM::AdapterWrite(BlockAddress address, std::uint32_t deadlineMs, const std::uint8_t* data) {
  CDeadline deadline(deadlineMs);
  if (IsStationAddress(address)) {
    SetResult(ComResult::NotSupported);
    return false;
  }
  const std::uint8_t type = static_cast<std::uint8_t>(BlockTypeOf(address));
  if (type == BlockType::kStatus) {
    if (m_deviceType == 52 && data[StatusField::kCurrentBank] != 0) {
      SetResult(ComResult::NotSupported);
      return false;
    }
    m_image.SetStatusByte(StatusField::kCurrentBank, data[StatusField::kCurrentBank]);
  }
  m_result = 0;
  m_fill = 0;
  m_buf[0] = m_buf[1] = m_buf[2] = 0;
  m_buf[3] = static_cast<std::uint8_t>(type | BlockType::kWriteBit);
  if (!WriteExact(4)) return false;
  if (!ReadExact(1, deadline.Remaining())) return false;
  if (m_buf[0] != 6) {
    SetResult(ComResult::InvalidReturn);
    return false;
  }
  std::memcpy(m_buf.data(), data, 256);
  m_buf[256] = Sum8(data, 256);
  m_fill = 0;
  if (!WriteExact(257)) return false;
  std::uint8_t ack = 0;
  if (m_line->Read(&ack, 1, 350, 0) != 1) {
    SetResult(ComResult::TimeOut);
    return false;
  }
  m_lastActivity = K7TickCount();
  if (ack != 6) {
    SetResult(ComResult::BadChecksum);
    return false;
  }
  m_settlePending = false;
  m_lastWrite = m_lastTransfer = m_lastActivity;
  StoreBlockInImage(data, static_cast<std::uint8_t>(type | BlockType::kWriteBit));
  m_result = 0;
  return true;
}
