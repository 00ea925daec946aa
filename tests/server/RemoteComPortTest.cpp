// The remote port against a scripted server of the older kind (it does not answer INIT_COM
// with 255, so the client must select block banks itself) behind a real packet switch: the
// requests it sends, in order, for bank selection, the one re-take of a lost hold, a refused
// hold, and a read with no time-out.
#include "support/TestSupport.h"

#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/RemoteComPort.h"
#include "server/RmteRecords.h"

#include <QStringList>

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

namespace {

class COlderServer : public IServerObject {
 public:
  explicit COlderServer(CNetSwitch* sw) : m_switch(sw) {}

  bool grantHold = true;
  uint32_t writeResult = 0;  // ComResult of block writes (20: "not the holder")

  void DeliverPacket(IpcPacket p) override {
    std::lock_guard l(m_lock);
    auto* r = reinterpret_cast<uint8_t*>(p.payload.data());
    if (p.header.packetId == PACKET_ID_CONNECTCLIENT && p.payload.size() == 142) {
      m_log << "hold";
      PutU32(r + 138, grantHold ? 1 : 0);
    } else if (p.header.packetId > PACKET_ID_COM && p.header.packetId <= PACKET_ID_COM_LAST &&
               p.payload.size() >= 8) {
      const uint32_t cmd = GetU32(r);
      if (cmd == RMTE_CMD_INIT_COM) {
        m_log << "init";
        PutU32(r + 8, 7);   // port handle
        PutU32(r + 12, 5);  // kind found
        PutU32(r + 20, 0);
      } else if (cmd == RMTE_CMD_CLOSE_COM) {
        m_log << "close";
        PutU32(r + 8, 0);
      } else if (cmd == RMTE_CMD_READK7BLOCK || cmd == RMTE_CMD_WRITEK7BLOCK) {
        const bool write = cmd == RMTE_CMD_WRITEK7BLOCK;
        m_log << QStringLiteral("%1 type %2 bank %3")
                     .arg(write ? "write" : "read")
                     .arg(r[12], 2, 16, QLatin1Char('0'))
                     .arg(r[11]);
        if (write && r[12] == 0x98) m_bank = r[17 + 192];
        if (!write && r[12] == 0x18) r[17 + 192] = m_bank;
        const uint32_t result = write ? writeResult : 0;
        r[273] = result == 0 ? 1 : 0;
        PutU32(r + 274, result);
      } else {
        return;
      }
    } else {
      return;
    }
    m_switch->FromServerObject(IpcPacket{p.header.AnswerHeader(uint32_t(p.payload.size())), p.payload});
  }
  SW_ADDR HolderAddress() const override { return {}; }
  QByteArray HolderName() const override { return "someone else"; }

  // What was asked since the last call, one request per line.
  std::string TakeLog() {
    std::lock_guard l(m_lock);
    QStringList out;
    out.swap(m_log);
    return out.join('\n').toStdString();
  }

 private:
  CNetSwitch* m_switch;
  std::mutex m_lock;
  QStringList m_log;
  uint8_t m_bank = 0;
};

class RemoteComPortTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetSwitchOptions o;
    o.port = 0;
    o.bindAddress = 0x0100007F;
    o.enableUdp = false;
    m_switch = std::make_unique<CNetSwitch>(o);
    ASSERT_TRUE(m_switch->IsListening());
    m_server = std::make_unique<COlderServer>(m_switch.get());
    m_switch->SetServerObject(m_server.get());
    CreateGlobalClient();
  }
  void TearDown() override {
    DestroyGlobalClient();
    m_switch.reset();
  }
  std::unique_ptr<CRemoteComPort> Port() {
    return std::make_unique<CRemoteComPort>(kThisPcAddress, m_switch->Port(), 3);
  }

  k7test::ScopedK7Env m_env;
  std::unique_ptr<CNetSwitch> m_switch;
  std::unique_ptr<COlderServer> m_server;
};

// A part block of bank 2: status read, status write with the new bank, then the block; the
// same block again right after needs neither. A transfer time-out of 0 sends nothing.
TEST_F(RemoteComPortTest, OlderServerGetsBankSelectedByTheClient) {
  auto port = Port();
  ASSERT_EQ(port->InitCom(0), 5);
  EXPECT_FALSE(port->ExtendedCommands());
  EXPECT_EQ(port->PortHandle(), 7u);
  const uint64_t part = CRemoteComPort::MakeAddress(2u << 24, 0x25, 5000);
  uint8_t block[256];
  ASSERT_TRUE(port->ReadK7Block(part, 0, block));
  ASSERT_TRUE(port->ReadK7Block(part, 0, block));
  EXPECT_EQ(m_server->TakeLog(),
            "hold\ninit\nread type 18 bank 0\nwrite type 98 bank 2\nread type 25 bank 2\n"
            "read type 25 bank 2");
  EXPECT_EQ(port->StatusBlock()[192], 2);

  EXPECT_FALSE(port->ReadK7Block(CRemoteComPort::MakeAddress(0, 0x25, 0), 0, block));
  EXPECT_EQ(port->LastResult(), 7u);
  EXPECT_EQ(m_server->TakeLog(), "");
}

// A server that answers every write with 20 is held again once, and the second refusal is
// the answer; a server that refuses the hold leaves InitCom with kind 0 and result 7.
TEST_F(RemoteComPortTest, LostHoldIsRetakenOnceAndRefusedHoldFails) {
  auto port = Port();
  ASSERT_EQ(port->InitCom(0), 5);
  m_server->TakeLog();
  m_server->writeResult = kComResultNotHolder;
  uint8_t block[256] = {};
  EXPECT_FALSE(port->WriteK7Block(CRemoteComPort::MakeAddress(0, 0x98, 3000), 0, block));
  EXPECT_EQ(port->LastResult(), kComResultNotHolder);
  EXPECT_EQ(m_server->TakeLog(), "write type 98 bank 0\nhold\nwrite type 98 bank 0");
  port.reset();
  m_server->TakeLog();

  m_server->grantHold = false;
  auto other = Port();
  EXPECT_EQ(other->InitCom(0), 0);
  EXPECT_EQ(other->LastResult(), 7u);
  EXPECT_FALSE(other->IsHolding());
  EXPECT_EQ(m_server->TakeLog(), "hold");
}

}  // namespace
