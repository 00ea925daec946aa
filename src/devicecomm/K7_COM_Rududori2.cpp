// Rududori2 telegrams (kinds 5 and 6, 9600 baud, CTS output flow control, DTR up).
// Requests are 12 bytes ("PRS2" write frames 265), answers 12 or 265; every telegram ends
// with the 16-bit sum of its body (low byte first) and ";". A logged-on controller also
// pushes telegrams ("F", "L", "M", "PRT2") between answers; the receiver sorts them out.
#include "core/ByteOrder.h"
#include "core/CDeadline.h"
#include "core/CExecutionLock.h"
#include "devicecomm/K7_COM.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr int kShortTelegram = 12;
constexpr int kBlockTelegram = 265;
constexpr std::uint32_t kMinExchangeMs = 500;
constexpr std::uint32_t kLockWaitBeforeImageWaitMs = 500;  // see WaitForLoggedImage
constexpr std::uint32_t kImageWaitStepMs = 55;

std::uint16_t Sum16(const std::uint8_t* p, int n) {
  std::uint16_t s = 0;
  for (int i = 0; i < n; ++i) s = static_cast<std::uint16_t>(s + p[i]);
  return s;
}

bool IsStationAddress(BlockAddress a) {
  return BlockNetwork(a) != 0 || BlockNode(a) != 0 || BlockChannel(a) != 0;
}

// An answer belongs to a request when it carries the request's tag (for "PRI2": "P" and the
// same sub-code), and for block telegrams the same bank and block type. Anything else is a
// late answer to an earlier request and is passed over.
bool AnswerFitsRequest(const std::uint8_t* request, const std::uint8_t* answer) {
  if (!request) return true;
  if (std::memcmp(request, "PRI2", 4) == 0) return answer[0] == 'P' && answer[1] == request[4];
  if (std::memcmp(request, answer, 4) != 0) return false;
  if (std::memcmp(request, "PRE2", 4) == 0 || std::memcmp(request, "PRS2", 4) == 0)
    return answer[4] == request[4] && answer[5] == request[5];
  return true;
}

// Length of the complete telegram at the front of a run (the classifier said so).
int TelegramLength(const std::uint8_t* p) {
  const bool block = p[0] == 'P' && p[1] == 'R' && (p[2] == 'E' || p[2] == 'T');
  return block ? kBlockTelegram : kShortTelegram;
}

std::uint32_t Elapsed(std::uint32_t since) { return K7TickCount() - since; }

std::uint32_t Left(std::uint32_t timeout, std::uint32_t since) {
  const std::uint32_t e = Elapsed(since);
  return e < timeout ? timeout - e : 0;
}

}  // namespace

int K7_COM::ClassifyRududori2Frame(const std::uint8_t* p, int n, int firmwareCode) {
  if (n <= 0) return kNeedMore;
  int body = 9;
  int part = kAnswerPart;
  bool pushedBlock = false;
  switch (p[0]) {
    case 'F':
    case 'L':
    case 'M':
      part = kPushedPart;
      break;
    case 'P':
      if (n == 1) return kNeedMore;
      if (p[1] == 1 || p[1] == 2) break;
      if (p[1] != 'R') return kNotATelegram;
      if (n == 2) return kNeedMore;
      switch (p[2]) {
        case 'E': body = 262; break;
        case 'L':
        case 'S':
        case 'U': break;
        case 'T':
          body = 262;
          part = kPushedPart;
          pushedBlock = true;
          break;
        default: return kNotATelegram;
      }
      if (n >= 4 && p[3] != '2') return kNotATelegram;
      break;
    default:
      return kNotATelegram;
  }
  if (n <= body) return part;
  const std::uint16_t sum = Sum16(p, body);
  // Firmware 6.22 and 6.23 send some "PRT2" sums wrongly; such a frame passes this test.
  const bool lenient = pushedBlock && (firmwareCode == 122 || firmwareCode == 123);
  if (!lenient) {
    if (p[body] != (sum & 0xFF)) return kNotATelegram;
    if (n == body + 1) return kNeedMore;
    if (p[body + 1] != (sum >> 8)) return kNotATelegram;
  } else {
    if (n == body + 1) return kNeedMore;
    const std::uint32_t received = p[body] | p[body + 1] << 8;
    if (received != sum && ((received + p[body - 1] - sum) & 0xFF23u) != 2) return kNotATelegram;
  }
  if (n == body + 2) return kNeedMore;
  return p[body + 2] == ';' ? part + 1 : kNotATelegram;
}

