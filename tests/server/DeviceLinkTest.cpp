// The switch speaks with a (fake) network unit over real UDP sockets, and a process of the PC
// reaches the controllers behind the unit's ports as it reaches any server's: through the
// client object and CRemoteComPort, as /BACKUP does.
#include "support/SimBackupEntry.h"
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/DeviceImage.h"
#include "k7unit/CK7Unit.h"
#include "server/BackupCommand.h"
#include "server/DeviceFrame.h"
#include "server/DeviceLink.h"
#include "server/DevicePortMirror.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/RemoteComPort.h"
#include "server/RmteRecords.h"

#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using k7unit::CK7Unit;
using k7unit::CK7UnitConfig;
using k7unit::CK7UnitFaults;

constexpr uint32_t kServerAddress = 0x0100007F;  // 127.0.0.1
constexpr int kWaitMs = 20000;                   // a generous limit for things that must happen

bool Eventually(const std::function<bool()>& pred, int timeoutMs = kWaitMs) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Live-log records that reach this process, in arrival order.
class CRecordSink {
 public:
  CRecordSink() {
    SetLogMessageRouter([this](uint16_t com, uint16_t port, uint32_t address, QByteArray& payload) {
      std::lock_guard l(m_lock);
      m_records.push_back(Record{com, port, address, payload});
      return true;
    });
  }
  ~CRecordSink() { SetLogMessageRouter(nullptr); }
  struct Record {
    uint16_t com, port;
    uint32_t address;
    QByteArray payload;
  };
  std::vector<Record> Take() {
    std::lock_guard l(m_lock);
    return m_records;
  }
  // The records as text: "a:<word hex>", "c:<code>/<value>", "n", "m", "l", "t".
  std::vector<std::string> Kinds() {
    std::vector<std::string> out;
    for (const Record& r : Take()) {
      const char k = r.payload.isEmpty() ? '?' : r.payload[0];
      std::string s(1, k);
      if (k == 'a') s += ":" + r.payload.mid(1, 4).toHex().toStdString();
      if (k == 'c') s += ":" + std::to_string(GetU32(r.payload, 1)) + "/" + std::to_string(GetU32(r.payload, 5));
      out.push_back(s);
    }
    return out;
  }

 private:
  std::mutex m_lock;
  std::vector<Record> m_records;
};

QByteArray Sub(char kind, std::initializer_list<uint8_t> bytes) { return k7unit::CK7Unit::SubRecord(kind, bytes); }

QByteArray Record(uint32_t cmd, int size, uint32_t com) {
  QByteArray r(size, 0);
  PutU32(reinterpret_cast<uint8_t*>(r.data()), cmd);
  PutU32(reinterpret_cast<uint8_t*>(r.data()) + 4, com);
  return r;
}

// This PC's ports as a unit sees them when it asks this server: COM 1 and 4, a hold granted
// to anyone who names himself, and block reads that answer with bank and type in every byte.
class CPortListServer : public IServerObject {
 public:
  explicit CPortListServer(CNetSwitch* sw) : m_switch(sw) {}
  void DeliverPacket(IpcPacket p) override {
    auto* r = reinterpret_cast<uint8_t*>(p.payload.data());
    if (p.header.packetId == PACKET_ID_FILE && p.payload.size() == kGetComsSize) {
      r[4] = 3;
      r[4 + 1] = 3;
      r[4 + 4] = 3 | 4;
    } else if (p.header.packetId == PACKET_ID_CONNECTCLIENT && p.payload.size() == qsizetype(kConnectClientRecordSize)) {
      PutU32(r + 138, FixedText(r, 128).isEmpty() ? 0 : 1);
    } else if (p.header.packetId == PACKET_ID_COM + 3 && p.payload.size() == kRmteComRequestSize &&
               GetU32(r) == RMTE_CMD_READK7BLOCK1) {
      std::memset(r + 17, r[11] ^ r[12], 256);
      r[273] = 1;
      PutU32(r + 274, 0);
    } else {
      return;
    }
    m_switch->FromServerObject(IpcPacket{p.header.AnswerHeader(uint32_t(p.payload.size())), p.payload});
  }
  SW_ADDR HolderAddress() const override { return {}; }
  QByteArray HolderName() const override { return {}; }

