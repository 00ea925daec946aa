/*
 * Turns the port operations into byte records with fixed offsets, sends them through the process's
 * client object and reads the answer from the same buffer. Block and state calls need the handle
 * that InitCom obtained; Transact takes the server hold when it is missing. On servers without the
 * extended commands a block transfer may first select a bank, which goes through the cached status
 * block and back into the same read and write methods. On a logging port the state read takes its
 * answer from the poll queue and sends nothing.
 */
#include "server/RemoteComPort.h"
#include "devicecomm/ComProtocolKind.h"

#include "devicecomm/ComResult.h"
#include "devicecomm/Pro2LogMessage.h"
#include "server/IpcPacket.h"
#include "server/K7ToolClient.h"
#include "server/RmteRecords.h"

#include <algorithm>
#include <chrono>
#include <cstring>

namespace {

constexpr uint32_t kResultTimeOut = uint32_t(ComResult::TimeOut);
constexpr uint32_t kResultNotInitialised = uint32_t(ComResult::NotInitialized);
constexpr uint32_t kInitTimeoutMs = 10000;
constexpr uint32_t kCloseTimeoutMs = 5000;
constexpr uint32_t kStatusTimeoutMs = 3000;
constexpr uint32_t kStatusMaxAgeMs = 5000;
constexpr uint32_t kRequestMarginMs = 2000;

uint8_t* Bytes(QByteArray& a) { return reinterpret_cast<uint8_t*>(a.data()); }

void PutAddress(uint8_t* p, uint64_t address) { PutU64(p, address); }

uint8_t TypeOf(uint64_t address) { return uint8_t(address >> 32); }
uint8_t BankOf(uint64_t address) { return uint8_t(address >> 24); }
// The two parts cannot overlap: the shift by 40 leaves 24 bits and high fills the 8 above them. A
// field of 3000 with high 0 gives 3000 ms; high 1 adds 16777216 ms.
uint32_t TransferTimeout(uint64_t address, uint8_t high) {
  return (uint32_t(high) << 24) | uint32_t(address >> 40);
}

}  // namespace

CRemoteComPort::CRemoteComPort(uint32_t server, uint16_t port, uint32_t com)
    : m_com(com), m_server(server), m_port(port) {
  m_lastTransfer = Now() - kStatusMaxAgeMs;
  // 255 marks the bank as unknown, so GetStatusBlock reads the block from the controller whatever
  // its age.
  m_status[kStatusBankByte] = 255;
}

CRemoteComPort::~CRemoteComPort() {
  StopLogPolling();
  CloseCom();
}

// Cut to 32 bits, the value wraps after about 49.7 days. Ages must therefore be taken as unsigned
// differences, which stay right across one wrap, and not by comparing two times.
uint32_t CRemoteComPort::Now() const {
  return uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now().time_since_epoch())
                      .count());
}

bool CRemoteComPort::Hold() {
  if (m_holding) return true;
  const auto client = GetGlobalClient();
  // Cleared before the attempt as well, so that a server that does not answer leaves no name from
  // an earlier refusal.
  m_refusedHolder.clear();
  if (!client || !client->ConnectServer(m_server, &m_port, &m_refusedHolder)) return false;
  m_refusedHolder.clear();
  m_holding = true;
  return true;
}

