// The server object behind a real packet switch, reached by two client objects over the local
// socket: the hold and what it allows, the 15-second rule (on an injected clock), the port
// workers, the port list and the beep. The workers get a driver with which no device answers,
// so every port is there but finds no device: a served request answers "COM port not initialized" (7), a
// refused one "server connection cut" (20).
#include "support/TestSupport.h"
#include "support/PtyPairStart.h"

#include "core/CK7ToolApp.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"
#include "server/RmteRecords.h"
#include "devicecomm/CPro2RecordQueue.h"
#include "devicecomm/K7_COM.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <chrono>
#include <thread>
#include <memory>
#include <optional>

namespace {

constexpr uint32_t kHere = kThisPcAddress;

// A port driver that can log live without a controller behind it: it
// counts starts and stops and hands its records' owner to the test.
struct CLoggingPortState {
  std::atomic<int> starts{0}, stops{0};
  std::atomic<CPro2LogOwner*> owner{nullptr};
  std::atomic<bool> logging{false};
  std::atomic<bool> refuseStart{false};
  std::atomic<bool> sendOnStart{false};      // deliver a record from inside the start
  std::atomic<int> sentDuringStart{-1};      // 1 when that record found a subscriber
};

class CLoggingPort : public IComPortDriver {
 public:
  explicit CLoggingPort(CLoggingPortState* s) : m_s(s) {}
  int InitCom(int) override { return 0; }
  void CloseCom() override {}
  bool IsOpen() const override { return m_s->logging; }
  uint8_t Result() const override { return 0; }
  bool ReadK7Block(const uint8_t*, uint8_t, uint8_t*) override { return false; }
  bool WriteK7Block(const uint8_t*, uint8_t, uint8_t*) override { return false; }
  bool SelectBlockBank(const uint8_t*, uint8_t) override { return false; }
  bool GetK7State(const uint8_t*, uint8_t, uint8_t*) override { return false; }
  bool IsPro2Logable(QByteArray* name) override {
    *name = "K7p station 4";
    return true;
  }
  bool StartPro2Logging(CPro2LogOwner* owner) override {
    ++m_s->starts;
    if (m_s->refuseStart) return false;
    m_s->owner = owner;
    m_s->logging = true;
    if (m_s->sendOnStart)
      m_s->sentDuringStart = owner->SendPro2LogMessage(QByteArray("m").leftJustified(17, '\0')) ? 1 : 0;
    return true;
  }
  void StopPro2Logging() override {
    if (m_s->logging.exchange(false)) ++m_s->stops;
  }
  bool IsLogging() const override { return m_s->logging; }
  QByteArray MakeDeviceInfoRecord() override { return QByteArray("n").leftJustified(46, '\0'); }

 private:
  CLoggingPortState* m_s;
};

QByteArray Record(uint32_t cmd, int size, uint32_t com) {
  QByteArray r(size, 0);
  PutU32(reinterpret_cast<uint8_t*>(r.data()), cmd);
  if (size >= 8) PutU32(reinterpret_cast<uint8_t*>(r.data()) + 4, com);
  return r;
}

// A block request for COM `com`: status block (type 0x18), 3000 ms transfer time-out.
QByteArray BlockRecord(uint32_t cmd, uint32_t com) {
  QByteArray r = Record(cmd, kRmteComRequestSize, com);
  auto* p = reinterpret_cast<uint8_t*>(r.data());
  PutU32(p + 8, 0x00000001);
  PutU32(p + 12, 0x18u | (3000u << 8));
  return r;
}

uint32_t U32(const QByteArray& a, int at) {
  return GetU32(reinterpret_cast<const uint8_t*>(a.constData()) + at);
}

class ServerObjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetSwitchOptions o;
    o.port = 0;
    o.bindAddress = 0x0100007F;  // 127.0.0.1 in network order
    o.enableUdp = false;
    m_switch = std::make_unique<CNetSwitch>(o);
    ASSERT_TRUE(m_switch->IsListening());
    m_server = std::make_unique<CK7ToolServer>(
        [this](IpcPacket p) { m_switch->FromServerObject(std::move(p)); });
    m_server->SetClock([this] { return m_now.load(); });
    m_server->SetDriverFactory([](unsigned, const QString&) { return MakeAbsentComPortDriver(); });
    m_switch->SetServerObject(m_server.get());
    m_port = m_switch->Port();
    a = std::make_unique<CK7ToolClient>();
    b = std::make_unique<CK7ToolClient>();
  }
  void TearDown() override {
    a.reset();
    b.reset();
    if (m_server) m_server->Close();
    m_switch.reset();
    m_server.reset();
  }

  std::optional<QByteArray> Ask(CK7ToolClient& c, const QByteArray& rec, uint32_t timeoutMs = 5000) {
    return c.RemoteCommand(kHere, m_port, rec, rec.size(), timeoutMs);
  }
  bool Hold(CK7ToolClient& c, QByteArray* holder = nullptr) {
    uint16_t port = m_port;
    return c.ConnectServer(kHere, &port, holder);
  }

  k7test::ScopedK7Env m_env;
  std::atomic<int64_t> m_now{1000000};
  std::unique_ptr<CNetSwitch> m_switch;
  std::unique_ptr<CK7ToolServer> m_server;
  uint16_t m_port = 0;
  std::unique_ptr<CK7ToolClient> a, b;
};