 private:
  CNetSwitch* m_switch;
};

class DeviceLinkTest : public ::testing::Test {
 protected:
  void SetUp() override {}
  // Starts the switch (short link timings) and the unit with the given faults.
  void Start(CK7UnitConfig config = {}, CK7UnitFaults faults = {}, int64_t silenceMs = 15000) {
    NetSwitchOptions o;
    o.port = 0;
    o.bindAddress = kServerAddress;
    o.keepAliveMs = std::min<int64_t>(4900, silenceMs / 3);
    o.silenceLimitMs = silenceMs;
    m_switch = std::make_unique<CNetSwitch>(o);
    ASSERT_TRUE(m_switch->IsListening());
    DeviceLinkOptions d;
    d.timing.resendMs = 40;
    d.timing.ackDelayMs = 10;
    d.timing.keepAliveMs = m_keepAliveMs;
    m_switch->DeviceLinks().SetOptions(d);
    m_server = std::make_unique<CPortListServer>(m_switch.get());
    m_switch->SetServerObject(m_server.get());
    CreateGlobalClient();
    config.resendMs = 40;
    m_unit = std::make_unique<CK7Unit>(config);
    m_unit->SetFaults(faults);
    ASSERT_TRUE(m_unit->Start());
  }
  void TearDown() override {
    DestroyGlobalClient();
    m_switch.reset();
    m_unit.reset();
  }
  std::unique_ptr<CRemoteComPort> Port(uint32_t com) {
    return std::make_unique<CRemoteComPort>(m_unit->Address(), m_unit->Port(), com);
  }
  std::optional<QByteArray> Command(const QByteArray& record, int timeoutMs = 5000) {
    return GetGlobalClient()->RemoteCommand(m_unit->Address(), m_unit->Port(), record, record.size(), timeoutMs);
  }
  // Reads n blocks of COM 3 in a fixed order and checks each against the controller's memory.
  void ReadBlocksInOrder(int n) {
    auto port = Port(3);
    ASSERT_EQ(port->InitCom(0), 6);
    ASSERT_TRUE(port->ExtendedCommands());
    std::vector<std::array<int, 3>> expected;
    for (int i = 0; i < n; ++i) {
      const int bank = i % 5 == 4 ? 8 : i % 4, type = bank == 8 ? 32 : 32 + (i % 32);
      uint8_t block[256];
      ASSERT_TRUE(port->ReadK7Block(CRemoteComPort::MakeAddress(uint32_t(bank) << 24, uint8_t(type), 5000), 0, block))
          << "read " << i << " result " << port->LastResult();
      auto l = m_unit->Locked();
      const k7sim::Block* want = m_unit->Device(2).Find(bank, type);
      ASSERT_NE(want, nullptr);
      ASSERT_EQ(0, std::memcmp(block, want->data(), 256)) << "read " << i;
      expected.push_back({2, bank, type});
    }
    // The unit executed every read once, in the order asked.
    EXPECT_EQ(m_unit->ReadLog(), expected);
  }

  k7test::ScopedK7Env m_env;
  int64_t m_keepAliveMs = 600000;
  std::unique_ptr<CNetSwitch> m_switch;
  std::unique_ptr<CPortListServer> m_server;
  std::unique_ptr<CK7Unit> m_unit;
};

// 70 reads (the link's numbers wrap past 63) without faults: each comes back with the
// controller's bytes, the unit executes each once and in order.
TEST_F(DeviceLinkTest, BlockReadsThroughRemoteComPort) {
  Start();
  ReadBlocksInOrder(70);
  EXPECT_EQ(m_switch->DeviceLinks().LinkCount(), 1);
  // The status block comes through too (its clock words tick; the rest is the controller's).
  auto port = Port(3);
  ASSERT_EQ(port->InitCom(0), 6);
  uint8_t status[256];
  ASSERT_TRUE(port->ReadK7Block(CRemoteComPort::MakeAddress(0, 0x18, 5000), 0, status));
  auto l = m_unit->Locked();
  const k7sim::Block want = m_unit->Device(2).StatusForRead();
  EXPECT_EQ(0, std::memcmp(status, want.data(), k7sim::kStatusClock));
}

