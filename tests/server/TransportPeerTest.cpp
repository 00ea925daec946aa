// A peer written in Python from the packet tables alone talks to a running server over the
// local socket and over TCP: requests are answered byte-exactly, garbage is skipped, and the
// 201st local process is refused.
#include "NetServerProcess.h"
#include "support/TestSupport.h"

#include "server/NetSockets.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

#include <memory>

namespace {

QString Peer() { return QStringLiteral(K7_TEST_DATA_DIR "/ipc_peer.py"); }

int RunPeer(const QStringList& args, QByteArray* out) {
  QByteArray err;
  const int rc = k7test::RunTool(QStringLiteral("python3"), QStringList{Peer()} + args, out, &err, 60000);
  if (rc != 0) ADD_FAILURE() << out->constData() << err.constData();
  return rc;
}

}  // namespace

TEST(TransportPeer, LocalSocketRequestsAndResync) {
  K7_REQUIRE_TOOL("python3");
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  const QString socket = env.RuntimeDir() + QStringLiteral("/K7TOOL_SERVER_PIPE");
  // Only the owner and the group may open the socket.
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(socket).constData(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0660u);
  QByteArray out;
  EXPECT_EQ(RunPeer({QStringLiteral("local"), socket}, &out), 0);
  EXPECT_TRUE(out.contains("OK"));
}

TEST(TransportPeer, TcpRequestsResyncAndNoRouteForPorts) {
  K7_REQUIRE_TOOL("python3");
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  QByteArray out;
  EXPECT_EQ(RunPeer({QStringLiteral("tcp"), QString::number(server.Port())}, &out), 0);
}

TEST(TransportPeer, The201stLocalClientIsRefused) {
  K7_REQUIRE_TOOL("python3");
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  QByteArray out;
  EXPECT_EQ(RunPeer({QStringLiteral("limit"), env.RuntimeDir() + QStringLiteral("/K7TOOL_SERVER_PIPE")}, &out), 0);
}

// Two servers, on 127.0.0.1 and 127.0.0.2 with ports of their own: a process of the first asks
// the second for its information by destination (not through a name resolved by its own
// server) and gets the second's block, with its address and port.
TEST(TransportPeer, InfoOfAnotherServerByDestination) {
  K7_REQUIRE_TOOL("python3");
  k7test::ScopedK7Env env;
  QDir(env.Root()).mkpath(QStringLiteral("runB"));
  CNetServerProcess a;
  ASSERT_TRUE(a.Start(env.RuntimeDir(), {QStringLiteral("--bind"), QStringLiteral("127.0.0.1")}));
  // The system picks each port; on the rare draw of the same number B starts again.
  std::unique_ptr<CNetServerProcess> b;
  for (int tries = 0; tries < 5 && (!b || b->Port() == a.Port()); ++tries) {
    b = std::make_unique<CNetServerProcess>();
    ASSERT_TRUE(b->Start(env.Root() + QStringLiteral("/runB"), {QStringLiteral("--bind"), QStringLiteral("127.0.0.2")}));
  }
  ASSERT_NE(a.Port(), b->Port());
  QByteArray out;
  EXPECT_EQ(RunPeer({QStringLiteral("bydest"), env.RuntimeDir() + QStringLiteral("/K7TOOL_SERVER_PIPE"),
                     QStringLiteral("127.0.0.2"), QString::number(b->Port())},
                    &out),
            0);
}
