// A hostile member of the server's group against the server's tables and rights: a real local
// account (made with useradd, removed afterwards) attacks over the local socket from a Python
// process, and the honest process it tries to lock out (root, another uid) must still be
// served. Each attack is the one that once worked: flooding GETSERVERS, taking every client
// and handshake place, keeping every logon place busy, making the server connect where the
// member has no right to, and switching logging with the log-settings right alone. Also a
// single TCP address that takes every TCP place, and the hosts a server takes TCP from.
#include "NetServerProcess.h"
#include "support/TestSupport.h"

#include "core/CK7ToolApp.h"
#include "core/CProgramSecurity.h"
#include "server/K7ToolNet.h"
#include "server/IpcPacket.h"
#include "server/NetHostFilter.h"
#include "server/NetSockets.h"

#include <QFile>

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString Attack() { return QStringLiteral(K7_TEST_DATA_DIR "/attack_peer.py"); }

bool RunAttack(const QStringList& args, QByteArray* out = nullptr) {
  QByteArray o, err;
  const int rc = k7test::RunTool(QStringLiteral("python3"), QStringList{Attack()} + args, &o, &err, 180000);
  if (out) *out = o;
  if (rc != 0 || !o.contains("OK")) {
    ADD_FAILURE() << args.join(u' ').toStdString() << "\n" << o.constData() << err.constData();
    return false;
  }
  return true;
}

class ServerBounds : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making a local account needs root";
    for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel", "python3"})
      if (k7test::FindTool(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " not installed";
    const QString tag = QString::number(::getpid());
    m_group = QStringLiteral("k7bg") + tag;
    m_member = QStringLiteral("k7bm") + tag;
    ASSERT_EQ(Run("groupadd", {m_group}), 0);
    m_madeGroup = true;
    ASSERT_EQ(Run("useradd", {QStringLiteral("-M"), QStringLiteral("-N"), QStringLiteral("-g"), m_group,
                              QStringLiteral("-s"), QStringLiteral("/usr/sbin/nologin"), m_member}),
              0);
    m_madeUser = true;
  }
  void TearDown() override {
    if (m_madeUser) Run("userdel", {m_member});
    if (m_madeGroup) Run("groupdel", {m_group});
  }
  int Run(const char* tool, const QStringList& args) {
    QByteArray out, err;
    const int rc = k7test::RunTool(QString::fromLatin1(tool), args, &out, &err, 60000);
    if (rc != 0) ADD_FAILURE() << tool << " " << args.join(u' ').toStdString() << ": " << err.constData();
    return rc;
  }
  // The member reaches the socket through the group, like the "k7tool" group of an
  // installation; the rights table gives it `rights`.
  void StartServer(unsigned rights) {
    CProgramSecurity s;
    s.SetEntries({{CAccessEntry::kUser, m_member, rights}});
    ASSERT_TRUE(s.Save());
    ASSERT_TRUE(m_server.Start(m_env.RuntimeDir(), {QStringLiteral("--jobs"), QStringLiteral("2")}));
    const group* g = ::getgrnam(m_group.toLocal8Bit().constData());
    ASSERT_NE(g, nullptr);
    for (const QString& dir : {m_env.Root(), m_env.RuntimeDir()})
      ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0711), 0);
    ASSERT_EQ(::chown(QFile::encodeName(Socket()).constData(), uid_t(-1), g->gr_gid), 0);
  }
  QString Socket() const { return m_env.RuntimeDir() + QStringLiteral("/K7TOOL_SERVER_PIPE"); }

  k7test::ScopedK7Env m_env;
  CNetServerProcess m_server;
  QString m_group, m_member;
  bool m_madeGroup = false, m_madeUser = false;
};

}  // namespace

// 400 GETSERVERS of one member (22 MB of payload) wait no longer than a few of its own: the
// next process's request is answered at once, not after 400 x 300 ms.
TEST_F(ServerBounds, ServerListRequestsAreBoundedPerUid) {
  StartServer(ACCESS_ALL);
  EXPECT_TRUE(RunAttack({QStringLiteral("getservers"), Socket(), m_member, QStringLiteral("400")}));
}

// One member holds at most its share of the 200 client places and of the 64 handshake places:
// another process is still granted its connection.
TEST_F(ServerBounds, ClientAndHandshakePlacesAreBoundedPerUid) {
  StartServer(ACCESS_ALL);
  QByteArray out;
  EXPECT_TRUE(RunAttack({QStringLiteral("places"), Socket(), m_member}, &out));
  EXPECT_TRUE(out.contains("granted 32")) << out.constData();
}

// 20 logons of one member at once keep only its own places busy: another uid's logon is
// taken (and refused for its wrong password), not answered "busy".
TEST_F(ServerBounds, WaitingLogonsAreBoundedPerUid) {
  StartServer(ACCESS_ALL);
  EXPECT_TRUE(RunAttack({QStringLiteral("logons"), Socket(), m_member}));
}

// Without "Connect to/Disconnect from Server" a GETINFO, FILE or COM packet addressed straight
// to another host is refused (zeros, "no route"), and the server never connects there.
TEST_F(ServerBounds, PacketsForAnotherPcNeedTheConnectRight) {
  StartServer(ACCESS_ALL & ~ACCESS_SERVER_CONNECT);
  EXPECT_TRUE(RunAttack({QStringLiteral("connect"), Socket(), m_member, QStringLiteral("127.0.0.2")}));
}