// The same with 20 % of the datagrams lost in each direction, 10 % duplicated and 10 %
// reordered.
TEST_F(DeviceLinkTest, BlockReadsSurviveLossDuplicatesAndReordering) {
  Start({}, CK7UnitFaults{0.2, 0.2, 0.1, 0.1, 7});
  ReadBlocksInOrder(70);
  const auto counts = m_unit->Counts();
  EXPECT_GT(counts.duplicates, 0);  // the faults did happen
  EXPECT_EQ(counts.blockReads, 70);
}


// "/BACKUP <unit>:<port>.3" in this process: the archive holds the controller behind the
// unit's port block for block, as a backup of a port of this PC does (1 and 16 programs).
TEST_F(DeviceLinkTest, BackupOfAUnitPort) {
  K7_REQUIRE_TOOL("python3");
  for (bool sixteen : {false, true}) {
    SCOPED_TRACE(sixteen);
    CK7UnitConfig c;
    c.sixteenBanks = sixteen;
    Start(c, CK7UnitFaults{0.1, 0.1, 0.05, 0.05, 5});
    const QString file = m_env.Root() + QStringLiteral("/unit%1.K7B").arg(sixteen);
    const QString address = QStringLiteral("%1:%2.3").arg(QString::fromLatin1(WireAddressText(m_unit->Address()))).arg(m_unit->Port());
    ASSERT_EQ(BackupCommand(address, file), 0u);
    QByteArray want;
    {
      auto l = m_unit->Locked();
      want = k7test::ExpectedBackupEntry(m_unit->Device(2));
    }
    const char* script =
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "sys.stdout.buffer.write(z.read(z.namelist()[0], pwd=bytes.fromhex(sys.argv[2])))\n";
    QByteArray got;
    ASSERT_EQ(k7test::RunTool("python3", {"-c", script, file, BackupArchivePassword().toHex()}, &got), 0);
    ASSERT_EQ(got.size(), want.size());
    const qsizetype statusAt = sixteen ? qsizetype(DeviceImage::kStatusOffset) : qsizetype(DeviceImage::kProgramSize);
    for (int i : {184, 185, 186, 187, 188, 189, 190, 191, 192}) got[statusAt + i] = want[statusAt + i] = 0;
    EXPECT_TRUE(got == want);
    TearDown();
  }
}

// A port command for COM 17 would become another op's frame for COM 1: it is answered "no
// route" and never reaches the unit. CLOSE_COM is answered by the switch itself.
TEST_F(DeviceLinkTest, PortCommandsTheUnitNeverSees) {
  Start();
  auto port = Port(1);
  ASSERT_EQ(port->InitCom(0), 6);
  const auto before = m_unit->Counts();
  QByteArray init = Record(RMTE_CMD_INIT_COM, kInitComSize, 17);
  EXPECT_FALSE(GetGlobalClient()->Request(m_unit->Address(), m_unit->Port(), PACKET_ID_COM + 17, init,
                                          kInitComSize, 20000));
  QByteArray close = Record(RMTE_CMD_CLOSE_COM, kCloseComSize, 1);
  PutU32(reinterpret_cast<uint8_t*>(close.data()) + 8, 99);
  auto a = GetGlobalClient()->Request(m_unit->Address(), m_unit->Port(), PACKET_ID_COM + 1, close, kCloseComSize, 5000);
  ASSERT_TRUE(a);
  EXPECT_EQ(GetU32(*a, 8), 0u);
  const auto after = m_unit->Counts();
  EXPECT_EQ(after.ops, before.ops);
}