// True means only that an answer came. The command itself may have failed, so callers must still
// read the result code out of the record.
bool CRemoteComPort::Transact(QByteArray* record, int64_t outSize, uint32_t timeoutMs) {
  // The answer overwrites the record, so a repeat needs the request as it was first sent.
  const QByteArray copy = *record;
  // A server that no longer counts this object as its holder (ComResult 20 to a port-changing
  // command) is held again once; a second refusal is the answer.
  for (int attempt = 0; attempt < 2; ++attempt) {
    m_lastResult = kResultNotInitialised;
    if (!Hold()) return false;
    const auto client = GetGlobalClient();
    std::optional<QByteArray> answer;
    if (client) answer = client->HeldRemoteCommand(m_server, m_port, *record, outSize, timeoutMs);
    if (!answer) {
      m_lastResult = kResultTimeOut;
      // Without an answer the hold counts as lost, and the next request connects again.
      m_holding = false;
      return false;
    }
    *record = *answer;
    // The result code sits at 20 in an init answer and at 274 in a block answer. The size is
    // tested before each read, so a short answer is not read past its end and counts as no lost
    // hold.
    const uint32_t cmd = record->size() >= 4 ? GetU32(Bytes(*record)) : 0;
    const bool lostHold =
        (cmd == RMTE_CMD_INIT_COM && record->size() == kInitComSize &&
         GetU32(Bytes(*record) + 20) == kComResultNotHolder) ||
        ((cmd == RMTE_CMD_WRITEK7BLOCK || cmd == RMTE_CMD_WRITEK7BLOCK1) &&
         record->size() == kRmteComRequestSize && GetU32(Bytes(*record) + 274) == kComResultNotHolder);
    if (!lostHold || attempt == 1) return true;
    // Hold returns at once while this flag is set, so it must be cleared for the second pass to
    // connect again.
    m_holding = false;
    if (client) client->ForgetServer(m_server, m_port);
    *record = copy;
  }
  return true;
}

int CRemoteComPort::InitCom(int requestedKind) {
  QByteArray r(kInitComSize, 0);
  PutU32(Bytes(r), RMTE_CMD_INIT_COM);
  PutU32(Bytes(r) + 4, m_com);
  PutU32(Bytes(r) + 16, uint32_t(requestedKind));
  if (!Transact(&r, kInitComSize, kInitTimeoutMs)) return 0;
  const uint8_t* a = Bytes(r);
  m_kind = int(GetU32(a + 12));
  m_lastResult = GetU32(a + 20);
  // IsOpen looks at the handle alone, so an answer without a protocol kind must leave kNoPort
  // here.
  m_handle = m_kind != kProtoNone ? GetU32(a + 8) : kNoPort;
  // 255 in the field that carried the COM number marks a server that takes the BLOCK1 commands,
  // for which no bank has to be selected beforehand.
  m_extended = GetU32(a + 4) == 255;
  m_status[kStatusBankByte] = 255;
  m_lastTransfer = Now() - kStatusMaxAgeMs;
  return m_kind;
}

void CRemoteComPort::CloseCom() {
  StopLogPolling();
  m_lastResult = kResultNotInitialised;
  if (m_holding) {
    if (IsOpen()) {
      QByteArray r(kCloseComSize, 0);
      PutU32(Bytes(r), RMTE_CMD_CLOSE_COM);
      PutU32(Bytes(r) + 4, m_handle);
      if (Transact(&r, kCloseComSize, kCloseTimeoutMs)) m_lastResult = GetU32(Bytes(r) + 8);
    }
    // Asked again because a close request without an answer has already cleared the flag in
    // Transact.
    if (m_holding) {
      if (const auto client = GetGlobalClient()) client->DisconnectServer(m_server, m_port);
    }
  }
  m_handle = kNoPort;
  m_holding = false;
  m_kind = kProtoNone;
}

bool CRemoteComPort::ReadK7Block(uint64_t address, uint8_t high, uint8_t* buffer) {
  m_lastResult = kResultNotInitialised;
  const uint32_t t = TransferTimeout(address, high);
  if (!IsOpen() || t == 0) return false;
  uint32_t cmd = RMTE_CMD_READK7BLOCK1;
  if (!m_extended) {
    // The nesting ends by itself: selecting a bank transfers status blocks only, and their type
    // 0x18 lies below the range 0x20 to 0x3F that needs a bank.
    if (!SelectBlockBank(address, high)) return false;
    cmd = RMTE_CMD_READK7BLOCK;
  }
  QByteArray r(kRmteComRequestSize, 0);
  PutU32(Bytes(r), cmd);
  PutU32(Bytes(r) + 4, m_handle);
  PutAddress(Bytes(r) + 8, address);
  Bytes(r)[16] = high;
  // The client waits longer than the transfer may take on the server: a time-out of 3000 ms gives
  // 5000 ms here.
  if (!Transact(&r, kRmteComRequestSize, t + kRequestMarginMs)) return false;
  const uint8_t* a = Bytes(r);
  m_lastResult = GetU32(a + 274);
  // The answer carries the 256 data bytes at 17 to 272, the success flag at 273 and the result
  // code at 274.
  if (a[273] == 0) return false;
  // GetStatusBlock builds its address from this one, so it asks the device that was last spoken
  // to.
  m_lastAddress = address;
  m_lastHigh = high;
  if (TypeOf(address) == kStatusRead) std::memcpy(m_status.data(), a + 17, 256);
  if (buffer) std::memcpy(buffer, a + 17, 256);
  m_lastTransfer = Now();
  return true;
}

