// The client object against real server processes: requests and the server list, a hung
// process that never blocks the others, a server killed under a client (the client is replaced
// and the next server is found), and two servers on loopback addresses that reach each other.
#include "NetServerProcess.h"
#include "support/TestSupport.h"

#include "server/K7ToolClient.h"
#include "server/NetSockets.h"

#include <QDir>
#include <QFile>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

// Waits for a condition, polling; false when it did not come true within the limit.
template <class F>
bool WaitFor(F f, int limitMs = 10000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return f();
}

struct GlobalClientScope {
  GlobalClientScope() { CreateGlobalClient(); }
  ~GlobalClientScope() { DestroyGlobalClient(); }
};

int RawConnect(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::memcpy(ua.sun_path, p.constData(), size_t(p.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

TEST(ClientObject, LocalRequestsAndServerList) {
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  GlobalClientScope scope;
  auto client = GetGlobalClient();
  ASSERT_TRUE(client);
  EXPECT_FALSE(client->IsConnected());  // connects lazily

  uint8_t state[5] = {9, 9, 9, 9, 9};
  ASSERT_TRUE(client->GetServerState(state));
  EXPECT_TRUE(client->IsConnected());
  for (uint8_t b : state) EXPECT_EQ(b, 0);  // no logging, nobody holds anything
  EXPECT_FALSE(client->IsPro2LogOn());

  ServerInfo info;
  for (const char* host : {"localhost", "127.0.0.1"}) {
    ASSERT_TRUE(client->GetServerInfo(host, server.Port(), &info, 5000)) << host;
    EXPECT_EQ(info.port, server.Port());
    EXPECT_FALSE(info.block.computerName.isEmpty());
  }
  EXPECT_FALSE(client->GetServerInfo("255.255.255.255", server.Port(), &info, 5000));

  std::vector<ServerInfo> list;
  ASSERT_TRUE(client->GetServerList(&list));
  ASSERT_GE(list.size(), 1u);
  EXPECT_EQ(list[0].address, kThisPcAddress);
  EXPECT_EQ(list[0].port, server.Port());

  // Without a port layer behind the server, a port command comes back as "no route", and the
  // client forgets any hold it had on that server.
  uint16_t port = server.Port();
  EXPECT_FALSE(client->ConnectServer(kThisPcAddress, &port, nullptr));
  EXPECT_EQ(client->FindServer(kThisPcAddress, server.Port()), -1);
}

TEST(ClientObject, ManyOutstandingRequestsAndAHungProcess) {
  // A process that floods requests and never reads its answers does not hold up another
  // process; 200 requests in flight from many threads all get their own answers.
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  const int hung = RawConnect(env.RuntimeDir() + QStringLiteral("/K7TOOL_SERVER_PIPE"));
  ASSERT_GE(hung, 0);
  IpcPacket connect{IpcPacketHeader{}, ConnectPipeRecord{1, 0, 0}.Encode()};
  connect.header.packetId = PACKET_ID_CONNECTPIPE;
  connect.header.dst = SW_ADDR::Make(kServerSelfId, 0, 0);
  const QByteArray c = connect.Encode();
  ASSERT_TRUE(WriteAll(hung, c.constData(), size_t(c.size()), 5000));
  IpcPacket flood{IpcPacketHeader{}, QByteArray(54802, 0)};
  flood.header.packetId = PACKET_ID_GETINFO;
  flood.header.dst = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
  flood.payload = QByteArray(274, 0);
  QByteArray burst;
  for (int i = 0; i < 4000; ++i) burst += flood.Encode();
  ASSERT_TRUE(WriteAll(hung, burst.constData(), size_t(burst.size()), 10000));

  GlobalClientScope scope;
  auto client = GetGlobalClient();
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        uint8_t s[5];
        if (client->GetServerState(s)) ++answered;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered.load(), 200);
  ::close(hung);
}

TEST(ClientObject, ServerKilledClientIsReplacedAndFindsTheNextServer) {
  k7test::ScopedK7Env env;
  GlobalClientScope scope;
  auto first = std::make_unique<CNetServerProcess>();
  ASSERT_TRUE(first->Start(env.RuntimeDir()));
  auto before = GetGlobalClient();
  uint8_t state[5];
  ASSERT_TRUE(before->GetServerState(state));

  first->Stop(SIGKILL);
  ASSERT_TRUE(WaitFor([&] { return GetGlobalClient() != before; }));
  EXPECT_FALSE(before->GetServerState(state));  // the old object answers nothing any more
  before.reset();

  // The socket file of the dead server is taken over by the next one.
  CNetServerProcess second;
  ASSERT_TRUE(second.Start(env.RuntimeDir()));
  auto after = GetGlobalClient();
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->GetServerState(state));
  ServerInfo info;
  EXPECT_TRUE(after->GetServerInfo("localhost", second.Port(), &info, 5000));
  EXPECT_EQ(info.port, second.Port());
}

TEST(ClientObject, TwoServersOnLoopbackListEachOther) {
  // Server A on 127.0.0.1 and server B on 127.0.0.2, same port, each with its own local socket.
  // A client of A reaches B through A; then each lists the other; when B dies, A's clients get
  // no answer for B.
  k7test::ScopedK7Env env;
  QDir(env.Root()).mkpath(QStringLiteral("runB"));
  const QString runB = env.Root() + QStringLiteral("/runB");
  CNetServerProcess a;
  ASSERT_TRUE(a.Start(env.RuntimeDir(), {QStringLiteral("--bind"), QStringLiteral("127.0.0.1")}));
  const uint16_t port = a.Port();
  auto b = std::make_unique<CNetServerProcess>();
  ASSERT_TRUE(b->Start(runB, {QStringLiteral("--bind"), QStringLiteral("127.0.0.2"),
                              QStringLiteral("--port"), QString::number(port)}));

  GlobalClientScope scope;
  auto clientOfA = GetGlobalClient();
  ServerInfo info;
  ASSERT_TRUE(clientOfA->GetServerInfo("127.0.0.2", port, &info, 5000));
  EXPECT_EQ(WireAddressText(info.address), QByteArray("127.0.0.2"));
  EXPECT_EQ(info.port, port);

  // A client of B (its own object, connected to B's socket).
  qputenv("K7TOOL_RUNTIME", QFile::encodeName(runB));
  CK7ToolClient clientOfB;
  const bool bConnected = clientOfB.ConnectPipe();
  qputenv("K7TOOL_RUNTIME", QFile::encodeName(env.RuntimeDir()));
  ASSERT_TRUE(bConnected);
  ASSERT_TRUE(clientOfB.GetServerInfo("127.0.0.1", port, &info, 5000));
  EXPECT_EQ(WireAddressText(info.address), QByteArray("127.0.0.1"));

  auto lists = [port](CK7ToolClient& c, const char* other) {
    std::vector<ServerInfo> list;
    if (!c.GetServerList(&list)) return false;
    for (size_t i = 1; i < list.size(); ++i)
      if (WireAddressText(list[i].address) == other && list[i].port == port) return true;
    return false;
  };
  EXPECT_TRUE(WaitFor([&] { return lists(*clientOfA, "127.0.0.2"); }));
  EXPECT_TRUE(WaitFor([&] { return lists(clientOfB, "127.0.0.1"); }));

  b->Stop(SIGKILL);
  EXPECT_FALSE(clientOfA->GetServerInfo("127.0.0.2", port, &info, 3000));
  // A itself is unharmed.
  uint8_t state[5];
  EXPECT_TRUE(clientOfA->GetServerState(state));
}
