#pragma once
// CRemoteComPort: the client-side face of one serial port of a K7Tool server (this PC's or
// another's). It offers the block operations of the server's port driver, each one a request
// through the process's client object to the port worker on the server. It takes a hold on the
// server before its first port command and keeps a copy of the controller's status block to
// select block banks on servers that cannot do it themselves.
//
// Block addresses are 64-bit values laid out as the 8 wire bytes of a BlockAddress: bits 0-23
// the device address (byte 0 network, byte 1 node, bit 16 channel), bits 24-31 the bank,
// bits 32-39 the block type (0x18 status read, 0x98 status write, bit 7 = write), bits 40-63
// the transfer time-out in ms. The separate "high" byte gives bits 24-31 of that time-out.
// Every operation first sets the last ComResult to 7 and then takes the server's code; a
// request without an answer leaves 1 ("Time Out"). One thread uses an object at a time.
//
// On a port of protocol kind 6 (a Rududori2 controller that logs) the state read answers from
// the live log: a poll handler, made through the client, keeps the alarms, seam events and
// seam data of the port until they are read here.
#include "devicecomm/IComChannelPort.h"
#include "server/Pro2LogSeam.h"

#include <QByteArray>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

class CRemoteComPort : public IComChannelPort {
 public:
  static constexpr uint32_t kNoPort = 0xFFFFFFFFu;
  static constexpr uint8_t kStatusRead = 0x18;
  static constexpr uint8_t kStatusWrite = 0x98;
  static constexpr int kStatusBankByte = 192;
  // Bit 0 of the status block's first byte: the controller's keylock, set while it is closed.
  static constexpr int kStatusKeylockByte = 0;
  static constexpr uint8_t kKeylockClosedBit = 0x01;

  // server: IPv4 address in network order (0xFFFFFFFF: this PC's server); port: its TCP port.
  CRemoteComPort(uint32_t server, uint16_t port, uint32_t com);
  ~CRemoteComPort() override;  // releases the poll handler, then CloseCom
  CRemoteComPort(const CRemoteComPort&) = delete;
  CRemoteComPort& operator=(const CRemoteComPort&) = delete;

  // Opens the port in the requested protocol kind (0: any); the kind found, 0 for none.
  int InitCom(int requestedKind);
  void CloseCom();

  bool ReadK7Block(uint64_t address, uint8_t high, uint8_t* buffer);
  bool WriteK7Block(uint64_t address, uint8_t high, const uint8_t* data);
  uint8_t GetK7State(uint64_t address, uint8_t high, uint8_t* state14);
  bool GetStatusBlock(uint8_t page1, uint8_t page2, uint8_t* buffer);
  bool SelectBlockBank(uint64_t address, uint8_t high);
  // Sends a RMTE_CMD_* record and puts the answer into it; re-takes a lost hold once.
  bool Transact(QByteArray* record, int64_t outSize, uint32_t timeoutMs);

  // Live log of a logging port. options: Pro2PollOption bits; a second call changes them.
  bool StartLogPolling(uint32_t options);
  bool StopLogPolling();
  bool IsPolling() const { return m_poll != nullptr; }
  // When the oldest queued item is a seam block: copies its PartRecord (256 bytes), u32 sample
  // count n and the n samples (8 bytes each; one zero sample when n is 0), 260 + 8 × max(n, 1)
  // bytes, and removes it. A block that does not fit the buffer is removed too (false).
  bool PollSeamBlock(std::span<uint8_t> buffer);
  // The controller's name from the live log: 31 characters and a NUL.
  bool GetLogDeviceName(std::span<char, 32> buffer);
  // A Pro2SeamBlock of the current seam's samples so far; empty when none.
  QByteArray GetCurrentSeamBlock();

  uint32_t LastResult() const { return m_lastResult; }
  int ProtocolKind() const { return m_kind; }
  uint32_t PortHandle() const { return m_handle; }
  bool IsOpen() const { return m_handle != kNoPort; }
  bool IsHolding() const { return m_holding; }
  // The name of the client that holds the server ("computer\user"), as the server told when it
  // refused this port's hold; empty when the last hold was granted or the server did not answer.
  const QByteArray& RefusedHolder() const { return m_refusedHolder; }
  bool ExtendedCommands() const { return m_extended; }
  const std::array<uint8_t, 256>& StatusBlock() const { return m_status; }
  // The keylock as of the last status-block read or write.
  bool IsKeylockClosed() const { return (m_status[kStatusKeylockByte] & kKeylockClosedBit) != 0; }
  uint16_t ServerPort() const { return m_port; }

  static uint64_t MakeAddress(uint32_t deviceAndBank, uint8_t type, uint32_t timeoutMs) {
    return uint64_t(deviceAndBank) | (uint64_t(type) << 32) | (uint64_t(timeoutMs & 0xFFFFFF) << 40);
  }

 private:
  bool Hold();
  uint32_t Now() const;

  uint32_t m_com;
  uint32_t m_handle = kNoPort;
  uint32_t m_server;
  uint16_t m_port;
  uint32_t m_lastResult = 0;
  int m_kind = 0;
  bool m_holding = false;
  uint32_t m_lastTransfer = 0;
  uint64_t m_lastAddress = 0;
  uint8_t m_lastHigh = 0;
  bool m_extended = false;
  std::array<uint8_t, 256> m_status{};
  std::shared_ptr<IPro2PollHandler> m_poll;
  QByteArray m_refusedHolder;
};