bool CRemoteComPort::WriteK7Block(uint64_t address, uint8_t high, const uint8_t* data) {
  m_lastResult = kResultNotInitialised;
  const uint32_t t = TransferTimeout(address, high);
  if (!IsOpen() || t == 0 || !data) return false;
  uint32_t cmd = RMTE_CMD_WRITEK7BLOCK1;
  if (!m_extended) {
    if (!SelectBlockBank(address, high)) return false;
    cmd = RMTE_CMD_WRITEK7BLOCK;
  }
  QByteArray r(kRmteComRequestSize, 0);
  PutU32(Bytes(r), cmd);
  PutU32(Bytes(r) + 4, m_handle);
  PutAddress(Bytes(r) + 8, address);
  Bytes(r)[16] = high;
  std::memcpy(Bytes(r) + 17, data, 256);
  m_lastAddress = address;
  m_lastHigh = high;
  if ((TypeOf(address) & 0x7F) == kStatusRead) std::memcpy(m_status.data(), data, 256);
  if (!Transact(&r, kRmteComRequestSize, t + kRequestMarginMs)) return false;
  const uint8_t* a = Bytes(r);
  m_lastResult = GetU32(a + 274);
  if (a[273] == 0) return false;
  m_lastTransfer = Now();
  return true;
}

uint8_t CRemoteComPort::GetK7State(uint64_t address, uint8_t high, uint8_t* state14) {
  m_lastResult = kResultNotInitialised;
  const uint32_t t = TransferTimeout(address, high);
  if (!IsOpen() || t == 0) return 0;
  if (m_kind == kProtoRududori2Log) {
    // A logging port answers from its live log. State 12 is "no news"; without a poll
    // handler there never is any. Seam blocks are fetched with PollSeamBlock only: one met
    // here was not wanted and is dropped.
    if (state14) {
      std::memset(state14, 0, 14);
      state14[0] = 12;
      PutU64(state14 + 6, FileTimeNow());
    }
    while (m_poll) {
      const std::optional<Pro2PollItem> head = m_poll->PeekHead();
      if (!head) break;
      m_poll->RemoveHead();
      // A seam block follows its kind 26 item, so a caller who wants it must call PollSeamBlock
      // after reading that item and before the next state read. With 27, 26 queued, one call drops
      // the 27 and hands out the 26.
      if (head->kind == kPollItemSeamBlock) continue;
      if (state14) {
        const auto bytes = head->Encode();
        std::memcpy(state14, bytes.data(), bytes.size());
      }
      break;
    }
    // Also 1 when the queue was empty; the caller tells that case by state 12.
    return 1;
  }
  QByteArray r(kGetK7StateSize, 0);
  PutU32(Bytes(r), RMTE_CMD_GETK7STATE);
  PutU32(Bytes(r) + 4, m_handle);
  PutAddress(Bytes(r) + 8, address);
  Bytes(r)[16] = high;
  if (!Transact(&r, kGetK7StateSize, t + kRequestMarginMs)) return 0;
  const uint8_t* a = Bytes(r);
  m_lastResult = GetU32(a + 32);
  if (state14) std::memcpy(state14, a + 17, 14);
  return a[31];
}

bool CRemoteComPort::GetStatusBlock(uint8_t page1, uint8_t page2, uint8_t* buffer) {
  uint64_t address = MakeAddress(uint32_t(m_lastAddress), kStatusRead, kStatusTimeoutMs);
  // The age runs from the last successful block transfer of whatever type, so steady traffic keeps
  // the copy in use.
  bool reread = Now() - m_lastTransfer > kStatusMaxAgeMs || m_status[kStatusBankByte] == 255;
  const uint8_t byte1 = uint8_t(address >> 8), byte2 = uint8_t(address >> 16);
  if (m_kind == kProtoBooster && (byte1 != page1 || byte2 != page2)) {
    // Bytes 1 and 2 of a booster address choose the page, and the copy holds one page at a time.
    // Pages 3 and 0 make the low 24 bits 0x000301; bank, type and time-out stay.
    address = (address & ~uint64_t(0xFFFFFF)) | 1u | (uint32_t(page1) << 8) | (uint32_t(page2) << 16);
    reread = true;
  }
  if (reread && !ReadK7Block(address, 0, nullptr)) return false;
  if (buffer) std::memcpy(buffer, m_status.data(), 256);
  return true;
}

