// The packet switch in this process, with a recording port layer, raw local processes and a
// raw TCP peer: routing by destination, "no route" notices, pending connects, what the network
// may and may not send, the log-configuration lock and the live-log split.
#include "support/TestSupport.h"

#include "server/K7ToolNet.h"
#include "server/NetSockets.h"

#include <QDir>
#include <QFile>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

namespace {

const uint32_t kLoopback = 0x0100007F;  // 127.0.0.1 in wire form

// The port layer: records what the switch hands over.
class CRecordingServer : public IServerObject {
 public:
  void DeliverPacket(IpcPacket p) override {
    std::lock_guard l(m_lock);
    m_packets.push_back(std::move(p));
    m_wake.notify_all();
  }
  SW_ADDR HolderAddress() const override { return {}; }
  QByteArray HolderName() const override { return {}; }
  bool Next(IpcPacket* p, int ms = 5000) {
    std::unique_lock l(m_lock);
    if (!m_wake.wait_for(l, std::chrono::milliseconds(ms), [&] { return !m_packets.empty(); })) return false;
    *p = std::move(m_packets.front());
    m_packets.pop_front();
    return true;
  }

 private:
  std::mutex m_lock;
  std::condition_variable m_wake;
  std::deque<IpcPacket> m_packets;
};

// A stream peer speaking raw packets: a local process or a TCP server.
class CRawPeer {
 public:
  explicit CRawPeer(int fd) : m_fd(fd), m_reader(fd) {}
  ~CRawPeer() {
    if (m_fd >= 0) ::close(m_fd);
  }
  bool Send(const IpcPacket& p) {
    const QByteArray b = p.Encode();
    return WriteAll(m_fd, b.constData(), size_t(b.size()), 5000);
  }
  // Next packet other than a keep-alive; false on time-out or close. The default only bounds
  // the wait for a packet that must come, generously for a loaded machine.
  bool Read(IpcPacket* p, int ms = 20000) {
    for (;;) {
      if (m_reader.Read(p, ms) != CPacketStreamReader::Status::kPacket) return false;
      if (p->header.packetId != PACKET_ID_ISCONNECTED) return true;
    }
  }
  int Fd() const { return m_fd; }
  uint16_t id = 0;

 private:
  int m_fd;
  CPacketStreamReader m_reader;
};

IpcPacket Make(uint16_t packetId, SW_ADDR dst, uint32_t slot, QByteArray payload = {}) {
  IpcPacket p;
  p.header.packetId = packetId;
  p.header.dst = dst;
  p.header.requestSlot = slot;
  p.payload = std::move(payload);
  return p;
}

QByteArray U32s(std::initializer_list<uint32_t> v) {
  QByteArray b(qsizetype(v.size() * 4), 0);
  int i = 0;
  for (uint32_t x : v) PutU32(reinterpret_cast<uint8_t*>(b.data()) + 4 * i++, x);
  return b;
}

class NetSwitchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    NetSwitchOptions o;
    o.port = 0;
    o.bindAddress = kLoopback;
    o.enableUdp = true;
    m_switch = std::make_unique<CNetSwitch>(o);
    ASSERT_TRUE(m_switch->IsListening());
    m_switch->SetServerObject(&m_ports);
  }
  void TearDown() override { m_switch.reset(); }

  std::unique_ptr<CRawPeer> Process() {
    const QByteArray path = QFile::encodeName(m_switch->SocketPath());
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::memcpy(ua.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) return nullptr;
    auto peer = std::make_unique<CRawPeer>(fd);
    peer->Send(Make(PACKET_ID_CONNECTPIPE, SW_ADDR::Make(kServerSelfId, 0, 0), 1,
                    ConnectPipeRecord{1, 0, 0}.Encode()));
    IpcPacket a;
    if (!peer->Read(&a)) return nullptr;
    peer->id = a.header.dst.Id();
    return peer;
  }

  // A TCP listener standing in for the server of another PC.
  int Listen(uint16_t* port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = ToInAddr(kLoopback);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
  }
  static int Accept(int listenFd, int ms = 5000) {
    pollfd p{listenFd, POLLIN, 0};
    if (::poll(&p, 1, ms) <= 0) return -1;
    return ::accept(listenFd, nullptr, nullptr);
  }

  k7test::ScopedK7Env m_env;
  CRecordingServer m_ports;
  std::unique_ptr<CNetSwitch> m_switch;
};

}  // namespace

