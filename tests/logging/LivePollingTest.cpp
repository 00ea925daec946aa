// Live-log polling end to end: a simulated Rududori2 controller that can log sits on one end of
// a socat pty pair, the other end is COM5 of a real server (packet switch, server object, port
// worker and the serial port driver); this process's client reads the port through a remote
// port. The remote port's poll handler gets its worker through the client's worker map; the
// worker subscribes at the server, and the items come back through the state read.
#include "LogTestSupport.h"
#include "support/PtyPairStart.h"
#include "support/ServerInProcess.h"
#include "support/TestSupport.h"

#include "core/CK7ToolApp.h"
#include "logging/Pro2LogServices.h"
#include "server/ComPortDriver.h"
#include "server/ComPortList.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"
#include "server/RemoteComPort.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kHere = kThisPcAddress;
constexpr uint32_t kCom = 5;
constexpr uint8_t kPart = 3, kGroup = 1;
constexpr uint8_t kPartByte = kPart | kGroup << 5;
constexpr uint8_t kProgramByte = 0x02;  // program 2 of block 0

class LivePollingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InstallPro2LogServices();
    m_rig = std::make_unique<k7test::ServerInProcess>(0x0100007F);
    ASSERT_TRUE(m_rig->net->IsListening());
    CreateGlobalClient();
  }
  void TearDown() override {
    DestroyGlobalClient();
    m_rig.reset();
    SetPro2LogServices(nullptr);
  }

  // Telegrams the controller pushes while the PC is logged on, in order.
  void Push(const QByteArray& telegram) { m_pushes.Push(telegram); }
  QByteArray SeamEvent(uint8_t event, uint8_t extra, uint32_t clock) {
    return logtest::SeamEventTelegram(kPartByte, kProgramByte, event, extra, clock);
  }

  k7test::ScopedK7Env m_env;
  std::unique_ptr<k7test::ServerInProcess> m_rig;
  logtest::CPushQueue m_pushes;
};

}  // namespace

