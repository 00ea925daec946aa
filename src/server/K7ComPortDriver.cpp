// The port driver of the server's workers over CPro2LiveCom, the controller driver of one
// serial port with live logging, opened on the device path the server maps the COM number to.
#include "devicecomm/CPro2LiveCom.h"
#include "server/ComPortDriver.h"
#include "server/IpcPacket.h"

namespace {

BlockAddress AddressOf(const uint8_t bytes[8]) {
  return BlockAddress(GetU32(bytes)) | BlockAddress(GetU32(bytes + 4)) << 32;
}

class CK7ComPortDriver : public IComPortDriver {
 public:
  CK7ComPortDriver(unsigned com, const QString& devicePath) : m_com(com) {
    if (!devicePath.isEmpty()) m_com.SetDevicePath(devicePath);
  }
  ~CK7ComPortDriver() override { m_com.CloseCom(true, true); }

  int InitCom(int requestedKind) override { return m_com.InitCom(requestedKind); }
  // Not forced: a port on which live logging runs stays open for it.
  void CloseCom() override { m_com.CloseCom(false, false); }
  bool IsOpen() const override { return m_com.IsOpen(); }
  uint8_t Result() const override { return m_com.Result(); }

  // Client requests are not "direct": while live logging runs the driver may answer them
  // from its parameter image.
  bool ReadK7Block(const uint8_t address[8], uint8_t high, uint8_t data[256]) override {
    return m_com.ReadK7Block(AddressOf(address), high, data, false);
  }
  bool WriteK7Block(const uint8_t address[8], uint8_t high, uint8_t data[256]) override {
    return m_com.WriteK7Block(AddressOf(address), high, data, false);
  }
  bool SelectBlockBank(const uint8_t address[8], uint8_t high) override {
    return m_com.SelectBlockBank(GetU32(address), GetU32(address + 4), high);
  }
  bool GetK7State(const uint8_t address[8], uint8_t high, uint8_t state[14]) override {
    return m_com.GetK7State(AddressOf(address), high, state);
  }

  bool IsPro2Logable(QByteArray* name) override {
    if (m_com.IsPro2Logable(name)) return true;
    if (name) name->clear();
    return false;
  }
  // The owner (the port worker) receives every record on the port's delivery thread.
  bool StartPro2Logging(CPro2LogOwner* owner) override { return m_com.StartPro2Logging(owner); }
  void StopPro2Logging() override { m_com.StopPro2Logging(); }
  bool IsLogging() const override { return m_com.LoggingThreadRunning(); }
  QByteArray MakeDeviceInfoRecord() override { return m_com.MakeDeviceInfoRecord(); }

 private:
  CPro2LiveCom m_com;
};

}  // namespace

std::unique_ptr<IComPortDriver> MakeK7ComPortDriver(unsigned com, const QString& devicePath) {
  return std::make_unique<CK7ComPortDriver>(com, devicePath);
}
