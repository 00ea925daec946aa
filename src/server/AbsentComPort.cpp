// The port driver of a server that has no controller driver: every port is there, but no
// device answers on it.
#include "server/ComPortDriver.h"

#include <cstring>

namespace {

constexpr uint8_t kNotInitialised = 7;  // "COM port not successfully initialized yet"

class CAbsentComPort : public IComPortDriver {
 public:
  int InitCom(int) override {
    m_result = 0;
    return 0;
  }
  void CloseCom() override { m_result = 0; }
  bool IsOpen() const override { return false; }
  uint8_t Result() const override { return m_result; }
  bool ReadK7Block(const uint8_t*, uint8_t, uint8_t*) override { return Fail(); }
  bool WriteK7Block(const uint8_t*, uint8_t, uint8_t*) override { return Fail(); }
  bool SelectBlockBank(const uint8_t*, uint8_t) override { return Fail(); }
  bool GetK7State(const uint8_t*, uint8_t, uint8_t*) override { return Fail(); }
  bool IsPro2Logable(QByteArray* name) override {
    if (name) name->clear();
    return false;
  }
  bool StartPro2Logging(CPro2LogOwner*) override { return Fail(); }
  void StopPro2Logging() override {}
  bool IsLogging() const override { return false; }
  QByteArray MakeDeviceInfoRecord() override { return {}; }

 private:
  bool Fail() {
    m_result = kNotInitialised;
    return false;
  }
  uint8_t m_result = 0;
};

}  // namespace

std::unique_ptr<IComPortDriver> MakeAbsentComPortDriver() { return std::make_unique<CAbsentComPort>(); }