// "Change log settings" alone lets a member edit jobs, not switch logging or a job on.
TEST_F(ServerBounds, SwitchingRequestsOfTheLogEditorNeedTheLoggingRight) {
  StartServer(ACCESS_LOG_SETTINGS);
  EXPECT_TRUE(RunAttack({QStringLiteral("logswitch"), Socket(), m_member}));
}

// One TCP address holds at most 16 of the 200 TCP places: a connection from another address
// is still answered. No account needed.
TEST(ServerTcpPlaces, OneAddressDoesNotHoldEveryPlace) {
  if (k7test::FindTool(QStringLiteral("python3")).isEmpty()) GTEST_SKIP() << "python3 not installed";
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  EXPECT_TRUE(RunAttack({QStringLiteral("tcpplaces"), QString::number(server.Port()), QStringLiteral("127.0.0.2"),
                         QStringLiteral("127.0.0.3")}));
}

namespace {

// A TCP connection from `from` to the server; true when the server answers a GETINFO on it.
bool AnsweredFrom(const char* from, uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, from, &a.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  bool answered = false;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    IpcPacket p;
    p.header.packetId = PACKET_ID_GETINFO;
    p.header.dst = SW_ADDR::Make(kNetServerId, port, WireAddressFromText("127.0.0.1"));
    p.header.requestSlot = 3;
    p.payload = QByteArray(qsizetype(kServerInfoBlockSize), 0);
    const QByteArray bytes = p.Encode();
    CPacketStreamReader reader(fd);
    IpcPacket got;
    answered = WriteAll(fd, bytes.constData(), size_t(bytes.size()), 5000) &&
               reader.Read(&got, 20000) == CPacketStreamReader::Status::kPacket &&
               got.header.packetId == PACKET_ID_GETINFO;
  }
  ::close(fd);
  return answered;
}

}  // namespace

// "Network"/"AllowedHosts": a host outside the list is closed without an answer, one inside it
// is served.
TEST(ServerAllowedHosts, OnlyListedHostsAreServed) {
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir(), {QStringLiteral("--allow"), QStringLiteral("127.0.0.4/31")}));
  EXPECT_TRUE(AnsweredFrom("127.0.0.5", server.Port()));
  EXPECT_FALSE(AnsweredFrom("127.0.0.6", server.Port()));
  EXPECT_FALSE(AnsweredFrom("127.0.0.1", server.Port()));
  EXPECT_TRUE(AnsweredFrom("127.0.0.4", server.Port()));
}

// The filter itself: the default ("local") takes the networks of this PC's interfaces, a list
// takes hosts and networks, "any" everything, and what does not parse opens nothing.
TEST(ServerAllowedHosts, FilterRules) {
  const auto wire = [](const char* a) { return WireAddressFromText(a); };
  struct Row {
    const char* setting;
    const char* address;
    bool allowed;
  } rows[] = {
      {"", "127.0.0.1", true},          {"", "127.9.9.9", true},          {"", "203.0.113.7", false},
      {"local", "198.51.100.1", false}, {"any", "203.0.113.7", true},     {"10.1.2.3", "10.1.2.3", true},
      {"10.1.2.3", "10.1.2.4", false},  {"10.1.0.0/16", "10.1.200.9", true}, {"10.1.0.0/16", "10.2.0.1", false},
      {"10.1.2.3, 192.168.0.0/24", "192.168.0.77", true},                {"nonsense", "203.0.113.7", false},
      {"nonsense", "127.0.0.1", false},  {"10.0.0.0/33", "10.0.0.1", false}, {"0.0.0.0/0", "203.0.113.7", true},
  };
  for (const Row& r : rows) {
    const CNetHostFilter f{QString::fromLatin1(r.setting)};
    EXPECT_EQ(f.Allows(wire(r.address), 0), r.allowed) << '"' << r.setting << "\" " << r.address;
  }
  EXPECT_EQ(CNetHostFilter(QStringLiteral("nonsense, 10.0.0.0/33")).Rejected().size(), 2);
  // An address of one of this PC's interfaces is always in "local".
  for (uint32_t a : ReadLocalAddresses().addresses) EXPECT_TRUE(CNetHostFilter(QString()).Allows(a, 0));
}

// The server process takes its listen address and allowed hosts from its settings; without
// them it listens everywhere and allows the local networks.
TEST(ServerAllowedHosts, OptionsFromTheSettings) {
  k7test::ScopedK7Env env;
  NetSwitchOptions o = NetSwitchOptionsFromSettings(5551);
  EXPECT_EQ(o.port, 5551);
  EXPECT_EQ(o.bindAddress, 0u);
  EXPECT_EQ(o.allowedHosts, QStringLiteral("local"));
  K7App()->WriteProfileString(QStringLiteral("Network"), QStringLiteral("ListenAddress"), QStringLiteral("127.0.0.3"));
  K7App()->WriteProfileString(QStringLiteral("Network"), QStringLiteral("AllowedHosts"), QStringLiteral("10.0.0.0/8 local"));
  o = NetSwitchOptionsFromSettings(5551);
  EXPECT_EQ(o.bindAddress, WireAddressFromText("127.0.0.3"));
  EXPECT_EQ(o.allowedHosts, QStringLiteral("10.0.0.0/8 local"));
  K7App()->WriteProfileString(QStringLiteral("Network"), QStringLiteral("ListenAddress"), QStringLiteral("not an address"));
  EXPECT_EQ(NetSwitchOptionsFromSettings(5551).bindAddress, 0u);
}