TEST_F(NetSwitchTest, PortCommandsReachThePortLayerAndAnswersComeBack) {
  // A process's command for COM 5 of this PC reaches the port layer stamped with the process's
  // id; the answer goes back to that process; an answer for a process that is gone comes back
  // to the port layer as "no route", and that notice is not answered again.
  auto a = Process();
  ASSERT_TRUE(a);
  IpcPacket cmd = Make(0x0205, SW_ADDR::Make(kNetServerId, 0, kThisPcAddress), 44, U32s({RMTE_CMD_GETK7STATE, 5}));
  cmd.header.src = SW_ADDR::Make(999, 0, 0x01020304);  // a process cannot speak for another
  ASSERT_TRUE(a->Send(cmd));
  IpcPacket got;
  ASSERT_TRUE(m_ports.Next(&got));
  EXPECT_EQ(got.header.src, SW_ADDR::Make(a->id, 0, kThisPcAddress));
  EXPECT_EQ(got.payload, cmd.payload);

  m_switch->FromServerObject(IpcPacket{got.header.AnswerHeader(8), U32s({RMTE_CMD_GETK7STATE, 0})});
  IpcPacket answer;
  ASSERT_TRUE(a->Read(&answer));
  EXPECT_EQ(answer.header.requestSlot, 44u);
  EXPECT_EQ(answer.payload, U32s({RMTE_CMD_GETK7STATE, 0}));

  IpcPacket toGone = Make(0x0205, SW_ADDR::Make(4321, 0, kThisPcAddress), 45, U32s({RMTE_CMD_GETK7STATE}));
  toGone.header.src = SW_ADDR::Make(kNetServerId, 0, kThisPcAddress);
  m_switch->FromServerObject(toGone);
  ASSERT_TRUE(m_ports.Next(&got));
  EXPECT_EQ(got.header.packetId, PACKET_ID_NO_DST);
  EXPECT_EQ(got.header.src.Id(), 4321);
  EXPECT_TRUE(got.payload.isEmpty());
  m_switch->SendToLocalClient(IpcPacket{got.header.AnswerHeader(0), {}});  // NO_DST for nobody
  EXPECT_FALSE(m_ports.Next(&got, 300));
}

TEST_F(NetSwitchTest, UnconnectedServerOneConnectInOrderAndCloseGetsNoRoute) {
  uint16_t port = 0;
  const int listenFd = Listen(&port);
  auto a = Process();
  ASSERT_TRUE(a);
  const SW_ADDR remote = SW_ADDR::Make(kNetServerId, port, kLoopback);
  // CLOSE_COM to a server without a connection: "no route" at once, nothing opened.
  ASSERT_TRUE(a->Send(Make(0x0203, remote, 7, U32s({RMTE_CMD_CLOSE_COM, 3, 0}))));
  IpcPacket got;
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.header.packetId, PACKET_ID_NO_DST);
  EXPECT_EQ(got.header.requestSlot, 7u);
  EXPECT_EQ(Accept(listenFd, 300), -1);

  // Three commands while the connect runs: one connection, the packets in order.
  for (uint32_t slot = 10; slot < 13; ++slot)
    ASSERT_TRUE(a->Send(Make(0x0203, remote, slot, U32s({RMTE_CMD_GETK7STATE, 3}))));
  CRawPeer peer(Accept(listenFd));
  ASSERT_GE(peer.Fd(), 0);
  for (uint32_t slot = 10; slot < 13; ++slot) {
    ASSERT_TRUE(peer.Read(&got));
    EXPECT_EQ(got.header.requestSlot, slot);
    EXPECT_EQ(got.header.src.Id(), a->id);
    EXPECT_EQ(got.header.src.address, kLoopback);  // stamped with the connection's address
  }
  EXPECT_EQ(Accept(listenFd, 300), -1);
  EXPECT_EQ(m_switch->OutgoingCount(), 1);

  // The peer's answer to slot 12 is delivered; an unasked packet, a second answer to the same
  // request and control packets from the network are not. The control packets are well formed
  // (no payload): one with a payload is a framing error that ends the connection, which would
  // race with the sends that follow. The answer to slot 11 goes last: the switch reads the
  // connection in order, so when it arrives everything before it has been dealt with.
  ASSERT_TRUE(peer.Send(IpcPacket{got.header.AnswerHeader(0), {}}));  // slot 12
  IpcPacket unasked = got;
  unasked.header = got.header.AnswerHeader(0);
  unasked.header.requestSlot = 99;
  ASSERT_TRUE(peer.Send(unasked));
  ASSERT_TRUE(peer.Send(IpcPacket{got.header.AnswerHeader(0), {}}));  // slot 12 again
  for (uint16_t control : {PACKET_ID_TERMINATE, PACKET_ID_SECURITY_UPD, PACKET_ID_DISCONNECTPIPE}) {
    IpcPacket c{unasked.header, {}};
    c.header.packetId = control;
    ASSERT_TRUE(peer.Send(c));
  }
  IpcPacket last{got.header.AnswerHeader(0), {}};
  last.header.requestSlot = 11;
  ASSERT_TRUE(peer.Send(last));
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.header.requestSlot, 12u);
  EXPECT_EQ(got.header.src.address, kLoopback);
  EXPECT_EQ(got.header.src.Port(), port);
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.header.packetId, 0x0203);
  EXPECT_EQ(got.header.requestSlot, 11u);
  EXPECT_FALSE(a->Read(&got, 500));
  ::close(listenFd);
}

