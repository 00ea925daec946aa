// Holding a server through the client object, against the switch in this process with a port
// layer that grants one holder at a time: holds are counted per client object, only the last
// release tells the server, and a refusal names the holder.
#include "support/TestSupport.h"

#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"

#include <atomic>
#include <mutex>

namespace {

class CHoldingServer : public IServerObject {
 public:
  explicit CHoldingServer(CNetSwitch* sw) : m_switch(sw) {}
  std::atomic<int> connects{0}, disconnects{0};

  void DeliverPacket(IpcPacket p) override {
    std::lock_guard l(m_lock);
    const SW_ADDR from = p.header.src;
    if (p.header.packetId == PACKET_ID_CONNECTCLIENT && p.payload.size() == 142) {
      ++connects;
      auto* r = reinterpret_cast<uint8_t*>(p.payload.data());
      const bool granted = m_holder.IsZero() || m_holder == from;
      if (granted) {
        m_holder = from;
        m_name = FixedText(r, 128);
      } else {
        PutFixedText(r, 128, m_name);
      }
      PutU32(r + 138, granted ? 1 : 0);
      m_switch->FromServerObject(IpcPacket{p.header.AnswerHeader(142), p.payload});
    } else if (p.header.packetId == PACKET_ID_DISCONNECTCLIENT) {
      ++disconnects;
      if (m_holder == from) m_holder = SW_ADDR{};
    }
  }
  SW_ADDR HolderAddress() const override {
    std::lock_guard l(m_lock);
    return m_holder;
  }
  QByteArray HolderName() const override {
    std::lock_guard l(m_lock);
    return m_name;
  }

 private:
  CNetSwitch* m_switch;
  mutable std::mutex m_lock;
  SW_ADDR m_holder;
  QByteArray m_name;
};

template <class F>
bool WaitFor(F f) {
  for (int i = 0; i < 250 && !f(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  return f();
}

}  // namespace

TEST(ServerHold, HoldsAreCountedAndARefusalNamesTheHolder) {
  k7test::ScopedK7Env env;
  NetSwitchOptions o;
  o.port = 0;
  o.bindAddress = 0x0100007F;
  o.enableUdp = false;
  CNetSwitch sw(o);
  CHoldingServer ports(&sw);
  sw.SetServerObject(&ports);

  CK7ToolClient first, second;
  uint16_t port = sw.Port();
  ASSERT_TRUE(first.ConnectServer(kThisPcAddress, &port, nullptr));
  ASSERT_TRUE(first.ConnectServer(kThisPcAddress, &port, nullptr));
  EXPECT_EQ(ports.connects.load(), 1);  // the second hold is counted locally
  EXPECT_EQ(first.HoldCount(kThisPcAddress, port), 2);

  uint8_t state[5];
  ASSERT_TRUE(second.GetServerState(state));
  EXPECT_EQ(state[3], 1);  // held by a process of this PC
  QByteArray holder;
  EXPECT_FALSE(second.ConnectServer(kThisPcAddress, &port, &holder));
  EXPECT_EQ(holder, CK7ToolClient::GetClientName());
  EXPECT_EQ(second.FindServer(kThisPcAddress, port), -1);

  EXPECT_TRUE(first.DisconnectServer(kThisPcAddress, port));
  EXPECT_EQ(ports.disconnects.load(), 0);
  EXPECT_TRUE(first.DisconnectServer(kThisPcAddress, port));
  EXPECT_TRUE(WaitFor([&] { return ports.disconnects.load() == 1; }));
  EXPECT_FALSE(first.DisconnectServer(kThisPcAddress, port));
  EXPECT_TRUE(second.ConnectServer(kThisPcAddress, &port, nullptr));

  sw.SetServerObject(nullptr);  // the port layer goes before the switch
}
