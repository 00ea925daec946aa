#pragma once
// What a port worker of the server needs of the driver of one serial port. The controller
// driver (K7_COM) provides it through an adapter. Block addresses are the 8 wire bytes of a BlockAddress
// (u32 address, u8 block type, 24-bit transfer time-out in ms, little-endian).
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>

class CPro2LogOwner;

class IComPortDriver {
 public:
  virtual ~IComPortDriver() = default;

  // Opens the port and detects the device; the protocol kind found (1-7), 0 for none.
  virtual int InitCom(int requestedKind) = 0;
  virtual void CloseCom() = 0;
  virtual bool IsOpen() const = 0;
  // ComResult (0-22) of the last operation.
  virtual uint8_t Result() const = 0;

  virtual bool ReadK7Block(const uint8_t address[8], uint8_t timeoutHigh, uint8_t data[256]) = 0;
  virtual bool WriteK7Block(const uint8_t address[8], uint8_t timeoutHigh, uint8_t data[256]) = 0;
  virtual bool SelectBlockBank(const uint8_t address[8], uint8_t timeoutHigh) = 0;
  // 14 bytes: u16 state, u32, FILETIME.
  virtual bool GetK7State(const uint8_t address[8], uint8_t timeoutHigh, uint8_t state[14]) = 0;

  // Live logging of a Rududori2 controller; the owner receives every record.
  virtual bool IsPro2Logable(QByteArray* controllerName) = 0;
  virtual bool StartPro2Logging(CPro2LogOwner* owner) = 0;
  virtual void StopPro2Logging() = 0;
  virtual bool IsLogging() const = 0;
  // The 46-byte device-info record ('n') of the controller as last read.
  virtual QByteArray MakeDeviceInfoRecord() = 0;
};

// Makes the driver of COM port `com` (1-99) on the device path the server maps it to.
using ComPortDriverFactory =
    std::function<std::unique_ptr<IComPortDriver>(unsigned com, const QString& devicePath)>;

// The server's default driver: the controller driver on the port's device path.
std::unique_ptr<IComPortDriver> MakeK7ComPortDriver(unsigned com, const QString& devicePath);
// A driver with which no device answers on any port (a server without ports, and tests).
std::unique_ptr<IComPortDriver> MakeAbsentComPortDriver();