bool K7_COM::ReceiveRududori2(std::uint8_t* answer, int answerLength, std::uint32_t timeoutMs,
                              const std::uint8_t* request) {
  CDeadline deadline(std::max(timeoutMs, kMinExchangeMs));
  // Resynchronising can leave a complete telegram at the front of the run with the start of
  // the next one behind it, so the buffer holds more than one telegram.
  std::uint8_t scratch[2 * kBlockTelegram];
  int n = 0;
  const int firmware = m_image.StatusByte(StatusField::kFirmwareCode);
  while (!deadline.IsExpired()) {
    if (!m_line) return false;
    m_line->SetDtr(true);
    std::uint8_t b = 0;
    const int wait = static_cast<int>(std::min<std::uint32_t>(255 + 2, deadline.Remaining()));
    const int r = m_line->Read(&b, 1, wait, 0);
    if (r < 0) return false;
    if (r == 0) {
      if (answer) SetResult(ComResult::ReadFailed);
      if (n == 0) return false;  // nothing is arriving
      continue;
    }
    m_lastReceive = K7TickCount();
    scratch[n++] = b;
    // Sort out every telegram the run now holds; what follows the last one stays.
    for (;;) {
      int cls = ClassifyRududori2Frame(scratch, n, firmware);
      while (cls == kNotATelegram && n > 0) {
        // Line noise or the tail of an aborted telegram: resynchronise byte by byte.
        std::memmove(scratch, scratch + 1, static_cast<std::size_t>(--n));
        cls = ClassifyRududori2Frame(scratch, n, firmware);
      }
      if (cls != kAnswer && cls != kPushed) {
        if (cls == kPushedPart) m_lastPush = K7TickCount();
        break;
      }
      const int length = TelegramLength(scratch);
      if (cls == kAnswer) {
        if (answer && length <= answerLength) {
          if (AnswerFitsRequest(request, scratch)) {
            std::memcpy(answer, scratch, static_cast<std::size_t>(length));
            m_result = 0;
            return true;
          }
          // Not the answer to this request (a late one to an earlier request): passed over,
          // but noted, so that an exchange that gets nothing else ends as "invalid answer".
          m_otherAnswerSeen = true;
        }
      } else {
        m_lastPush = K7TickCount();
        if (m_loggedOn) HandlePushedTelegram(scratch, length);
        if (!answer) return true;
      }
      n -= length;
      std::memmove(scratch, scratch + length, static_cast<std::size_t>(n));
    }
    // A run that cannot hold a telegram start any more is noise (bounded by the loop above:
    // a start never grows past one block telegram before it completes or fails).
    if (n >= int(sizeof scratch)) n = 0;
  }
  if (answer) SetResult(ComResult::TimeOut);
  return false;
}

bool K7_COM::SendRududori2Packet(std::uint8_t* request, int requestLength, std::uint8_t* answer,
                                 int answerLength, std::uint32_t timeoutMs) {
  const std::uint32_t start = K7TickCount();
  CDeadline deadline(std::max(timeoutMs, kMinExchangeMs), start);
  const std::uint16_t sum = Sum16(request, requestLength - 3);
  request[requestLength - 3] = static_cast<std::uint8_t>(sum);
  request[requestLength - 2] = static_cast<std::uint8_t>(sum >> 8);
  request[requestLength - 1] = ';';
  // The answer may overwrite the request; resends and the answer check need it.
  std::uint8_t sent[kBlockTelegram];
  std::memcpy(sent, request, static_cast<std::size_t>(requestLength));

  if (!m_line || !m_line->WaitForModemLine(false, true, static_cast<int>(deadline.Remaining())) ||
      deadline.IsExpired()) {
    SetResult(ComResult::TimeOut);
    return false;
  }
  CLockedCode port(&m_portLock, deadline.Remaining());
  if (!port.IsLocked()) {
    SetResult(ComResult::TimeOut);
    return false;
  }
  // Without live logging nothing may be waiting but a late answer to an earlier attempt.
  if (!m_loggedOn) m_line->Purge(true, false);
  m_otherAnswerSeen = false;
  for (;;) {
    m_result = 0;
    if (!m_line) break;
    const int w = m_line->Write(sent, requestLength, m_writeConstant + m_multiplier * requestLength);
    if (w < 0) break;  // the port is gone
    const bool complete = w == requestLength;
    // write() returns once the bytes are queued; a block frame needs about 300 ms at 9600 baud
    // to cross the line, longer than the receiver waits for a first byte, so the wait for the
    // answer starts when the request has left.
    if (complete) m_line->Drain(static_cast<int>(deadline.Remaining()));
    if (complete && !deadline.IsExpired() &&
        ReceiveRududori2(answer, answerLength, deadline.Remaining(), sent) && !deadline.IsExpired())
      return true;
    if (deadline.IsExpired()) break;
    if (complete || Elapsed(start) > kMinExchangeMs) continue;
    break;
  }
  // The controller answered, but never with this request's tag, bank and type.
  SetResult(m_otherAnswerSeen ? ComResult::InvalidReturn : ComResult::TimeOut);
  return false;
}