TEST_F(NetSwitchTest, NetworkPeersReachOnlyThePortLayerAndGetInfo) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(m_switch->BoundTcpPort());
  s.sin_addr = ToInAddr(kLoopback);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  CRawPeer peer(fd);
  auto local = Process();
  ASSERT_TRUE(local);
  const SW_ADDR server = SW_ADDR::Make(kNetServerId, m_switch->BoundTcpPort(), kLoopback);
  for (uint16_t control : {PACKET_ID_TERMINATE, PACKET_ID_SECURITY_UPD, PACKET_ID_CONNECTPIPE,
                           PACKET_ID_DISCONNECTPIPE, PACKET_ID_GETSTATE}) {
    IpcPacket c = Make(control, server, 1);
    if (control == PACKET_ID_CONNECTPIPE) c.payload = ConnectPipeRecord{1, 0, 0}.Encode();
    ASSERT_TRUE(peer.Send(c));
  }
  IpcPacket cmd = Make(0x0202, server, 5, U32s({RMTE_CMD_GETK7STATE, 2}));
  cmd.header.src = SW_ADDR::Make(3, 0, 0);
  ASSERT_TRUE(peer.Send(cmd));
  IpcPacket got;
  ASSERT_TRUE(m_ports.Next(&got));
  EXPECT_EQ(got.header.packetId, 0x0202);
  EXPECT_EQ(got.header.src.Id(), 3);
  EXPECT_EQ(got.header.src.address, kLoopback);
  EXPECT_NE(got.header.src.Port(), 0);
  EXPECT_FALSE(local->Read(&got, 300));  // nothing of it reached the local process

  ASSERT_TRUE(peer.Send(Make(PACKET_ID_GETINFO, server, 6, QByteArray(268, 0))));
  ASSERT_TRUE(peer.Read(&got));
  EXPECT_EQ(got.header.packetId, PACKET_ID_GETINFO);
  EXPECT_EQ(got.header.requestSlot, 6u);
  EXPECT_EQ(ServerInfoBlock::Decode(reinterpret_cast<const uint8_t*>(got.payload.constData())).version,
            QByteArray(K7TOOL_VERSION_TEXT));
}

