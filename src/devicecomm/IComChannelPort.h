#pragma once
// The port a ComChannel drives: the block operations of one serial port, local or on another
// PC's server. The server layer's CRemoteComPort implements it; tests give the channel a fake.
// Addresses are BlockAddress values (BlockAddress.h) with the time-out's bits 24-31 in `high`.
// After every operation LastResult() holds its ComResult code. One thread (the channel's
// worker) uses the port at a time.
#include <QByteArray>

#include <array>
#include <cstdint>
#include <span>

class IComChannelPort {
 public:
  virtual ~IComChannelPort() = default;

  // Opens the port in the requested protocol kind (0: any); the kind found, 0 for none.
  virtual int InitCom(int requestedKind) = 0;
  virtual void CloseCom() = 0;

  virtual bool ReadK7Block(std::uint64_t address, std::uint8_t high, std::uint8_t* buffer) = 0;
  virtual bool WriteK7Block(std::uint64_t address, std::uint8_t high, const std::uint8_t* data) = 0;
  // Event state of a controller: 14 bytes (kind, sub-code, u32 value, FILETIME); answers 1
  // when a state was read.
  virtual std::uint8_t GetK7State(std::uint64_t address, std::uint8_t high, std::uint8_t* state14) = 0;
  // The controller's status block (a fresh copy when the kept one is old) for the
  // distributor and channel bytes given.
  virtual bool GetStatusBlock(std::uint8_t page1, std::uint8_t page2, std::uint8_t* buffer) = 0;

  // Live log of a logging port (protocol kind 6).
  virtual bool StartLogPolling(std::uint32_t options) = 0;
  virtual bool StopLogPolling() = 0;
  virtual bool PollSeamBlock(std::span<std::uint8_t> buffer) = 0;
  virtual bool GetLogDeviceName(std::span<char, 32> buffer) = 0;
  virtual QByteArray GetCurrentSeamBlock() = 0;

  virtual std::uint32_t LastResult() const = 0;
  virtual int ProtocolKind() const = 0;
  // The port's copy of the last status block read or written.
  virtual const std::array<std::uint8_t, 256>& StatusBlock() const = 0;
};
