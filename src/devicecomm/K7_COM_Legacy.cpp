// Legacy byte handshake of the K7 AMP (kinds 1, 2) and the K7 Booster (kind 3).
// The PC wakes the device with a DTR pulse and asks for every byte it reads with another
// pulse; it sends each byte only while the device holds CTS up, and the device drops CTS
// when it has the byte. Blocks travel as 256 data bytes and their 8-bit sum.
#include "core/CDeadline.h"
#include "devicecomm/K7_COM.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

void SleepUntilElapsed(std::uint32_t since, std::uint32_t ms) {
  const std::uint32_t elapsed = K7TickCount() - since;
  if (elapsed < ms) std::this_thread::sleep_for(std::chrono::milliseconds(ms - elapsed));
}

std::uint8_t Sum8(const std::uint8_t* p, int n) {
  std::uint8_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<std::uint8_t>(s + p[i]);
  return s;
}

// What a refusal of a legacy command becomes when it stays.
int RefusalResult(int answer, int kind) {
  switch (answer) {
    case 21: return 9;
    case 22: return 10;
    case 23: return kind == kProtoBooster ? 15 : 8;
    case 24: return 16;
    case 25:
    case 26:
    case 27: return 1;
    case 28:
    case 29: return 10;
    case 30: return 6;
    case 31: return 10;
    case 32: return 21;
    default: return 10;
  }
}

bool IsRetried(int answer) { return answer == 21 || answer == 22 || (answer >= 25 && answer <= 30); }

constexpr int kMaxTries = 6;           // the first try and five repetitions
constexpr std::uint32_t kType52RetryMs = 3000;  // slow re-tries of the oldest devices after a write

}  // namespace

void K7_COM::PauseBeforeCommand() {
  std::uint32_t quiet = 0;
  if (m_longPausePending) {
    quiet = 255;
    m_longPausePending = false;
  }
  if (m_settlePending) {
    // Kind 1 with firmware code 120 or more needs no settle time.
    const bool quick = m_kind == kProtoK7AmpFast && m_image.StatusByte(StatusField::kFirmwareCode) >= 120;
    if (!quick) quiet = 255;
  } else {
    quiet = std::max<std::uint32_t>(quiet, 5);
  }
  m_lastCommandPauseMs = std::max(m_lastCommandPauseMs, quiet);
  if (quiet) SleepUntilElapsed(m_lastActivity, quiet);
  // Cleared again by a completed transfer: a failed one makes the next command settle.
  m_settlePending = true;
}

bool K7_COM::ReadHandshakeByte(int readConstantMs) {
  if (readConstantMs != m_readConstant) ApplyReadTimeouts(0, readConstantMs);
  m_lastActivity = K7TickCount();
  int r = 0;
  if (m_line->BytesAvailable() > 0) {
    r = m_line->Read(m_buf.data() + m_fill, 1, readConstantMs, 0);
  } else {
    m_line->SetDtr(true);
    r = m_line->Read(m_buf.data() + m_fill, 1, readConstantMs, 0);
    m_line->SetDtr(false);
  }
  if (r == 1) {
    m_lastActivity = K7TickCount();
    ++m_fill;
    m_result = 0;
    return true;
  }
  SetResult(ComResult::TimeOut);
  return false;
}