bool K7_COM::Rududori2Logon() {
  if (m_comNumber == 0) return false;
  if (m_loggedOn) return true;
  if (m_line) CloseCom(false, true);
  m_kind = kProtoRududori2;
  if (!OpenComPort()) return false;
  std::uint8_t buf[kBlockTelegram] = {};
  auto fail = [this] {
    std::memset(m_image.Status().data(), 0, kK7BlockSize);
    return false;
  };
  std::memcpy(buf, "PRU2\0\0\0\0\0", 9);
  if (!SendRududori2Packet(buf, kShortTelegram, buf, kShortTelegram, 500) ||
      std::memcmp(buf, "PRU2", 4) != 0 || buf[11] != ';')
    return fail();
  const std::uint32_t controllerClock = GetU32(buf + 4);
  const std::int64_t pcSeconds = PcSecondsSince1601();

  std::memcpy(buf, "PRL2LOGOF", 9);
  SendRududori2Packet(buf, kShortTelegram, buf, kShortTelegram, 500);

  m_kind = kProtoRududori2;
  std::memcpy(buf, "PRI2\x01\0\0\0\0", 9);
  if (!SendRududori2Packet(buf, kShortTelegram, buf, kShortTelegram, 500) || buf[0] != 'P' ||
      buf[1] != 1 || buf[11] != ';')
    return fail();
  m_firmwareVersion = 1000 * buf[3] + 100 * buf[4] + 10 * buf[5] + buf[6];
  m_clockOffset = pcSeconds - std::int64_t(controllerClock);

  if (!ReadStatusBlock(1000)) return fail();

  std::memcpy(buf, "PRI2\x02\0\0\0\0", 9);
  if (SendRududori2Packet(buf, kShortTelegram, buf, kShortTelegram, 500) && buf[0] == 'P' &&
      buf[1] == 2 && buf[11] == ';') {
    const int firmware = m_image.StatusByte(StatusField::kFirmwareCode);
    if ((firmware > 123 && (buf[7] & 1)) || (firmware <= 123 && (buf[8] & 3))) m_kind = kProtoRududori2Log;
  }
  return true;
}

bool K7_COM::ReadStatusBlock(std::uint32_t timeoutMs) {
  m_image.SetStatusByte(StatusField::kCurrentBank, 0);
  return ReadK7Block(MakeBlockAddress(0, 0, 0, 0, BlockType::kStatus, timeoutMs),
                     static_cast<std::uint8_t>(timeoutMs >> 24), nullptr, true);
}

bool K7_COM::ReadBankBlock(int bank, int part, std::uint32_t timeoutMs) {
  m_image.SetStatusByte(StatusField::kCurrentBank, static_cast<std::uint8_t>(bank));
  return ReadK7Block(MakeBlockAddress(0, 0, 0, unsigned(bank), unsigned(BlockType::kHeader + part), timeoutMs),
                     static_cast<std::uint8_t>(timeoutMs >> 24), nullptr, true);
}

bool K7_COM::WriteBankBlock(int bank, int part, std::uint32_t timeoutMs, const std::uint8_t* data) {
  m_image.SetStatusByte(StatusField::kCurrentBank, static_cast<std::uint8_t>(bank));
  std::uint8_t copy[256];
  std::memcpy(copy, data, 256);
  return WriteK7Block(MakeBlockAddress(0, 0, 0, unsigned(bank), unsigned(BlockType::kHeader + part), timeoutMs),
                      static_cast<std::uint8_t>(timeoutMs >> 24), copy, true);
}