// Two processes ask the unit for its information at once; one answer frame answers both.
TEST_F(DeviceLinkTest, TwoAskersAnsweredFromOneDiscoveryFrame) {
  CK7UnitConfig c;
  c.answerLinkDiscovery = false;
  Start(c);
  uint8_t flags[100];
  ASSERT_TRUE(GetGlobalClient()->GetServerComPorts(m_unit->Address(), m_unit->Port(), flags));
  EXPECT_EQ(flags[0], 3);
  EXPECT_EQ(flags[1], 3);
  EXPECT_EQ(flags[16], 3);
  EXPECT_EQ(flags[17], 0);
  const QByteArray host = WireAddressText(m_unit->Address());
  ServerInfo a, b;
  bool okA = false, okB = false;
  std::thread ta([&] { okA = GetGlobalClient()->GetServerInfo(host, m_unit->Port(), &a, 10000); });
  std::thread tb([&] { okB = GetGlobalClient()->GetServerInfo(host, m_unit->Port(), &b, 10000); });
  ASSERT_TRUE(Eventually([&] { return m_unit->LinkDiscoverySlots().size() >= 2; }));
  m_unit->SendLinkDiscoveryAnswer(m_unit->LinkDiscoverySlots()[0]);
  ta.join();
  tb.join();
  ASSERT_TRUE(okA);
  ASSERT_TRUE(okB);
  EXPECT_EQ(m_unit->Counts().discoveryAnswers, 1);
  for (const ServerInfo* i : {&a, &b}) {
    EXPECT_EQ(i->block.computerName, "K7Unit");
    EXPECT_EQ(i->block.version, "2.3.5.1");
    EXPECT_EQ(i->address, m_unit->Address());
    EXPECT_EQ(i->port, m_unit->Port());
  }
}

// A quiet link sends acknowledgements as keep-alives and op 10; with nothing else passing it
// ends after the silence limit with a close frame, and the next request opens it again. A
// close frame from the unit ends it at once.
TEST_F(DeviceLinkTest, KeepAliveAndLinkEnd) {
  m_keepAliveMs = 100;
  Start({}, {}, 1500);
  uint8_t flags[100];
  ASSERT_TRUE(GetGlobalClient()->GetServerComPorts(m_unit->Address(), m_unit->Port(), flags));
  ASSERT_TRUE(Eventually([&] {
    const auto c = m_unit->Counts();
    return c.acks >= 2 && c.keepAlives >= 1;
  }));
  ASSERT_TRUE(Eventually([&] { return m_unit->Counts().closes >= 1; }));
  ASSERT_TRUE(Eventually([&] { return m_switch->DeviceLinks().LinkCount() == 0; }));
  ASSERT_TRUE(GetGlobalClient()->GetServerComPorts(m_unit->Address(), m_unit->Port(), flags));
  EXPECT_EQ(m_unit->Counts().openRequests, 2);
  EXPECT_EQ(m_switch->DeviceLinks().LinkCount(), 1);
  m_unit->CloseLink();
  ASSERT_TRUE(Eventually([&] { return m_switch->DeviceLinks().LinkCount() == 0; }));
}

// The unit's pushes reach the subscribed process in order; the first measured value starts
// the image read of the port and is delivered, time-stamped anew, once the status block is in.
// The image lands in the unit's cache archive, which outside tools open with the password.
// A second subscription finds the cache of the same controller and stops after page 1.
class DeviceLogTest : public DeviceLinkTest, public ::testing::WithParamInterface<double> {};