// Client A holds the server. Reads and state queries are served for anyone; opening, closing
// and writing a port are refused to B with result 20 (INIT_COM with kind 0 and offset 4
// untouched), while A is served. A silent A keeps the hold for 15 s; after that the first
// packet of B drops it, and B's CONNECTCLIENT gets it.
TEST_F(ServerObjectTest, HolderRuleWithTwoClients) {
  ASSERT_TRUE(Hold(*a));
  EXPECT_EQ(m_server->HolderName(), CK7ToolClient::GetClientName());
  QByteArray holder;
  EXPECT_FALSE(Hold(*b, &holder));
  EXPECT_EQ(holder, CK7ToolClient::GetClientName());

  struct Row {
    const char* what;
    QByteArray record;
    int resultAt;
    uint32_t fromA, fromB;
  };
  const Row rows[] = {
      {"read", BlockRecord(RMTE_CMD_READK7BLOCK, 5), 274, 7, 7},
      {"read1", BlockRecord(RMTE_CMD_READK7BLOCK1, 5), 274, 7, 7},
      {"state", Record(RMTE_CMD_GETK7STATE, kGetK7StateSize, 5), 32, 7, 7},
      {"write", BlockRecord(RMTE_CMD_WRITEK7BLOCK, 5), 274, 7, 20},
      {"write1", BlockRecord(RMTE_CMD_WRITEK7BLOCK1, 5), 274, 7, 20},
      {"close", Record(RMTE_CMD_CLOSE_COM, kCloseComSize, 5), 8, 0, 20},
      {"init", Record(RMTE_CMD_INIT_COM, kInitComSize, 5), 20, 0, 20},
  };
  for (const Row& row : rows) {
    for (CK7ToolClient* c : {a.get(), b.get()}) {
      const bool isA = c == a.get();
      auto answer = Ask(*c, row.record);
      ASSERT_TRUE(answer) << row.what << (isA ? " A" : " B");
      EXPECT_EQ(U32(*answer, row.resultAt), isA ? row.fromA : row.fromB) << row.what << (isA ? " A" : " B");
      if (row.record.size() == kRmteComRequestSize) {
        EXPECT_EQ(answer->at(273), 0) << row.what;
      }
    }
  }
  // INIT_COM: the holder learns that this server knows the "1" commands; B's stays as sent.
  auto initA = Ask(*a, Record(RMTE_CMD_INIT_COM, kInitComSize, 5));
  auto initB = Ask(*b, Record(RMTE_CMD_INIT_COM, kInitComSize, 5));
  ASSERT_TRUE(initA && initB);
  EXPECT_EQ(U32(*initA, 4), 255u);
  EXPECT_EQ(U32(*initA, 8), 0xFFFFFFFFu);  // no device: no port handle
  EXPECT_EQ(U32(*initB, 4), 5u);
  EXPECT_EQ(U32(*initB, 12), 0u);

  // 10 s of A's silence: B is still refused (and its packets do not renew A's hold).
  m_now += 10000;
  EXPECT_FALSE(Hold(*b, &holder));
  EXPECT_EQ(holder, CK7ToolClient::GetClientName());
  // 16 s after A's last packet: B's request drops the hold and B gets it.
  m_now += 6000;
  ASSERT_TRUE(Hold(*b));
  auto writeA = Ask(*a, BlockRecord(RMTE_CMD_WRITEK7BLOCK, 5));
  ASSERT_TRUE(writeA);
  EXPECT_EQ(U32(*writeA, 274), 20u);
  auto writeB = Ask(*b, BlockRecord(RMTE_CMD_WRITEK7BLOCK, 5));
  ASSERT_TRUE(writeB);
  EXPECT_EQ(U32(*writeB, 274), 7u);

  // B lets go (the release is sent without an answer, so wait until the server took it): the
  // server is free again, and A (which forgets its lost hold) takes it.
  EXPECT_TRUE(b->DisconnectServer(kHere, m_port));
  for (int i = 0; i < 500 && !m_server->HolderAddress().IsZero(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(m_server->HolderAddress().IsZero());
  a->ForgetServer(kHere, m_port);
  ASSERT_TRUE(Hold(*a));
  EXPECT_FALSE(m_server->HolderAddress().IsZero());
}

// CONNECTCLIENT of another kind than 2 is refused even on a free server; records of a wrong
// size are dropped unanswered; an unknown command is echoed to a non-holder and dropped for
// the holder; one worker per port, made on first use.
TEST_F(ServerObjectTest, RefusalsSizesAndWorkers) {
  QByteArray rec(qsizetype(kConnectClientRecordSize), 0);
  PutU32(reinterpret_cast<uint8_t*>(rec.data()) + 128, 1);
  auto refused = a->Request(kHere, m_port, PACKET_ID_CONNECTCLIENT, rec, rec.size(), 5000);
  ASSERT_TRUE(refused);
  EXPECT_EQ(U32(*refused, 138), 0u);
  EXPECT_TRUE(m_server->HolderAddress().IsZero());

  QByteArray shortRead = BlockRecord(RMTE_CMD_READK7BLOCK, 3);
  shortRead.chop(1);
  EXPECT_FALSE(a->RemoteCommand(kHere, m_port, shortRead, CK7ToolClient::kAnyAnswerSize, 500));
  QByteArray longState = Record(RMTE_CMD_GETK7STATE, kGetK7StateSize + 4, 3);
  EXPECT_FALSE(a->RemoteCommand(kHere, m_port, longState, CK7ToolClient::kAnyAnswerSize, 500));
  EXPECT_FALSE(a->Request(kHere, m_port, PACKET_ID_COM + 3, QByteArray(2, '\1'),
                          CK7ToolClient::kAnyAnswerSize, 500));

  const QByteArray unknown = Record(0x10FF, 12, 3);
  auto echoed = Ask(*b, unknown);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(*echoed, unknown);
  ASSERT_TRUE(Hold(*a));
  EXPECT_FALSE(Ask(*a, unknown, 500));

  EXPECT_EQ(m_server->WorkerCount(), 1);  // COM3
  ASSERT_TRUE(Ask(*a, Record(RMTE_CMD_GETK7STATE, kGetK7StateSize, 9)));
  ASSERT_TRUE(Ask(*b, Record(RMTE_CMD_GETK7STATE, kGetK7StateSize, 9)));
  EXPECT_EQ(m_server->WorkerCount(), 2);
}

// The port list: index 0 is 3; a port mapped in "ComPorts" to a character device exists and
// is usable, one mapped to a plain file only exists, a missing device reads 0. The beep is
// answered also on a PC without a speaker.
TEST_F(ServerObjectTest, PortListAndBeep) {
  QTemporaryDir dir;
  const QString plain = dir.path() + "/not-a-tty";
  QFile f(plain);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.close();
  K7App()->WriteProfileString("ComPorts", "COM5", "/dev/null");
  K7App()->WriteProfileString("ComPorts", "COM7", plain);
  K7App()->WriteProfileString("ComPorts", "COM9", dir.path() + "/missing");

  uint8_t flags[100];
  ASSERT_TRUE(a->GetServerComPorts(kHere, m_port, flags));
  EXPECT_EQ(flags[0], 3);
  EXPECT_EQ(flags[5], kComPortExists | kComPortUsable);
  EXPECT_EQ(flags[7], kComPortExists);
  EXPECT_EQ(flags[9], 0);
  EXPECT_EQ(flags[40], 0);  // /dev/ttyUSB7: nothing plugged in
  EXPECT_TRUE(a->Beep(kHere, m_port));
}

// Live logging of a port: the first subscriber starts it, a second subscription (also a
// repeated one) adds no second start and no second entry but gets another device-info
// message; each record reaches every subscriber once; the port list shows the port as used
// and logging (7); a client that vanished is dropped by the switch's "no destination" notice
// (also from the hold); removing the last subscriber stops the logging.
TEST_F(ServerObjectTest, LogSubscribersAndFanOut) {
  CLoggingPortState port;
  m_server->SetDriverFactory([&](unsigned, const QString&) { return std::make_unique<CLoggingPort>(&port); });
  K7App()->WriteProfileString("ComPorts", "COM5", "/dev/null");
  std::mutex lock;
  std::vector<QByteArray> received;
  SetLogMessageRouter([&](uint16_t com, uint16_t, uint32_t, QByteArray& payload) {
    std::lock_guard l(lock);
    if (com == 5) received.push_back(payload);
    return true;
  });
  auto count = [&](char kind) {
    std::lock_guard l(lock);
    return std::count_if(received.begin(), received.end(), [&](const QByteArray& r) { return r.startsWith(kind); });
  };
  auto waitFor = [&](auto cond) {
    for (int i = 0; i < 500 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };

  for (CK7ToolClient* c : {a.get(), b.get(), a.get()}) {
    auto added = Ask(*c, Record(RMTE_CMD_ADDPRO2LOG, kPro2LogSubscribeSize, 5));
    ASSERT_TRUE(added);
    EXPECT_EQ(U32(*added, 8), 1u);
  }
  EXPECT_EQ(port.starts, 1);
  EXPECT_TRUE(waitFor([&] { return count('n') == 3; }));
  auto enabled = Ask(*b, Record(RMTE_CMD_PRO2LOGENABLED, kPro2LogEnabledSize, 5));
  ASSERT_TRUE(enabled);
  EXPECT_EQ(enabled->at(8), 1);
  auto logable = Ask(*b, Record(RMTE_CMD_IS_PRO2LOGABLE, kIsPro2LogableSize, 5));
  ASSERT_TRUE(logable);
  EXPECT_EQ(logable->at(8), 1);
  EXPECT_EQ(FixedText(reinterpret_cast<const uint8_t*>(logable->constData()) + 9, 260), "K7p station 4");

  ASSERT_NE(port.owner.load(), nullptr);
  const QByteArray record = QByteArray("c").leftJustified(17, '\x5A');
  EXPECT_TRUE(port.owner.load()->SendPro2LogMessage(record));
  EXPECT_TRUE(waitFor([&] { return count('c') == 2; }));
  {
    std::lock_guard l(lock);
    for (const QByteArray& r : received)
      if (r.startsWith('c')) {
        EXPECT_EQ(r, record);
      }
  }

  uint8_t flags[100];
  ASSERT_TRUE(a->GetServerComPorts(kHere, m_port, flags));
  EXPECT_EQ(flags[5], kComPortExists | kComPortUsable | kComPortLogging);

  // A holds the server and goes away without a word: the next record cannot reach it, the
  // switch reports it gone, and it loses both its subscription and its hold.
  ASSERT_TRUE(Hold(*a));
  a.reset();
  // (Records go out until the switch has seen the connection end.)
  for (int i = 0; i < 250 && !m_server->HolderAddress().IsZero(); ++i) {
    EXPECT_TRUE(port.owner.load()->SendPro2LogMessage(record));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(m_server->HolderAddress().IsZero());
  EXPECT_EQ(port.stops, 0);  // B still listens

  // B, the last subscriber, leaves (the client sends REMOVEPRO2LOG without waiting).
  b->RemoteCommand(kHere, m_port, Record(RMTE_CMD_REMOVEPRO2LOG, kPro2LogSubscribeSize, 5), 0, 1000);
  EXPECT_TRUE(waitFor([&] { return port.stops == 1; }));
  EXPECT_FALSE(port.owner.load()->SendPro2LogMessage(record));  // nobody listens any more
  m_server->Close();  // the workers and their drivers go while `port` still exists
  SetLogMessageRouter(nullptr);
}

// Live logging end to end with the server's own port driver: COM5 is mapped to one end of a
// pty pair with a simulated Rududori2 controller on the other. A subscribing client gets the
// device-info record, then the records of the telegrams the controller pushes (an "M"
// telegram becomes an "m" record carrying its word); when the client leaves, the controller
// is logged off.
TEST_F(ServerObjectTest, LiveLogFromSimulatedControllerReachesTheClient) {
  k7sim::CPtyPair pty;
  K7_START_PTY_PAIR(pty);
  k7sim::CK7Simulator sim(k7sim::CK7SimConfig{});
  ASSERT_TRUE(sim.Start(k7::OpenSerialLine(pty.End(1))));
  {
    // No part in use: the image synchronisation before the logon reads only the headers.
    auto simLock = sim.Locked();
    for (int bank = 0; bank < 4; ++bank) {
      k7sim::Block& header = *sim.Device().Find(bank, 32);
      std::fill(header.begin() + 97, header.begin() + 128, 0);
    }
  }
  // Pushes "M" telegrams numbered from kFirst while logged on.
  constexpr uint32_t kFirst = 0x00C0FFEE;
  std::atomic<uint32_t> pushed{0};
  sim.SetPushSource([&]() -> QByteArray {
    if (pushed >= 200) return {};
    uint8_t t[12] = {};
    t[0] = 'M';
    k7sim::PutU32(&t[1], kFirst + pushed++);
    t[5] = 1 << 3, t[8] = 2;
    const uint16_t sum = k7sim::CK7Simulator::Sum16(t, 9);
    t[9] = uint8_t(sum), t[10] = uint8_t(sum >> 8), t[11] = ';';
    return QByteArray(reinterpret_cast<const char*>(t), 12);
  });

  m_server->SetDriverFactory(MakeK7ComPortDriver);
  K7App()->WriteProfileString("ComPorts", "COM5", pty.End(0));
  std::mutex lock;
  std::vector<QByteArray> received;
  SetLogMessageRouter([&](uint16_t com, uint16_t, uint32_t, QByteArray& payload) {
    std::lock_guard l(lock);
    if (com == 5) received.push_back(payload);
    return true;
  });
  auto pushedRecords = [&] {
    std::lock_guard l(lock);
    std::vector<uint32_t> words;
    for (const QByteArray& r : received)
      if (r.startsWith('m') && r.size() >= 5) words.push_back(U32(r, 1));
    return words;
  };
  auto waitFor = [&](auto cond) {
    for (int i = 0; i < 3000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return cond();
  };

  auto added = Ask(*a, Record(RMTE_CMD_ADDPRO2LOG, kPro2LogSubscribeSize, 5));
  ASSERT_TRUE(added);
  EXPECT_EQ(U32(*added, 8), 1u);
  EXPECT_TRUE(waitFor([&] { return pushedRecords().size() >= 20; }));
  EXPECT_TRUE(sim.LoggedOn());
  {
    std::lock_guard l(lock);
    ASSERT_FALSE(received.empty());
    EXPECT_TRUE(received.front().startsWith('n'));  // who the client listens to comes first
  }
  // In order and without gaps, from the first telegram on.
  const std::vector<uint32_t> words = pushedRecords();
  for (size_t i = 0; i < words.size(); ++i) EXPECT_EQ(words[i], kFirst + i) << i;
  uint8_t flags[100];
  ASSERT_TRUE(a->GetServerComPorts(kHere, m_port, flags));
  EXPECT_TRUE(flags[5] & kComPortLogging);

  // The client sends REMOVEPRO2LOG without waiting for an answer; the port logs the
  // controller off.
  a->RemoteCommand(kHere, m_port, Record(RMTE_CMD_REMOVEPRO2LOG, kPro2LogSubscribeSize, 5), 0, 1000);
  EXPECT_TRUE(waitFor([&] { return !sim.LoggedOn(); }));
  EXPECT_TRUE(waitFor([&] { return a->GetServerComPorts(kHere, m_port, flags) && !(flags[5] & kComPortLogging); }));
  SetLogMessageRouter(nullptr);
  m_server->Close();
  sim.Stop();
}

// A ttyS node is a serial port only when the kernel found a UART behind it (sysfs "type");
// USB and ACM devices count as serial ports whenever they are there.
TEST(ComPortList, DefaultMapAndSerialProbe) {
  const struct {
    unsigned com;
    const char* path;
  } map[] = {{1, "/dev/ttyS0"}, {32, "/dev/ttyS31"}, {33, "/dev/ttyUSB0"},
             {64, "/dev/ttyUSB31"}, {65, "/dev/ttyACM0"}, {99, "/dev/ttyACM34"}, {0, ""}, {100, ""}};
  for (const auto& m : map) EXPECT_EQ(CComPortList::DefaultDevicePath(m.com), QString(m.path)) << m.com;

  if (!QFile::exists("/dev/ttyS0")) GTEST_SKIP() << "no /dev/ttyS0 node";
  QTemporaryDir sys;
  const QString typeDir = sys.path() + "/class/tty/ttyS0";
  ASSERT_TRUE(QDir().mkpath(typeDir));
  QFile type(typeDir + "/type");
  ASSERT_TRUE(type.open(QIODevice::WriteOnly));
  type.write("0\n");
  type.close();
  EXPECT_EQ(CComPortList::ProbeDevice("/dev/ttyS0", sys.path()), 0);
  ASSERT_TRUE(type.open(QIODevice::WriteOnly | QIODevice::Truncate));
  type.write("4\n");  // a 16550A
  type.close();
  EXPECT_EQ(CComPortList::ProbeDevice("/dev/ttyS0", sys.path()), kComPortExists | kComPortUsable);
}

// The logging thread may deliver its first record before the start call returns: the new
// subscriber must already be listed then, or the worker finds nobody and stops logging.
// A start that fails answers "not added".
TEST_F(ServerObjectTest, SubscriberListedBeforeLoggingStarts) {
  CLoggingPortState port;
  port.sendOnStart = true;
  port.refuseStart = true;
  m_server->SetDriverFactory([&](unsigned, const QString&) { return std::make_unique<CLoggingPort>(&port); });
  K7App()->WriteProfileString("ComPorts", "COM5", "/dev/null");
  auto refused = Ask(*a, Record(RMTE_CMD_ADDPRO2LOG, kPro2LogSubscribeSize, 5));
  ASSERT_TRUE(refused);
  EXPECT_EQ(U32(*refused, 8), 0u);
  port.refuseStart = false;
  auto added = Ask(*a, Record(RMTE_CMD_ADDPRO2LOG, kPro2LogSubscribeSize, 5));
  ASSERT_TRUE(added);
  EXPECT_EQ(U32(*added, 8), 1u);
  EXPECT_EQ(port.sentDuringStart, 1);
  EXPECT_EQ(port.stops, 0);
  m_server->Close();  // the workers and their drivers go while `port` still exists
}

// The adapter ports that start detection with kind 7 come from the server's settings.
TEST(ComPortList, AdapterMatchFromSettings) {
  k7test::ScopedK7Env env;
  QTemporaryDir sys;
  ASSERT_TRUE(QDir().mkpath(sys.path() + "/bus/usb/drivers/k7adapter"));
  ASSERT_TRUE(QDir().mkpath(sys.path() + "/class/tty/ttyUSB9/device"));
  ASSERT_TRUE(QFile::link(sys.path() + "/bus/usb/drivers/k7adapter",
                          sys.path() + "/class/tty/ttyUSB9/device/driver"));
  K7App()->WriteProfileString("ComPorts", "AdapterDrivers", "other, K7Adapter");
  CComPortList::LoadAdapterMatch(sys.path());
  EXPECT_TRUE(K7_COM::IsUsbAdapterPort("/dev/ttyUSB9"));
  K7App()->WriteProfileString("ComPorts", "AdapterDrivers", QString());
  CComPortList::LoadAdapterMatch(sys.path());
  EXPECT_FALSE(K7_COM::IsUsbAdapterPort("/dev/ttyUSB9"));
  // Named by COM number: any device behind COM5 or COM12, nothing else.
  K7App()->WriteProfileString("ComPorts", "AdapterPorts", "com5 COM12,x,COM100");
  CComPortList::LoadAdapterMatch(sys.path());
  EXPECT_TRUE(K7_COM::IsUsbAdapterPort("/dev/pts/3", 5));
  EXPECT_TRUE(K7_COM::IsUsbAdapterPort("/dev/pts/3", 12));
  EXPECT_FALSE(K7_COM::IsUsbAdapterPort("/dev/pts/3", 6));
  EXPECT_FALSE(K7_COM::IsUsbAdapterPort("/dev/pts/3"));
  K7_COM::SetUsbAdapterMatch({});
}

}  // namespace