bool CRemoteComPort::SelectBlockBank(uint64_t address, uint8_t high) {
  const uint8_t type = TypeOf(address) & 0x7F;
  const uint8_t bank = BankOf(address);
  // Bit 7 is masked off, so a write type such as 0xA0 is treated like its read type 0x20. Bank 255
  // asks for no selection.
  if (type < 0x20 || type > 0x3F || bank == 255) return true;
  if (!GetStatusBlock(uint8_t(address >> 8), uint8_t(address >> 16), nullptr)) return false;
  if (m_status[kStatusBankByte] != bank) {
    m_status[kStatusBankByte] = bank;
    // WriteK7Block copies status data into m_status, so passing m_status itself would make memcpy
    // work on overlapping memory.
    const std::array<uint8_t, 256> block = m_status;
    if (!WriteK7Block(MakeAddress(uint32_t(address), kStatusWrite, kStatusTimeoutMs), high, block.data()))
      return false;
  }
  return true;
}

// ---------------------------------------------------------------------------------------------
// Live log

bool CRemoteComPort::StartLogPolling(uint32_t options) {
  m_lastResult = kResultNotInitialised;
  if (!IsOpen()) return false;
  if (m_poll) {
    m_poll->SetOptions(options);
    return true;
  }
  if (const auto client = GetGlobalClient()) m_poll = client->AddLogPollHandler(m_server, m_port, m_com, options);
  return m_poll != nullptr;
}

bool CRemoteComPort::StopLogPolling() {
  m_lastResult = kResultNotInitialised;
  // Moved to a local first: the port stops polling even if the removal fails, and the handler
  // stays alive while the client works with the bare pointer.
  const std::shared_ptr<IPro2PollHandler> handler = std::move(m_poll);
  m_poll.reset();
  if (!handler) return false;
  const auto client = GetGlobalClient();
  return client && client->RemoveLogPollHandler(handler.get());
}

bool CRemoteComPort::PollSeamBlock(std::span<uint8_t> buffer) {
  if (!m_poll) return false;
  const std::optional<Pro2PollItem> head = m_poll->PeekHead();
  // An item of another kind stays queued for GetK7State.
  if (!head || head->kind != kPollItemSeamBlock) return false;
  const QByteArray& block = head->seamBlock;
  bool ok = size_t(block.size()) >= kSeamBlockHeaderSize;
  if (ok) {
    // A seam without samples still carries one zero sample.
    const uint64_t n = GetU32(reinterpret_cast<const uint8_t*>(block.constData()) + kSeamBlockCountAt);
    // Counted in 64 bits, so a huge n cannot wrap past the size checks. No samples give 260 + 8 =
    // 268 bytes; three give 284, for which the block must hold at least 294.
    const uint64_t length = kSeamBlockHeaderSize - kSeamBlockPartRecordAt + 8 * std::max<uint64_t>(n, 1);
    ok = uint64_t(block.size()) >= kSeamBlockPartRecordAt + length && buffer.size() >= length;
    if (ok) std::memcpy(buffer.data(), block.constData() + kSeamBlockPartRecordAt, size_t(length));
  }
  // Removed even when it did not fit, or the same block would stay at the head and fail each later
  // call.
  m_poll->RemoveHead();
  return ok;
}

bool CRemoteComPort::GetLogDeviceName(std::span<char, 32> buffer) {
  m_lastResult = kResultNotInitialised;
  if (!m_poll) return false;
  const std::array<char, 32> name = m_poll->GetDeviceName();
  std::memcpy(buffer.data(), name.data(), name.size());
  return true;
}

QByteArray CRemoteComPort::GetCurrentSeamBlock() {
  return m_poll ? m_poll->BuildSeamBlock() : QByteArray();
}