TEST_P(DeviceLogTest, PushesReachTheSubscriberAndTheImageIsMirrored) {
  const double loss = GetParam();
  Start({}, CK7UnitFaults{loss, loss, loss / 2, loss / 2, 11});
  CRecordSink sink;
  auto added = Command(Record(RMTE_CMD_ADDPRO2LOG, kPro2LogSubscribeSize, 2));
  ASSERT_TRUE(added);
  EXPECT_EQ(GetU32(*added, 8), 1u);
  EXPECT_EQ(GetU32(*added, 12), 0u);
  ASSERT_TRUE(m_unit->Logging(1));
  for (uint8_t i = 1; i <= 5; ++i) ASSERT_TRUE(m_unit->Push(1, Sub('F', {i, 0, 1, 0})));
  ASSERT_TRUE(Eventually([&] { return sink.Take().size() >= 6; }));
  std::vector<std::string> want = {"n", "a:01000100", "a:02000100", "a:03000100", "a:04000100", "a:05000100"};
  EXPECT_EQ(sink.Kinds(), want);
  for (const auto& r : sink.Take()) {
    EXPECT_EQ(r.com, 2);
    EXPECT_EQ(r.address, m_unit->Address());
    EXPECT_EQ(r.port, m_unit->Port());
  }

  ASSERT_TRUE(m_unit->Push(1, Sub('M', {1, 2, 3, 4, 5, 6, 7, 8})));
  ASSERT_TRUE(Eventually([&] {
    const auto k = sink.Kinds();
    return !k.empty() && k.back() == "m";
  })) << "reads " << m_unit->ReadLog().size() << ", records " << sink.Kinds().size() << ", last "
      << sink.Kinds().back() << ", pushes waiting " << m_unit->PendingPushes();
  const auto kinds = sink.Kinds();
  // 10 starts, 11/1..3 the header pages, 11/100 the header page, 12 the end, "n", 5 ready.
  auto at = [&](const std::string& s) { return std::find(kinds.begin(), kinds.end(), s) - kinds.begin(); };
  EXPECT_LT(at("c:10/0"), at("c:11/1"));
  EXPECT_LT(at("c:11/3"), at("c:11/100"));
  EXPECT_LT(at("c:11/100"), at("c:12/0"));
  EXPECT_EQ(kinds[size_t(at("c:12/0")) + 1], "n");
  EXPECT_EQ(kinds[kinds.size() - 2], "c:5/0");
  EXPECT_EQ(m_unit->PendingPushes(), 0);

  const QString cache = DeviceImageCachePath(m_unit->Address(), m_unit->Port(), 2);
  ASSERT_TRUE(QFile::exists(cache)) << cache.toStdString();
  EXPECT_FALSE(QFile::exists(cache + ".tmp"));
  const QByteArray password = ParamCachePassword();
  if (!k7test::FindTool("unzip").isEmpty()) {
    QByteArray out;
    EXPECT_EQ(k7test::RunTool("unzip", {"-P", QString::fromLatin1(password), "-t", cache}, &out), 0) << out.toStdString();
  }
  if (!k7test::FindTool("python3").isEmpty()) {
    QByteArray out;
    const QString script = QStringLiteral(
        "import sys, zipfile\n"
        "z = zipfile.ZipFile(sys.argv[1])\n"
        "i = z.infolist()[0]\n"
        "d = z.read(i, pwd=sys.argv[2].encode())\n"
        "print(i.filename, len(d), i.flag_bits & 1)\n");
    ASSERT_EQ(k7test::RunTool("python3", {"-c", script, cache, QString::fromLatin1(password)}, &out), 0);
    EXPECT_EQ(out.trimmed(), "K7p.dat 524804 1");
  }

  // The last subscriber leaves (clients do not wait for that answer): the port record is
  // cleared and the unit told.
  ASSERT_TRUE(GetGlobalClient()->Request(m_unit->Address(), m_unit->Port(), PACKET_ID_COM + 2,
                                         Record(RMTE_CMD_REMOVEPRO2LOG, kPro2LogSubscribeSize, 2), 0, 5000));
  ASSERT_TRUE(Eventually([&] { return !m_unit->Logging(1); }));

  // Subscribed again: the cache of the same controller ends the read after page 1.
  const size_t readsBefore = m_unit->ReadLog().size();
  const size_t recordsBefore = sink.Take().size();
  ASSERT_TRUE(Command(Record(RMTE_CMD_ADDPRO2LOG, kPro2LogSubscribeSize, 2)));
  ASSERT_TRUE(m_unit->Push(1, Sub('M', {8, 7, 6, 5, 4, 3, 2, 1})));
  ASSERT_TRUE(Eventually([&] {
    const auto k = sink.Kinds();
    return k.size() > recordsBefore && k.back() == "m";
  }));
  EXPECT_EQ(m_unit->ReadLog().size() - readsBefore, 2u);
  const auto again = sink.Kinds();
  const std::vector<std::string> tail(again.end() - 4, again.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"c:11/1", "c:12/0", "c:5/0", "m"}));
}

long ResidentKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLong();
  return 0;
}

QByteArray Sealed(QByteArray f) {
  SealDeviceFrame(f);
  return f;
}