TEST_F(NetSwitchTest, LogConfigurationLockFollowsItsOwner) {
  auto first = Process();
  auto second = Process();
  ASSERT_TRUE(first && second);
  const SW_ADDR self = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
  IpcPacket got;
  ASSERT_TRUE(first->Send(Make(PACKET_ID_LOGCFG, self, 1)));
  ASSERT_TRUE(first->Read(&got));
  EXPECT_EQ(got.payload, U32s({first->id, 0}));

  ASSERT_TRUE(second->Send(Make(PACKET_ID_LOGCFG, self, 2)));
  ASSERT_TRUE(second->Read(&got));
  EXPECT_TRUE(got.payload.isEmpty());
  // Without the lock: switching answers 0, lock-only requests get no answer.
  ASSERT_TRUE(second->Send(Make(PACKET_ID_TOGGLELOGJOB, self, 3, U32s({0}))));
  ASSERT_TRUE(second->Read(&got));
  EXPECT_EQ(got.payload, U32s({0}));
  ASSERT_TRUE(second->Send(Make(PACKET_ID_LOGCFGJOBCNT, self, 4)));
  EXPECT_FALSE(second->Read(&got, 300));
  ASSERT_TRUE(first->Send(Make(PACKET_ID_LOGCFGJOBCNT, self, 5)));
  ASSERT_TRUE(first->Read(&got));
  EXPECT_EQ(got.payload, U32s({0}));

  uint8_t state[5];
  ASSERT_TRUE(second->Send(Make(PACKET_ID_GETSTATE, self, 6, QByteArray(5, 0))));
  ASSERT_TRUE(second->Read(&got));
  std::memcpy(state, got.payload.constData(), 5);
  EXPECT_EQ(state[2], 1);

  first.reset();  // the owner's connection ends: the lock is free again
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (m_switch->ClientCount() > 1 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(m_switch->ClientCount(), 1);
  ASSERT_TRUE(second->Send(Make(PACKET_ID_LOGCFG, self, 10)));
  ASSERT_TRUE(second->Read(&got));
  EXPECT_EQ(got.payload, U32s({second->id, 0}));
}

TEST_F(NetSwitchTest, LiveLogMessageSplitsIntoLocalPacketsAndOnePerOtherPc) {
  // Two processes of this PC and three of one other PC (whose server connected to this one)
  // subscribe: two local packets with the message alone, and one packet listing the three,
  // sent back on that PC's connection.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in s{};
  s.sin_family = AF_INET;
  s.sin_port = htons(m_switch->BoundTcpPort());
  s.sin_addr = ToInAddr(kLoopback);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&s), sizeof s), 0);
  socklen_t len = sizeof s;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&s), &len);
  const uint16_t otherPort = ntohs(s.sin_port);
  CRawPeer other(fd);
  for (int i = 0; i < 100 && m_switch->AcceptedCount() == 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  auto a = Process();
  auto b = Process();
  ASSERT_TRUE(a && b);
  const QByteArray message("m.......timestamp....", 21);
  std::vector<SW_ADDR> subs = {SW_ADDR::Make(a->id, 0, kThisPcAddress), SW_ADDR::Make(b->id, 0, kThisPcAddress),
                               SW_ADDR::Make(7, otherPort, kLoopback), SW_ADDR::Make(8, otherPort, kLoopback),
                               SW_ADDR::Make(9, otherPort, kLoopback)};
  QByteArray payload(qsizetype(10 + 8 * subs.size()), 0);
  auto* p = reinterpret_cast<uint8_t*>(payload.data());
  PutU16(p, 4);
  PutU32(p + 2, uint32_t(subs.size()));
  PutU32(p + 6, uint32_t(message.size()));
  for (size_t i = 0; i < subs.size(); ++i) {
    PutU32(p + 10 + 8 * i, subs[i].word);
    PutU32(p + 14 + 8 * i, subs[i].address);
  }
  payload += message;
  IpcPacket fan = Make(PACKET_ID_PRO2LOG, SW_ADDR::Make(kServerSelfId, 0, 0), 0, payload);
  fan.header.src = SW_ADDR::Make(kNetServerId, 0, 0);
  m_switch->FromServerObject(fan);

  IpcPacket got;
  for (CRawPeer* local : {a.get(), b.get()}) {
    ASSERT_TRUE(local->Read(&got));
    EXPECT_EQ(got.header.packetId, PACKET_ID_PRO2LOG + 4);
    EXPECT_EQ(got.header.dst.Id(), local->id);
    EXPECT_EQ(got.payload, message);
  }
  ASSERT_TRUE(other.Read(&got));
  EXPECT_EQ(got.header.packetId, PACKET_ID_PRO2LOG);
  const auto* g = reinterpret_cast<const uint8_t*>(got.payload.constData());
  EXPECT_EQ(GetU32(g + 2), 3u);
  EXPECT_EQ(GetU32(g + 10) & 0xFFFF, 7u);
  EXPECT_EQ(got.payload.right(message.size()), message);
  EXPECT_FALSE(other.Read(&got, 300));
}

