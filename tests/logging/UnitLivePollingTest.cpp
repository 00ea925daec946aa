// Live-log polling of a port of a network unit: the fake unit pushes compact log frames over
// UDP, the switch's port mirror turns them into the records a port of this PC would give
// (program information read from the controller's image first), and the remote port's poll
// handler in this process assembles seam events, seam data and alarms from them exactly as it
// does for a local port.
#include "LogTestSupport.h"
#include "support/TestSupport.h"

#include "k7unit/CK7Unit.h"
#include "logging/Pro2LogServices.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/RemoteComPort.h"
#include "server/DeviceLink.h"

#include <chrono>
#include <thread>
#include <vector>

namespace {

constexpr uint8_t kPart = 3, kGroup = 1;
constexpr uint8_t kPartByte = kPart | kGroup << 5;
constexpr uint8_t kProgramByte = 0x02;

template <class F>
bool WaitFor(F cond, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

QByteArray Sub(char kind, std::initializer_list<uint8_t> bytes) { return k7unit::CK7Unit::SubRecord(kind, bytes); }

class UnitLivePollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallPro2LogServices();
    NetSwitchOptions o;
    o.port = 0;
    o.bindAddress = 0x0100007F;
    m_switch = std::make_unique<CNetSwitch>(o);
    ASSERT_TRUE(m_switch->IsListening());
    DeviceLinkOptions d;
    d.timing.resendMs = 40;
    d.timing.ackDelayMs = 10;
    m_switch->DeviceLinks().SetOptions(d);
    CreateGlobalClient();
  }
  void TearDown() override {
    DestroyGlobalClient();
    m_switch.reset();
    SetPro2LogServices(nullptr);
  }

  k7test::ScopedK7Env m_env;
  std::unique_ptr<CNetSwitch> m_switch;
};

}  // namespace

// A seam of four samples and an alarm pushed by the unit (with 10 % of its datagrams lost)
// come back in order through the remote port's state read; the seam's part record (read from
// the unit into the mirror) and its samples through PollSeamBlock.
TEST_F(UnitLivePollingTest, SeamAndAlarmFromAUnitPort) {
  k7unit::CK7UnitConfig config;
  config.resendMs = 40;
  k7unit::CK7Unit unit(config);
  unit.SetFaults(k7unit::CK7UnitFaults{0.1, 0.1, 0.05, 0.05, 21});
  ASSERT_TRUE(unit.Start());
  k7sim::Block partRecord;
  {
    auto l = unit.Locked();
    k7sim::CK7SimDevice& dev = unit.Device(4);  // COM 5
    k7sim::Block& part = logtest::UseOnlyOnePart(dev, kGroup, kPart);
    partRecord = part;
  }

  CRemoteComPort port(unit.Address(), unit.Port(), 5);
  ASSERT_EQ(port.InitCom(6), 6);
  const uint64_t address = CRemoteComPort::MakeAddress(0, CRemoteComPort::kStatusRead, 3000);
  ASSERT_TRUE(port.StartLogPolling(kPollAlarms | kPollAllSeamEvents | kPollSeamData));
  ASSERT_TRUE(WaitFor([&] { return unit.Logging(4); }));

  std::vector<std::array<uint8_t, 8>> samples;
  ASSERT_TRUE(unit.Push(4, Sub('L', {kPartByte, kProgramByte, 2, 0})));
  for (uint8_t i = 0; i < 4; ++i) {
    const std::array<uint8_t, 8> m = {uint8_t(10 + i), 20, 30, 40, uint8_t(kPart << 3 | 2), 50, 60, uint8_t(kGroup | 0xF8)};
    samples.push_back(m);
    ASSERT_TRUE(unit.Push(4, Sub('M', {m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]})));
  }
  ASSERT_TRUE(unit.Push(4, Sub('L', {kPartByte, kProgramByte, 5, 0}) + Sub('F', {kPartByte, kProgramByte, 0x02, 0x00})));

  std::vector<Pro2PollItem> events;
  std::vector<uint8_t> seam(1024, 0);
  bool seamPolled = false;
  ASSERT_TRUE(WaitFor([&] {
    uint8_t s[14];
    if (port.GetK7State(address, 0, s) != 1) return false;
    Pro2PollItem item{s[0], s[1], GetU32(s + 2), uint64_t(GetU32(s + 6)) | uint64_t(GetU32(s + 10)) << 32, {}};
    if (item.kind < 24) return false;
    events.push_back(item);
    if (item.kind == kPollItemSeamData) seamPolled = port.PollSeamBlock(seam);
    return item.kind == 25;
  }));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, 0xC0 + kPart);  // seam start
  EXPECT_EQ(events[1].kind, kPollItemSeamData);
  EXPECT_EQ(events[1].subCode, kPart * 4 + kGroup);
  EXPECT_EQ(events[1].value, 4u);
  EXPECT_EQ(events[2].kind, 0xC0 + kPart);  // seam end
  EXPECT_EQ(events[3].value, uint32_t(kPartByte | kProgramByte << 8 | 0x02 << 16));
  ASSERT_TRUE(seamPolled);
  EXPECT_EQ(0, std::memcmp(seam.data(), partRecord.data(), 256));
  ASSERT_EQ(GetU32(seam.data() + 256), 4u);
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(0, std::memcmp(seam.data() + 260 + 8 * i, samples[i].data(), 8)) << i;

  ASSERT_TRUE(port.StopLogPolling());
  EXPECT_TRUE(WaitFor([&] { return !unit.Logging(4); }));
  port.CloseCom();
}