// Garbage from an unknown address and forged frames from the unit's own address: all dropped,
// no link made for a stranger, the server keeps answering and its memory stays flat.
TEST_F(DeviceLinkTest, HostileDatagramsLeaveTheServerAnswering) {
  Start();
  uint8_t flags[100];
  ASSERT_TRUE(GetGlobalClient()->GetServerComPorts(m_unit->Address(), m_unit->Port(), flags));
  const uint16_t serverPort = m_switch->Port();

  std::vector<QByteArray> garbage;
  garbage.push_back(QByteArray());
  garbage.push_back(QByteArray(1, char(0)));
  QByteArray badSum = NewDeviceFrame(kDevReadBlock, kDevReadAnswerSize, false);
  garbage.push_back(badSum);
  garbage.push_back(Sealed(NewDeviceFrame(kDevReadBlock, 100, false)));   // wrong length
  QByteArray bigPush(1400, 0);
  bigPush[3] = char(kDevLogPush + 3);
  for (int at = 4; at + 100 < 1399; at += 100) bigPush[at] = 100;
  garbage.push_back(Sealed(bigPush));                                      // oversized push
  QByteArray open = NewDeviceFrame(kDevOpenLink, kDevOpenSize, true);
  open[0] = 100;                                                           // no such sequence
  garbage.push_back(Sealed(open));
  open[0] = 1;
  garbage.push_back(Sealed(open));                                         // a stranger's link
  garbage.push_back(Sealed(NewDeviceFrame(kDevCloseLink, 5, true)));
  garbage.push_back(Sealed(NewDeviceFrame(0xC5, 5, true)));                // invalid op
  QByteArray info = NewDeviceFrame(kDevHold, kDevHoldRequestSize, true);
  info[0] = 5;
  garbage.push_back(Sealed(info));

  CK7Unit stranger;
  ASSERT_TRUE(stranger.Start("127.0.0.3"));
  const long before = ResidentKb();
  for (int round = 0; round < 2000; ++round)
    for (const QByteArray& g : garbage) stranger.SendRaw(kServerAddress, serverPort, g);

  // Forged frames from the unit's own address: out-of-range numbers, answers on slots nobody
  // used, a read answer with a bank byte outside every image.
  std::vector<QByteArray> forged;
  QByteArray answer = NewDeviceFrame(kDevReadBlock + 2, kDevReadAnswerSize, false);
  answer[0] = char(200);
  forged.push_back(Sealed(answer));
  answer[0] = 40;
  answer[1] = char(99);
  answer[2] = 77;
  answer[6] = char(200);
  forged.push_back(Sealed(answer));
  QByteArray push = NewDeviceFrame(kDevLogPush + 15, 5 + 6, false);
  push[4] = 6;
  push[5] = 'F';
  forged.push_back(Sealed(push));  // nobody subscribed to port 16
  for (int round = 0; round < 500; ++round)
    for (const QByteArray& g : forged) m_unit->SendRaw(kServerAddress, serverPort, g);

  ASSERT_TRUE(Eventually([&] { return m_switch->DeviceLinks().HandledDatagrams() > 1000; }));
  ASSERT_TRUE(GetGlobalClient()->GetServerComPorts(m_unit->Address(), m_unit->Port(), flags));
  auto port = Port(3);
  ASSERT_EQ(port->InitCom(0), 6);
  uint8_t block[256];
  ASSERT_TRUE(port->ReadK7Block(CRemoteComPort::MakeAddress(0, 33, 5000), 0, block));
  EXPECT_EQ(m_switch->DeviceLinks().LinkCount(), 1);
  EXPECT_GT(m_switch->DeviceLinks().DroppedDatagrams(), 1000u);
  EXPECT_LT(ResidentKb() - before, 16 * 1024);
}