TEST_F(NetSwitchTest, InfoDatagramAddsAServerOnceAndABadOneIsNoAnnouncement) {
  const int u = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in from{};
  from.sin_family = AF_INET;
  from.sin_addr = ToInAddr(WireAddressFromText("127.0.0.5"));
  ASSERT_EQ(::bind(u, reinterpret_cast<sockaddr*>(&from), sizeof from), 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(m_switch->Port());
  to.sin_addr = ToInAddr(kLoopback);
  ServerInfoBlock b;
  b.version = "4.2.0";
  b.computerName = "OTHER-PC";
  const QByteArray d = BuildInfoDatagram(PACKET_ID_INFO, b);
  for (int i = 0; i < 2; ++i)
    ::sendto(u, d.constData(), size_t(d.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  // A datagram of 295 bytes that does not check is no announcement.
  QByteArray bad = BuildInfoDatagram(PACKET_ID_INFO, ServerInfoBlock{"1.0", "BAD-PC", {}, 0});
  bad[4] = char(bad[4] ^ 1);
  ::sendto(u, bad.constData(), size_t(bad.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
  auto count = [&] {
    int n = 0;
    for (const ServerInfo& s : m_switch->ServerListCopy())
      n += s.block.computerName == "OTHER-PC" || s.block.computerName == "BAD-PC";
    return n;
  };
  for (int i = 0; i < 100 && count() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(count(), 1);
  ::close(u);
}

TEST_F(NetSwitchTest, LiveLogFromAnotherPcReachesOnlyItsSubscribers) {
  // A process subscribes to COM 4 of another PC through this server; that PC's log packet
  // names the subscriber and a process that never subscribed: only the subscriber gets the
  // message, with its time stamp renewed by this PC.
  uint16_t port = 0;
  const int listenFd = Listen(&port);
  auto a = Process();
  auto b = Process();
  ASSERT_TRUE(a && b);
  const SW_ADDR remote = SW_ADDR::Make(kNetServerId, port, kLoopback);
  ASSERT_TRUE(a->Send(Make(0x0204, remote, 3, U32s({RMTE_CMD_ADDPRO2LOG, 4, 0, 0}))));
  CRawPeer peer(Accept(listenFd));
  IpcPacket req;
  ASSERT_TRUE(peer.Read(&req));

  QByteArray message(30, 'x');
  message[0] = 'c';                        // a record whose time stamp lies at 9
  std::memset(message.data() + 9, 0, 8);
  QByteArray payload(10 + 16, 0);
  auto* p = reinterpret_cast<uint8_t*>(payload.data());
  PutU16(p, 4);
  PutU32(p + 2, 2);
  PutU32(p + 6, uint32_t(message.size()));
  PutU32(p + 10, req.header.src.word);  // the subscriber as this PC stamped it
  PutU32(p + 14, req.header.src.address);
  PutU32(p + 18, SW_ADDR::Make(b->id, req.header.src.Port(), 0).word);
  PutU32(p + 22, req.header.src.address);
  payload += message;
  IpcPacket log = Make(PACKET_ID_PRO2LOG, req.header.src, 0, payload);
  ASSERT_TRUE(peer.Send(log));
  IpcPacket got;
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.header.packetId, PACKET_ID_PRO2LOG + 4);
  ASSERT_EQ(got.payload.size(), message.size());
  EXPECT_NE(got.payload.mid(9, 8), QByteArray(8, 0));
  EXPECT_EQ(got.payload.mid(17), message.mid(17));
  EXPECT_FALSE(b->Read(&got, 300));
  ::close(listenFd);
}

TEST(NetSwitchTiming, IdleConnectionsGetKeepAlivesAndSilentOnesAreDropped) {
  // Timings shortened to 200 ms keep-alive and 1500 ms silence: a process that echoes the
  // keep-alives (as the client object does) stays connected; one that never answers is dropped.
  k7test::ScopedK7Env env;
  NetSwitchOptions o;
  o.port = 0;
  o.bindAddress = kLoopback;
  o.enableUdp = false;
  o.keepAliveMs = 200;
  o.silenceLimitMs = 1500;
  CNetSwitch sw(o);
  auto open = [&] {
    const QByteArray path = QFile::encodeName(sw.SocketPath());
    sockaddr_un ua{};
    ua.sun_family = AF_UNIX;
    std::memcpy(ua.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    auto peer = std::make_unique<CRawPeer>(fd);
    peer->Send(Make(PACKET_ID_CONNECTPIPE, SW_ADDR::Make(kServerSelfId, 0, 0), 1, ConnectPipeRecord{1, 0, 0}.Encode()));
    return peer;
  };
  auto echoing = open();
  auto silent = open();
  CPacketStreamReader reader(echoing->Fd());
  int keepAlives = 0;
  const int64_t end = NowMs() + 3000;
  while (NowMs() < end) {
    IpcPacket p;
    if (reader.Read(&p, 100) != CPacketStreamReader::Status::kPacket) continue;
    if (p.header.packetId != PACKET_ID_ISCONNECTED) continue;
    ++keepAlives;
    echoing->Send(IpcPacket{p.header.AnswerHeader(0), {}});
  }
  EXPECT_GE(keepAlives, 3);
  EXPECT_EQ(sw.ClientCount(), 1);
  // The silent one was shut down: reading it ends.
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(silent->Fd(), buf, sizeof buf, MSG_DONTWAIT)) > 0) {
  }
  EXPECT_EQ(n, 0);
}

namespace {

// A job list of 100 jobs: "Job 0" .. "Job 99", every other one included.
class CHundredJobs : public ILogJobList {
 public:
  std::atomic<bool> on{false};
  bool included[100] = {};
  CHundredJobs() {
    for (int i = 0; i < 100; i += 2) included[i] = true;
  }
  bool IsLoggingOn() const override { return on; }
  bool StartLoggingAsync() override { return !on.exchange(true); }
  bool StopLoggingAsync() override { return on.exchange(false); }
  int JobCount() const override { return 100; }
  QByteArray JobName(int i) const override { return "Job " + QByteArray::number(i); }
  bool JobIncluded(int i) const override { return included[i]; }
  bool SetJobIncluded(int i, bool v) override {
    included[i] = v;
    return true;
  }
};

}  // namespace

TEST_F(NetSwitchTest, LogJobRequestsAndTheLogWindowFeed) {
  CHundredJobs jobs;
  m_switch->SetLogJobList(&jobs);
  auto a = Process();
  ASSERT_TRUE(a);
  const SW_ADDR self = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
  IpcPacket got;
  ASSERT_TRUE(a->Send(Make(PACKET_ID_PRO2LOGNAMES, self, 1, QByteArray(12776, 0))));
  ASSERT_TRUE(a->Read(&got));
  ASSERT_EQ(got.payload.size(), 12776);
  const auto* n = reinterpret_cast<const uint8_t*>(got.payload.constData());
  EXPECT_EQ(n[0], 0);             // nobody holds the configuration
  EXPECT_EQ(GetU32(n + 1), 100u);  // the count of all jobs ...
  EXPECT_EQ(n[5 + 98 * 129], 1);   // ... and room for the first 99
  EXPECT_EQ(FixedText(n + 6 + 98 * 129, 128), QByteArray("Job 98"));

  ASSERT_TRUE(a->Send(Make(PACKET_ID_TOGGLELOGJOB, self, 2, U32s({1}))));
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.payload, U32s({1}));
  EXPECT_TRUE(jobs.included[1]);
  ASSERT_TRUE(a->Send(Make(PACKET_ID_TOGGLELOGJOB, self, 3, U32s({100}))));  // bad index
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.payload, U32s({0}));
  ASSERT_TRUE(a->Send(Make(PACKET_ID_PRO2LOGONOFF, self, 4, U32s({3}))));  // over: on
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.payload, U32s({1}));
  ASSERT_TRUE(a->Send(Make(PACKET_ID_GETSTATE, self, 5, QByteArray(5, 0))));
  ASSERT_TRUE(a->Read(&got));
  EXPECT_EQ(got.payload[0], 1);

  // The log window feed reaches the processes that show the window, and stops after DEL.
  ASSERT_TRUE(a->Send(Make(PACKET_ID_LOGDLG_ADD, self, 6)));
  for (int i = 0; i < 100; ++i) {  // the subscription is taken on the log-list thread
    m_switch->QueuePacket(Make(PACKET_ID_LOGLISTNAME, {}, 0, QByteArray(40, char(i))));
    if (a->Read(&got, 50)) break;
  }
  EXPECT_EQ(got.header.packetId, PACKET_ID_LOGLISTNAME);
  ASSERT_TRUE(a->Send(Make(PACKET_ID_LOGDLG_DEL, self, 7)));
  // Once a later request is answered, the removal is queued ahead of what follows.
  ASSERT_TRUE(a->Send(Make(PACKET_ID_GETSTATE, self, 8, QByteArray(5, 0))));
  do {
    ASSERT_TRUE(a->Read(&got));
  } while (got.header.packetId != PACKET_ID_GETSTATE);
  m_switch->QueuePacket(Make(PACKET_ID_LOGLISTMESSAGE, {}, 0, QByteArray(52, 'x')));
  while (a->Read(&got, 300)) EXPECT_NE(got.header.packetId, PACKET_ID_LOGLISTMESSAGE);
  m_switch->SetLogJobList(nullptr);
}

TEST_F(NetSwitchTest, TerminateOnTheSocketReachesEveryProcess) {
  // The uninstaller's first and only packet on a fresh connection: every connected process
  // is told to end (this test runs as the server's own account, which may ask for it).
  auto a = Process();
  auto b = Process();
  ASSERT_TRUE(a && b);
  const QByteArray path = QFile::encodeName(m_switch->SocketPath());
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::memcpy(ua.sun_path, path.constData(), size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
  CRawPeer uninstaller(fd);
  ASSERT_TRUE(uninstaller.Send(Make(PACKET_ID_TERMINATE, {}, 0)));
  IpcPacket got;
  for (CRawPeer* p : {a.get(), b.get()}) {
    ASSERT_TRUE(p->Read(&got));
    EXPECT_EQ(got.header.packetId, PACKET_ID_TERMINATE);
    EXPECT_EQ(got.header.src.Id(), kServerSelfId);
  }
  EXPECT_FALSE(uninstaller.Read(&got, 300));  // and its own connection is closed
}

namespace {

// A TCP listener that answers no connect: its accept queue (backlog 0) holds one connection
// that is never taken, so further SYNs are dropped and a connect to it stays under way until
// the queue is freed (or the connecting side gives up).
struct CStalledListener {
  int fd = -1, filler = -1;
  uint16_t port = 0;
  explicit CStalledListener(uint32_t bindAddress) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr = ToInAddr(bindAddress);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 0) != 0) return;
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    a.sin_addr = ToInAddr(kLoopback);
    filler = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(filler, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) port = 0;
  }
  // Takes the filler off the queue: the next SYN retransmission gets through.
  void Free() {
    const int taken = ::accept(fd, nullptr, nullptr);
    if (taken >= 0) ::close(taken);
  }
  ~CStalledListener() {
    if (filler >= 0) ::close(filler);
    if (fd >= 0) ::close(fd);
  }
};