bool K7_COM::SendByteHandshake() {
  m_lastActivity = K7TickCount();
  if (!WaitForCts(31, true)) return false;
  const int w = m_line->Write(m_buf.data() + m_fill, 1, m_writeConstant + m_multiplier);
  // The device drops CTS once it has the byte; give it 2 ms, else 1 ms more.
  if (!m_line->WaitForModemLine(false, false, 2)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  m_lastActivity = K7TickCount();
  if (w != 1) {
    SetResult(ComResult::TimeOut);
    return false;
  }
  ++m_fill;
  m_result = 0;
  return true;
}

bool K7_COM::SendLegacyCommand(std::uint32_t address, std::uint32_t typeAndTimeout) {
  if (m_kind > kProtoBooster || !m_line) {
    SetResult(m_line ? ComResult::NotSupported : ComResult::NotInitialized);
    return false;
  }
  if (K7TickCount() - m_lastActivity > 32) m_extraAck = false;
  const unsigned network = address & 0xFF;
  int tries = 0;
  auto slowRetry = [this] {
    return m_deviceType == 52 && K7TickCount() - m_lastWrite < kType52RetryMs;
  };
  for (;;) {
    m_buf.fill(0);
    m_fill = 0;
    m_lastCommandPauseMs = 0;
    PauseBeforeCommand();
    m_line->Purge(true, false);
    m_hint = 0;
    m_lastActivity = K7TickCount();
    m_line->SetDtr(false);

    bool wake = true;
    bool wokeUp = false;
    if (!m_extraAck && m_line->WaitForModemLine(false, true, 31)) {
      // CTS already up: the device is awake and waits for a command.
      if (m_detecting && m_kind == kProtoBooster) {
        m_result = m_hint = 15;
        return false;
      }
      if (m_kind == kProtoK7AmpFast) {
        PauseBeforeCommand();
        m_line->Purge(true, false);
        m_line->SetDtr(false);
      } else {
        wake = false;
      }
    }
    if (wake) {
      wokeUp = true;
      m_fill = 0;
      const bool first = ReadHandshakeByte(m_kind == kProtoBooster ? 60 : 310);
      if (!first && slowRetry()) continue;
      if (first) {
        if (m_extraAck && m_buf[0] == 10) {
          // The acknowledge of this wake-up came already after the last write.
          m_buf[0] = 6;
          m_buf[1] = 10;
          m_fill = 2;
        } else {
          ReadHandshakeByte(61);
        }
      }
      m_extraAck = false;
      if (m_fill < 2 || m_buf[0] != 6) {
        SetResult(m_fill >= 1 && m_buf[0] == 31 ? 12 : m_kind == kProtoBooster ? 15 : 8);
        return false;
      }
      const std::uint8_t second = m_buf[1];
      if (m_kind == kProtoBooster) {
        if (second != 'n') {
          SetResult(ComResult::NoBooster);
          if (second == 10) m_hint = 15;
          return false;
        }
      } else if (second != 10) {
        SetResult(ComResult::NoK7Amp);
        if (second == 'n') m_hint = 8;
        return false;
      }
    }

    m_fill = 0;
    m_buf[0] = static_cast<std::uint8_t>(address);
    m_buf[1] = static_cast<std::uint8_t>(address >> 8);
    m_buf[2] = static_cast<std::uint8_t>(address >> 16);
    m_buf[3] = static_cast<std::uint8_t>(typeAndTimeout);
    int failed = 0;
    for (int i = 0; i < 4; ++i) {
      m_fill = i;
      if (!SendByteHandshake()) failed = m_result;
    }
    if (failed) {
      SetResult(failed);
      return false;
    }

    m_fill = 0;
    if (!ReadAnswerByte()) {
      if (slowRetry()) continue;
      return false;
    }
    const int answer = m_buf[0];
    if (answer == 6) {
      m_fill = 0;
      m_hint = 0;
      return true;
    }
    if (slowRetry()) continue;
    if (m_kind == kProtoK7Amp || m_kind == kProtoBooster) {
      if (answer == 23 && !wokeUp && m_kind == kProtoK7Amp && network == 0) m_hint = 8;
      if (answer == 21 || (answer >= 23 && answer <= 27)) {
        ReadAnswerByte();
        ReadAnswerByte();
      }
    }
    ++tries;
    if (IsRetried(answer) && tries < kMaxTries) continue;
    SetResult(RefusalResult(answer, m_kind));
    return false;
  }
}

bool K7_COM::LegacyRead(BlockAddress address, std::uint32_t deadlineMs, std::uint8_t* out) {
  CDeadline deadline(deadlineMs);
  const std::uint32_t start = K7TickCount();
  const std::uint8_t type = static_cast<std::uint8_t>(BlockTypeOf(address));
  if (!SendLegacyCommand(std::uint32_t(address), std::uint32_t(address >> 32) & ~0x80u)) return false;
  m_buf.fill(0);
  m_fill = 0;
  for (int i = 0; i < 257; ++i) {
    if (deadline.IsExpired()) {
      SetResult(ComResult::TimeOut);
      return false;
    }
    if (!ReadAnswerByte()) return false;
  }
  if (Sum8(m_buf.data(), 256) != m_buf[256]) {
    SetResult(m_kind == kProtoBooster && m_buf[256] == 12 ? ComResult::BoosterIncompatible : ComResult::BadChecksum);
    return false;
  }
  // A K7 AMP that delivers a block this fast is the fast kind. (A Booster stays kind 3:
  // its commands would fail in the AMP's kind.)
  if (m_kind == kProtoK7Amp && K7TickCount() - start < 300) m_kind = kProtoK7AmpFast;
  m_settlePending = false;
  m_lastTransfer = K7TickCount();
  if (out) std::memcpy(out, m_buf.data(), 256);
  StoreBlockInImage(m_buf.data(), type);
  m_result = 0;
  return true;
}

bool K7_COM::LegacyWrite(BlockAddress address, std::uint32_t deadlineMs, const std::uint8_t* data) {
  CDeadline deadline(deadlineMs);
  const std::uint8_t type = static_cast<std::uint8_t>(BlockTypeOf(address));
  // A type-52 device has bank 0 only: refuse the switch before anything is sent.
  if (type == BlockType::kStatus && m_deviceType == 52 && data[StatusField::kCurrentBank] != 0) {
    SetResult(ComResult::NotSupported);
    return false;
  }
  std::uint32_t start = K7TickCount();
  while (SendLegacyCommand(std::uint32_t(address), std::uint32_t(address >> 32) | 0x80u)) {
    std::memcpy(m_buf.data(), data, 256);
    if (type == BlockType::kStatus)
      m_image.SetStatusByte(StatusField::kCurrentBank, data[StatusField::kCurrentBank]);
    m_buf[256] = Sum8(data, 256);
    m_fill = 0;
    bool restart = false;
    for (int i = 0; i < 257; ++i) {
      if (deadline.IsExpired()) {
        SetResult(ComResult::TimeOut);
        return false;
      }
      if (!SendByteHandshake()) {
        restart = true;
        break;
      }
    }
    if (restart) {
      start = K7TickCount();
      continue;
    }
    m_fill = 0;
    if (!ReadAnswerByte()) return false;
    if (m_buf[0] != 6) {
      SetResult(ComResult::BadChecksum);
      return false;
    }
    if (m_kind == kProtoK7Amp && K7TickCount() - start < 300) m_kind = kProtoK7AmpFast;
    if (m_kind == kProtoK7AmpFast) {
      // A fast AMP acknowledges twice; its second 6 also opens the next wake-up.
      m_fill = 0;
      if (!ReadAnswerByte()) return false;
      if (m_buf[0] == 6) {
        m_settlePending = false;
        m_extraAck = true;
        StoreBlockInImage(data, static_cast<std::uint8_t>(type | 0x80));
        m_result = 0;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(32));
      start = K7TickCount();
      continue;
    }
    m_settlePending = false;
    m_lastWrite = m_lastTransfer = m_lastActivity;
    StoreBlockInImage(data, static_cast<std::uint8_t>(type | 0x80));
    m_result = 0;
    return true;
  }
  return false;
}

bool K7_COM::LegacyState(BlockAddress address, std::uint8_t* out) {
  m_longPausePending = false;
  const std::uint32_t typeAndTimeout = (std::uint32_t(address >> 32) & ~0xFFu) | BlockType::kDeviceState;
  if (!SendLegacyCommand(std::uint32_t(address), typeAndTimeout)) return false;
  // The Booster needs 255 ms of quiet after a state command.
  m_longPausePending = true;
  m_fill = 0;
  if (!ReadAnswerByte() || !ReadAnswerByte()) return false;
  m_settlePending = false;
  if (out) {
    out[0] = m_buf[0];
    out[1] = m_buf[1];
    std::memset(out + 2, 0, 4);
    // FILETIME: 100-ns intervals since 1601-01-01 UTC, little-endian.
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    const std::uint64_t ft =
        std::uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(now).count()) * 10 +
        116444736000000000ull;
    for (int i = 0; i < 8; ++i) out[6 + i] = static_cast<std::uint8_t>(ft >> (8 * i));
  }
  m_result = 0;
  return true;
}
