// A peer written in Python from the packet tables alone talks to a running server over the
// local socket and over TCP: requests are answered byte-exactly, garbage is skipped, and the
// 201st local process is refused.
#include "NetServerProcess.h"
#include "support/TestSupport.h"

#include "server/NetSockets.h"

#include <QDir>
#include <QFileInfo>

#include <sys/stat.h>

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
