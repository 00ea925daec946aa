// The uninstaller's terminate request and the server's check of its sender: another account
// on the same computer is ignored, root is obeyed.
#include "support/TestSupport.h"

#include "server/IpcPacket.h"
#include "server/K7ToolNet.h"
#include "server/NetSockets.h"
#include "setup/CK7RemoveEngine.h"

#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <cstring>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kNobody = 65534;

int Connect(const QByteArray& path) {
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  std::memcpy(ua.sun_path, path.constData(), size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua) == 0) return fd;
  if (fd >= 0) ::close(fd);
  return -1;
}

bool SendPacket(int fd, const IpcPacket& p) {
  const QByteArray b = p.Encode();
  return ::send(fd, b.constData(), size_t(b.size()), MSG_NOSIGNAL) == b.size();
}

// Next packet other than a keep-alive.
bool ReadPacket(CPacketStreamReader& r, IpcPacket* p) {
  for (;;) {
    if (r.Read(p, 20000) != CPacketStreamReader::Status::kPacket) return false;
    if (p->header.packetId != PACKET_ID_ISCONNECTED) return true;
  }
}

}  // namespace

TEST(SetupTerminate, ServerTakesTerminateOnlyFromRootOrItsOwnAccount) {
  if (::geteuid() != 0) GTEST_SKIP() << "sending as another account needs root";
  k7test::ScopedK7Env env;
  NetSwitchOptions o;
  o.port = 0;
  o.bindAddress = 0x0100007F;  // 127.0.0.1, wire form
  o.enableUdp = false;
  CNetSwitch server(o);
  ASSERT_TRUE(server.IsListening());
  const QByteArray socketPath = QFile::encodeName(server.SocketPath());
  // The socket and its folder open to everyone: only the server's own check stands between
  // another account and the request.
  for (QString dir = QFileInfo(server.SocketPath()).path(); dir.startsWith(env.Root()); dir = QFileInfo(dir).path())
    ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
  ASSERT_EQ(::chmod(socketPath.constData(), 0666), 0);

  // A connected K7Tool process.
  const int fd = Connect(socketPath);
  ASSERT_GE(fd, 0);
  CPacketStreamReader reader(fd);
  IpcPacket hello;
  hello.header.packetId = PACKET_ID_CONNECTPIPE;
  hello.header.dst = SW_ADDR::Make(kServerSelfId, 0, 0);
  hello.header.requestSlot = 1;
  hello.payload = ConnectPipeRecord{1, 0, 0}.Encode();
  ASSERT_TRUE(SendPacket(fd, hello));
  IpcPacket got;
  ASSERT_TRUE(ReadPacket(reader, &got));
  ASSERT_EQ(got.header.packetId, PACKET_ID_CONNECTPIPE);

  // Another account sends the terminate request and waits until the server has dealt with it
  // (the server closes such a connection once it handled the packet).
  IpcPacket terminate;
  terminate.header.packetId = PACKET_ID_TERMINATE;
  const QByteArray bytes = terminate.Encode();
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0)
      ::_exit(2);
    const int s = Connect(socketPath);
    if (s < 0 || ::send(s, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) != bytes.size()) ::_exit(3);
    char c;
    pollfd p{s, POLLIN, 0};
    if (::poll(&p, 1, 20000) != 1 || ::read(s, &c, 1) != 0) ::_exit(4);
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);

  // A request of the process itself: its answer comes after anything queued for it before,
  // so a terminate passed on would be seen first.
  IpcPacket state;
  state.header.packetId = PACKET_ID_GETSTATE;
  state.header.dst = SW_ADDR::Make(kServerSelfId, 0, 0);
  state.header.requestSlot = 7;
  ASSERT_TRUE(SendPacket(fd, state));
  ASSERT_TRUE(ReadPacket(reader, &got));
  EXPECT_EQ(got.header.packetId, PACKET_ID_GETSTATE);

  // The uninstaller, running as root, is obeyed.
  EXPECT_TRUE(k7setup::CK7RemoveEngine::SendServerTerminate(server.SocketPath()));
  ASSERT_TRUE(ReadPacket(reader, &got));
  EXPECT_EQ(got.header.packetId, PACKET_ID_TERMINATE);
  ::close(fd);
}