// A unit may open a link to this server only when it is configured or was discovered; on the
// link it asks for this PC's ports like another server would.
TEST_F(DeviceLinkTest, InboundLinksOnlyFromKnownUnits) {
  CK7Unit listed;
  ASSERT_TRUE(listed.Start("127.0.0.5"));
  K7App()->WriteProfileString(QStringLiteral("Network"), QStringLiteral("Units"),
                              QStringLiteral("10.1.1.1, 127.0.0.5:%1").arg(listed.Port()));
  Start();
  const uint16_t serverPort = m_switch->Port();
  CK7Unit stranger;
  ASSERT_TRUE(stranger.Start("127.0.0.3"));
  stranger.OpenLinkTo(kServerAddress, serverPort);
  // The discovery answer comes after the open request was handled (one listener, in order).
  stranger.SendDiscovery(kServerAddress, serverPort, false);
  ASSERT_TRUE(Eventually([&] { return !stranger.DiscoveryAnswers().empty(); }));
  const QByteArray answer = stranger.DiscoveryAnswers().front();
  EXPECT_EQ(answer.size(), kDevDiscoveryAnswerSize);
  EXPECT_EQ(DeviceVersionText(GetU16(reinterpret_cast<const uint8_t*>(answer.constData()) + 6)), "5.0.0.0");
  EXPECT_EQ(m_switch->DeviceLinks().LinkCount(), 0);
  EXPECT_FALSE(stranger.LinkUp());

  m_switch->DeviceLinks().AllowUnit(stranger.Address(), stranger.Port());
  stranger.OpenLinkTo(kServerAddress, serverPort);
  ASSERT_TRUE(Eventually([&] { return stranger.LinkUp(); }));
  QByteArray ports(5, 0);
  ports[3] = char(kDevPortList);
  stranger.SendRequest(ports);
  ASSERT_TRUE(Eventually([&] { return !stranger.Answers().empty(); }));
  const QByteArray a = stranger.Answers().front();
  ASSERT_EQ(a.size(), kDevPortListAnswerSize);
  EXPECT_EQ(GetU16(reinterpret_cast<const uint8_t*>(a.constData()) + 4), 0x0009);  // COM 1 and 4
  EXPECT_EQ(GetU16(reinterpret_cast<const uint8_t*>(a.constData()) + 6), 0x0008);  // logging on COM 4
  // The unit takes the hold and reads a block of this PC's COM 3 in bank 1.
  QByteArray hold(kDevHoldRequestSize, 0);
  hold[3] = char(kDevHold);
  hold[4] = 2;
  hold.replace(6, 6, "unit 9");
  stranger.SendRequest(hold);
  QByteArray read(kDevReadRequestSize, 0);
  read[3] = char(kDevReadBlock + 2);
  read[6] = 1;
  read[7] = 40;
  stranger.SendRequest(read);
  ASSERT_TRUE(Eventually([&] { return stranger.Answers().size() >= 3; }));
  const QByteArray held = stranger.Answers()[1];
  ASSERT_EQ(held.size(), kDevHoldAnswerSize);
  EXPECT_EQ(held[4], 1);
  const QByteArray block = stranger.Answers()[2];
  ASSERT_EQ(block.size(), kDevReadAnswerSize);
  EXPECT_EQ(uint8_t(block[3]), kDevReadBlock + 2);
  EXPECT_EQ(block.mid(4, 4), QByteArray::fromHex("00000128"));
  EXPECT_EQ(block.mid(8, 256), QByteArray(256, char(1 ^ 40)));
  EXPECT_EQ(block[264], 0);

  // A unit that answered this server's discovery (sent to the protocol's port, here the
  // server's) is in the server list and may open.
  CK7Unit announced;
  ASSERT_TRUE(announced.Start("127.0.0.4", serverPort));
  QByteArray hello = NewDeviceFrame(kDevDiscovery, kDevDiscoveryAnswerSize, false);
  PutU16(reinterpret_cast<uint8_t*>(hello.data()) + 6, 1203);
  hello.replace(8, 5, "Box 7");
  m_switch->DeviceLinks().BroadcastDiscovery(serverPort);
  announced.SendRaw(kServerAddress, serverPort, Sealed(hello));
  ASSERT_TRUE(Eventually([&] {
    for (const ServerInfo& i : m_switch->ServerListCopy())
      if (i.block.computerName == "Box 7") return i.block.version == "1.2.0.3" && i.port == announced.Port();
    return false;
  }));
  announced.OpenLinkTo(kServerAddress, serverPort);
  ASSERT_TRUE(Eventually([&] { return announced.LinkUp(); }));
  // And one named in the settings.
  listed.OpenLinkTo(kServerAddress, serverPort);
  ASSERT_TRUE(Eventually([&] { return listed.LinkUp(); }));
  EXPECT_EQ(m_switch->DeviceLinks().LinkCount(), 3);
}