int ThreadCount() { return int(QDir(QStringLiteral("/proc/self/task")).entryList(QDir::Dirs | QDir::NoDotAndDotDot).size()); }

// Packets of one process are handled in order: when a request to the server itself is
// answered, everything the process sent before it has been routed.
bool Flush(CRawPeer& a, uint32_t slot) {
  if (!a.Send(Make(PACKET_ID_GETSTATE, SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress), slot, QByteArray(5, 0))))
    return false;
  IpcPacket got;
  return a.Read(&got) && got.header.requestSlot == slot;
}

}  // namespace

// While the connect to another PC is under way, what waits for it is bounded: 4 MiB of file
// packets for one server leave as the first 1 MiB at most, in order, once it connects; later
// packets follow normally.
TEST_F(NetSwitchTest, PacketsWaitingForAConnectAreBounded) {
  CStalledListener far(kLoopback);
  ASSERT_NE(far.port, 0);
  auto a = Process();
  ASSERT_TRUE(a);
  const SW_ADDR remote = SW_ADDR::Make(kNetServerId, far.port, kLoopback);
  const QByteArray big(65536, 'x');
  for (uint32_t slot = 0; slot < 64; ++slot) ASSERT_TRUE(a->Send(Make(PACKET_ID_FILE, remote, slot, big)));
  ASSERT_TRUE(Flush(*a, 500));
  far.Free();
  CRawPeer peer(Accept(far.fd, 20000));
  ASSERT_GE(peer.Fd(), 0);
  for (int i = 0; i < 2000 && m_switch->OutgoingCount() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(m_switch->OutgoingCount(), 1);
  ASSERT_TRUE(a->Send(Make(PACKET_ID_FILE, remote, 1000, U32s({1}))));
  std::vector<uint32_t> slots;
  IpcPacket got;
  while (peer.Read(&got) && got.header.requestSlot != 1000) slots.push_back(got.header.requestSlot);
  ASSERT_EQ(got.header.requestSlot, 1000u);
  ASSERT_FALSE(slots.empty());
  EXPECT_LE(slots.size() * (kIpcHeaderSize + size_t(big.size())), size_t(1) << 20);
  for (size_t i = 0; i < slots.size(); ++i) EXPECT_EQ(slots[i], i);
}

// Packets for 300 unreachable servers at once start a bounded number of connects, not one per
// server. Each connect under way has two threads: the TCP connect and the network-unit link
// tried beside it.
TEST_F(NetSwitchTest, ConnectsUnderWayAreBounded) {
  CStalledListener far(0);  // any address: 127.0.1.x all reach it
  ASSERT_NE(far.port, 0);
  auto a = Process();
  ASSERT_TRUE(a);
  ASSERT_TRUE(Flush(*a, 500));
  const int before = ThreadCount();
  for (uint32_t i = 0; i < 300; ++i) {
    // 127.0.(1 + i / 250).(1 + i % 250) in wire form (first byte lowest).
    const uint32_t address = 0x7Fu | (1 + i / 250) << 16 | (1 + i % 250) << 24;
    ASSERT_TRUE(a->Send(Make(PACKET_ID_FILE, SW_ADDR::Make(kNetServerId, far.port, address), i, U32s({i}))));
  }
  ASSERT_TRUE(Flush(*a, 501));
  EXPECT_LE(ThreadCount() - before, 2 * 64 + 16);
}

// Sockets that never send CONNECTPIPE but keep sending keep-alives are dropped 5 s after they
// connected: with 80 of them sending every 150 ms, a process that connects after 6 s is served.
TEST_F(NetSwitchTest, KeepAlivesDoNotHoldAHandshakePlace) {
  const QByteArray path = QFile::encodeName(m_switch->SocketPath());
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::memcpy(ua.sun_path, path.constData(), size_t(path.size()));
  std::vector<int> idle;
  for (int i = 0; i < 80; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua), 0);
    idle.push_back(fd);
  }
  const QByteArray keepAlive = Make(PACKET_ID_ISCONNECTED, SW_ADDR::Make(kServerSelfId, 0, 0), 0).Encode();
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    while (!stop) {
      for (int fd : idle) ::send(fd, keepAlive.constData(), size_t(keepAlive.size()), MSG_NOSIGNAL | MSG_DONTWAIT);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  std::this_thread::sleep_for(std::chrono::seconds(6));
  // By now every idle socket has been closed by the switch (reading it ends); a machine under
  // load may be late with that, which only the generous wait below absorbs.
  for (int fd : idle) {
    char buf[4096];
    ssize_t n = 1;
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, 20000) > 0 && (n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    }
    EXPECT_LE(n, 0);
  }
  auto proper = Process();  // while the keep-alives go on
  stop = true;
  sender.join();
  for (int fd : idle) ::close(fd);
  ASSERT_TRUE(proper);
  EXPECT_NE(proper->id, 0);
}