// A seam with four samples and an alarm come back in order; the seam's part record and samples
// through PollSeamBlock; a second seam whose block does not fit the buffer is refused and
// dropped. Stopping the polling unsubscribes: the server logs the controller off.
TEST_F(LivePollingTest, SeamAndAlarmReachTheRemotePort) {
  k7sim::CPtyPair pty;
  K7_START_PTY_PAIR(pty);
  k7sim::CK7Simulator sim(k7sim::CK7SimConfig{});
  ASSERT_TRUE(sim.Start(k7::OpenSerialLine(pty.End(1))));
  k7sim::Block partRecord;
  QByteArray deviceName;
  uint32_t clock = 0;
  {
    // Only part 3 of group 1 is in use: the synchronisation before the logon reads it.
    auto simLock = sim.Locked();
    k7sim::Block& part = logtest::UseOnlyOnePart(sim.Device(), kGroup, kPart);
    partRecord = part;
    const k7sim::Block& header0 = *sim.Device().Find(0, 32);
    deviceName = QByteArray(reinterpret_cast<const char*>(header0.data()) + 129, 30);
    while (deviceName.endsWith(' ') || deviceName.endsWith('\0')) deviceName.chop(1);
    clock = sim.Device().ClockSeconds();
  }
  sim.SetPushSource(m_pushes.Source());
  K7App()->WriteProfileString("ComPorts", "COM5", pty.End(0));

  CRemoteComPort port(kHere, m_rig->net->Port(), kCom);
  ASSERT_EQ(port.InitCom(6), 6);
  const uint64_t address = CRemoteComPort::MakeAddress(0, CRemoteComPort::kStatusRead, 3000);
  uint8_t state[14];
  // A logging port without a poll handler has no news.
  EXPECT_EQ(port.GetK7State(address, 0, state), 1);
  EXPECT_EQ(state[0], 12);
  EXPECT_NE(GetU32(state + 10), 0u);  // stamped with the time

  ASSERT_TRUE(port.StartLogPolling(kPollAlarms | kPollAllSeamEvents | kPollSeamData));
  ASSERT_TRUE(logtest::WaitFor([&] { return sim.LoggedOn(); }));

  std::vector<std::array<uint8_t, 8>> samples;
  Push(SeamEvent(2, 0, clock));
  for (uint8_t i = 0; i < 4; ++i) {
    const uint8_t m[8] = {uint8_t(10 + i), 20, 30, 40, uint8_t(kPart << 3 | 2), 50, 60, uint8_t(kGroup | 0xF8)};
    samples.push_back({m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]});
    Push(logtest::PushedTelegram('M', m));
  }
  Push(SeamEvent(5, 0, clock + 1));
  const uint8_t alarm[8] = {kPartByte, kProgramByte, 0x02, 0x00, uint8_t(clock + 2), uint8_t((clock + 2) >> 8),
                            uint8_t((clock + 2) >> 16), uint8_t((clock + 2) >> 24)};
  Push(logtest::PushedTelegram('F', alarm));

  // Statuses come and go with the link; the events of the seam and the alarm come in order.
  std::vector<Pro2PollItem> events;
  std::vector<uint8_t> seam(1024, 0);
  bool seamPolled = false;
  auto pollUntil = [&](uint8_t lastKind) {
    return logtest::WaitFor([&] {
      uint8_t s[14];
      if (port.GetK7State(address, 0, s) != 1) return false;
      Pro2PollItem item{s[0], s[1], GetU32(s + 2), uint64_t(GetU32(s + 6)) | uint64_t(GetU32(s + 10)) << 32, {}};
      if (item.kind < 24) return false;  // a status (or 12: nothing new)
      events.push_back(item);
      if (item.kind == kPollItemSeamData) seamPolled = port.PollSeamBlock(seam);
      return item.kind == lastKind;
    });
  };
  ASSERT_TRUE(pollUntil(25));
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].kind, 0xC0 + kPart);  // seam start
  EXPECT_EQ(events[1].kind, kPollItemSeamData);
  EXPECT_EQ(events[1].subCode, kPart * 4 + kGroup);
  EXPECT_EQ(events[1].value, 4u);
  EXPECT_EQ(events[2].kind, 0xC0 + kPart);  // seam end
  EXPECT_EQ(events[2].subCode, (5 * 32 + ((kProgramByte * 4 - 4) & 0x1F) + kGroup) % 256);
  EXPECT_EQ(events[3].value, uint32_t(kPartByte | kProgramByte << 8 | 0x02 << 16));
  EXPECT_LT(events[0].fileTime, events[3].fileTime);

  ASSERT_TRUE(seamPolled);
  EXPECT_EQ(0, std::memcmp(seam.data(), partRecord.data(), 256));
  ASSERT_EQ(GetU32(seam.data() + 256), 4u);
  for (size_t i = 0; i < samples.size(); ++i)
    EXPECT_EQ(0, std::memcmp(seam.data() + 260 + 8 * i, samples[i].data(), 8)) << i;

  std::array<char, 32> name{};
  ASSERT_TRUE(port.GetLogDeviceName(name));
  EXPECT_EQ(QByteArray(name.data()), deviceName);

  // A second seam of two samples needs 276 bytes: a smaller buffer is refused and the block
  // is gone; the next state read goes on behind it.
  events.clear();
  Push(SeamEvent(2, 0, clock + 3));
  for (uint8_t i = 0; i < 2; ++i) {
    const uint8_t m[8] = {uint8_t(90 + i), 20, 30, 40, uint8_t(kPart << 3 | 2), 50, 60, uint8_t(kGroup | 0xF8)};
    Push(logtest::PushedTelegram('M', m));
  }
  Push(SeamEvent(5, 0, clock + 4));
  seam.assign(260 + 8 * 2 - 1, 0);
  ASSERT_TRUE(pollUntil(kPollItemSeamData));
  EXPECT_FALSE(seamPolled);
  seam.assign(1024, 0);
  EXPECT_FALSE(port.PollSeamBlock(seam));
  ASSERT_TRUE(pollUntil(0xC0 + kPart));

  ASSERT_TRUE(port.StopLogPolling());
  EXPECT_FALSE(port.IsPolling());
  EXPECT_TRUE(logtest::WaitFor([&] { return !sim.LoggedOn(); }));
  const auto client = GetGlobalClient();
  uint8_t flags[100];
  EXPECT_TRUE(logtest::WaitFor([&] {
    return client->GetServerComPorts(kHere, m_rig->net->Port(), flags) && !(flags[kCom] & kComPortLogging);
  }));
  // Back to no news.
  EXPECT_EQ(port.GetK7State(address, 0, state), 1);
  EXPECT_EQ(state[0], 12);
  port.CloseCom();
  m_rig->server->Close();
  sim.Stop();
}