// Discovery answers nobody asked for admit nobody: 1,100 of them from spoofed addresses leave
// the server list and the units that may open links as they were, so a unit named in
// "Network"/"Units" still opens its link, and a stranger that answered no discovery of this
// server cannot. GETINFO datagrams get one broadcast answer per second, however many come.
TEST_F(DeviceLinkTest, UnaskedDiscoveryAnswersAdmitNobody) {
  CK7Unit listed;
  ASSERT_TRUE(listed.Start("127.0.0.5"));
  K7App()->WriteProfileString(QStringLiteral("Network"), QStringLiteral("Units"),
                              QStringLiteral("127.0.0.5:%1").arg(listed.Port()));
  Start();
  const uint16_t serverPort = m_switch->Port();
  QByteArray hello = NewDeviceFrame(kDevDiscovery, kDevDiscoveryAnswerSize, false);
  hello.replace(8, 5, "Spoof");
  hello = Sealed(hello);
  // Spoofed sources: 127.0.<1..5>.<1..220> on the protocol's port.
  const uint64_t droppedBefore = m_switch->DeviceLinks().DroppedDatagrams();
  const uint64_t handledBefore = m_switch->DeviceLinks().HandledDatagrams();
  int sent = 0;
  for (int i = 0; i < 1100; ++i) {
    // In steps the socket's receive buffer holds, so that none is lost before it is read.
    if (i % 32 == 0) {
      ASSERT_TRUE(Eventually([&] { return m_switch->DeviceLinks().HandledDatagrams() - handledBefore >= uint64_t(sent); }));
    }
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_port = htons(serverPort);
    from.sin_addr.s_addr = htonl(0x7F000000u | uint32_t(1 + i / 220) << 8 | uint32_t(1 + i % 220));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(serverPort);
    to.sin_addr = ToInAddr(kServerAddress);
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
        ::sendto(fd, hello.constData(), size_t(hello.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
            hello.size())
      ++sent;
    if (fd >= 0) ::close(fd);
  }
  ASSERT_GT(sent, 1000);
  ASSERT_TRUE(Eventually([&] { return m_switch->DeviceLinks().HandledDatagrams() - handledBefore >= uint64_t(sent); }));
  EXPECT_GE(m_switch->DeviceLinks().DroppedDatagrams() - droppedBefore, uint64_t(sent));
  for (const ServerInfo& i : m_switch->ServerListCopy()) EXPECT_NE(i.block.computerName, "Spoof");
  CK7Unit stranger;
  ASSERT_TRUE(stranger.Start("127.0.1.1", serverPort));  // one of the spoofed sources
  stranger.OpenLinkTo(kServerAddress, serverPort);
  listed.OpenLinkTo(kServerAddress, serverPort);
  ASSERT_TRUE(Eventually([&] { return listed.LinkUp(); }));
  EXPECT_FALSE(stranger.LinkUp());
  EXPECT_EQ(m_switch->DeviceLinks().LinkCount(), 1);

  // 200 GETINFO datagrams of one asker in a burst: answered once or twice, not 200 times.
  const QByteArray ask = BuildInfoDatagram(PACKET_ID_GETINFO, ServerInfoBlock{"1.0", "asker", "", 0});
  for (int i = 0; i < 200; ++i) listed.SendRaw(kServerAddress, serverPort, ask);
  const QByteArray mark = Sealed(NewDeviceFrame(0xC5, 5, true));  // dropped: counts when handled
  const uint64_t handled = m_switch->DeviceLinks().HandledDatagrams();
  // Sent until one is read (a full receive buffer drops datagrams): the requests before it
  // have been read by then.
  ASSERT_TRUE(Eventually([&] {
    listed.SendRaw(kServerAddress, serverPort, mark);
    return m_switch->DeviceLinks().HandledDatagrams() > handled;
  }));
  EXPECT_GE(m_switch->InfoAnswers(), 1u);
  EXPECT_LE(m_switch->InfoAnswers(), 2u);
}

INSTANTIATE_TEST_SUITE_P(Loss, DeviceLogTest, ::testing::Values(0.0, 0.2),
                         [](const auto& info) { return info.param == 0 ? "None" : "TwentyPercent"; });

}  // namespace