bool K7_COM::WaitForLoggedImage(std::uint32_t timeoutMs, std::uint32_t startTick) {
  // A request that got the general lock quickly fails at once; one that already waited
  // more than 500 ms for it waits (releasing the lock) until the image can answer.
  while ((m_synchronising || !m_loggedOn) && Elapsed(startTick) > kLockWaitBeforeImageWaitMs &&
         Left(timeoutMs, startTick) > 0) {
    EndTransfer();
    std::this_thread::sleep_for(std::chrono::milliseconds(kImageWaitStepMs));
    if (!BeginTransfer(Left(timeoutMs, startTick))) return false;
  }
  if (m_synchronising) {
    SetResult(ComResult::LoggingInProgress);
    return false;
  }
  if (!m_loggedOn) {
    SetResult(ComResult::NotPoweredOn);
    return false;
  }
  return true;
}

bool K7_COM::Rududori2Read(BlockAddress address, std::uint32_t timeoutMs, std::uint32_t startTick,
                           std::uint8_t* out, bool direct) {
  // The telegrams reach the attached controller only; a station address would get its data.
  if (IsStationAddress(address)) {
    SetResult(ComResult::NotSupported);
    return false;
  }
  const std::uint8_t type = static_cast<std::uint8_t>(BlockTypeOf(address));
  if (direct || !LoggingThreadRunning()) {
    std::uint8_t buf[kBlockTelegram] = {};
    const std::uint8_t bank = m_image.StatusByte(StatusField::kCurrentBank);
    std::memcpy(buf, "PRE2", 4);
    buf[4] = bank;
    buf[5] = type;
    if (!SendRududori2Packet(buf, kShortTelegram, buf, kBlockTelegram, Left(timeoutMs, startTick)))
      return false;
    if (std::memcmp(buf, "PRE2", 4) != 0 || buf[4] != bank || buf[5] != type ||
        buf[kBlockTelegram - 1] != ';') {
      SetResult(ComResult::InvalidReturn);
      return false;
    }
    std::memcpy(m_buf.data(), buf + 6, 256);
    if (out) std::memcpy(out, m_buf.data(), 256);
    StoreBlockInImage(m_buf.data(), type);
    m_lastTransfer = K7TickCount();
    m_result = 0;
    return true;
  }
  if (!WaitForLoggedImage(timeoutMs, startTick)) return false;
  std::uint8_t block[256];
  if (!ReadBlockFromImage(block, type)) {
    SetResult(ComResult::NotSupported);
    return false;
  }
  if (out) std::memcpy(out, block, 256);
  m_result = 0;
  return true;
}

bool K7_COM::Rududori2Write(BlockAddress address, std::uint32_t timeoutMs, std::uint32_t startTick,
                            const std::uint8_t* data, bool direct) {
  if (IsStationAddress(address)) {
    SetResult(ComResult::NotSupported);
    return false;
  }
  const std::uint8_t type = static_cast<std::uint8_t>(BlockTypeOf(address));
  const std::uint8_t typeByte = static_cast<std::uint8_t>(type | BlockType::kWriteBit);
  if (!direct) {
    if (LoggingThreadRunning()) {
      if (!WaitForLoggedImage(timeoutMs, startTick)) return false;
      if (type != BlockType::kStatus) {
        SetResult(ComResult::LoggingInProgress);
        return false;
      }
      StoreBlockInImage(data, typeByte);
      m_result = 0;
      return true;
    }
    if (type == BlockType::kStatus) {
      StoreBlockInImage(data, typeByte);
      if (data[StatusField::kSendStatusWrite] == 0) {
        m_result = 0;
        return true;
      }
    }
  }
  std::uint8_t buf[kBlockTelegram];
  const std::uint8_t bank = m_image.StatusByte(StatusField::kCurrentBank);
  std::memcpy(buf, "PRS2", 4);
  buf[4] = bank;
  buf[5] = typeByte;
  std::memcpy(buf + 6, data, 256);
  std::uint8_t ans[kShortTelegram];
  if (!SendRududori2Packet(buf, kBlockTelegram, ans, kShortTelegram, Left(timeoutMs, startTick)))
    return false;
  if (std::memcmp(ans, "PRS2", 4) != 0 || ans[4] != bank || ans[5] != typeByte || ans[11] != ';') {
    SetResult(ComResult::InvalidReturn);
    return false;
  }
  if (std::memcmp(ans + 6, "BOK", 3) != 0) {
    switch (ans[8]) {
      case 1: SetResult(ComResult::BadChecksum); break;
      case 2:
      case 3:
      case 4: SetResult(ComResult::NotSupported); break;
      case 5: SetResult(ComResult::LoggingInProgress); break;
      default: SetResult(ComResult::InvalidReturn); break;
    }
    return false;
  }
  StoreBlockInImage(data, typeByte);
  m_lastTransfer = K7TickCount();
  m_result = 0;
  return true;
}
