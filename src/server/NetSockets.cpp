/*
 * Socket helpers: they create the listening local socket, identify the process at its other end,
 * convert IPv4 addresses, and read and write streams with a time limit. Addresses are passed
 * around as a uint32_t that GetU32 builds from the four bytes; WireAddress and ToInAddr convert
 * from and to in_addr. CPacketStreamReader feeds received bytes to its assembler and hands out one
 * packet per call. A negative timeout means no limit.
 */
#include "server/NetSockets.h"

#include "platform/K7Paths.h"
#include "platform/SafeFiles.h"

#include <QFile>
#include <QFileInfo>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <ifaddrs.h>
#include <poll.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

QString ServerSocketPath() {
  const QString dir = k7::ServerRuntimeFolder();
  if (dir.isEmpty()) return {};  // no runtime folder that is safe to use: no socket
  return dir + QLatin1Char('/') + QLatin1String(kServerSocketName);
}

uint32_t WireAddress(const in_addr& a) {
  return GetU32(reinterpret_cast<const uint8_t*>(&a.s_addr));
}

in_addr ToInAddr(uint32_t wireAddress) {
  in_addr a{};
  PutU32(reinterpret_cast<uint8_t*>(&a.s_addr), wireAddress);
  return a;
}

// Text that is not a dotted IPv4 address gives all ones, a value shared with the limited broadcast
// address.
uint32_t WireAddressFromText(const char* dotted) {
  in_addr a{};
  if (::inet_pton(AF_INET, dotted, &a) != 1) return 0xFFFFFFFF;
  return WireAddress(a);
}

QByteArray WireAddressText(uint32_t wireAddress) {
  char buf[INET_ADDRSTRLEN] = {};
  const in_addr a = ToInAddr(wireAddress);
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return QByteArray(buf);
}

// Mode 0660 admits the owner and the group, not every account. If a k7tool group exists, the file
// is handed to it; if not, the result depends on chmod alone.
bool GrantEveryoneAccess(const QString& socketPath) {
  const QByteArray path = QFile::encodeName(socketPath);
  bool ok = ::chmod(path.constData(), 0660) == 0;
  struct group gr;
  struct group* res = nullptr;
  char buf[4096];
  if (::getgrnam_r("k7tool", &gr, buf, sizeof buf, &res) == 0 && res)
    ok = ::chown(path.constData(), uid_t(-1), res->gr_gid) == 0 && ok;
  return ok;
}

// Returns a listening descriptor that the caller owns, or -1. *running becomes true only when a
// connect to the existing socket succeeds, which tells a server already at work apart from the
// other failures.
int ListenServerSocket(const QString& socketPath, bool* running) {
  if (running) *running = false;
  if (socketPath.isEmpty()) return -1;  // no runtime folder that is safe to use: no socket
  const QFileInfo fi(socketPath);
  const k7::CFd dir = k7::OpenPrivateFolder(fi.absolutePath());
  if (!dir.Valid()) {
    qWarning("local socket %s not offered: its folder is not the server's alone", QFile::encodeName(socketPath).constData());
    return -1;
  }
  const QByteArray name = QFile::encodeName(fi.fileName());
  // Every path below goes through the folder's descriptor, which is the folder checked above.
  const QByteArray inDir = "/proc/self/fd/" + QByteArray::number(dir.Get()) + "/" + name;
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  // The path needs room for its terminating zero, which ua{} has already put there, hence >= and
  // not >.
  if (name.isEmpty() || size_t(inDir.size()) >= sizeof ua.sun_path) return -1;
  std::memcpy(ua.sun_path, inDir.constData(), size_t(inDir.size()));
  struct stat st {};
  if (::fstatat(dir.Get(), name.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only a socket may be replaced; a file or folder of that name stays untouched.
    // AT_SYMLINK_NOFOLLOW makes a link show up as a link, so it is refused as well.
    if (!S_ISSOCK(st.st_mode)) {
      qWarning("local socket %s not offered: the name is taken by something that is no socket",
               QFile::encodeName(socketPath).constData());
      return -1;
    }
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool alive = ::connect(probe, reinterpret_cast<sockaddr*>(&ua), sizeof ua) == 0;
    ::close(probe);
    if (alive) {
      if (running) *running = true;
      return -1;
    }
    ::unlinkat(dir.Get(), name.constData(), 0);
  }
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0 || ::listen(fd, SOMAXCONN) != 0 ||
      ::fchmodat(dir.Get(), name.constData(), 0660, 0) != 0) {
    qWarning("local socket %s unavailable: %s", QFile::encodeName(socketPath).constData(), strerror(errno));
    ::close(fd);
    return -1;
  }
  struct group gr;
  struct group* res = nullptr;
  char buf[4096];
  if (::getgrnam_r("k7tool", &gr, buf, sizeof buf, &res) == 0 && res)
    ::fchownat(dir.Get(), name.constData(), uid_t(-1), res->gr_gid, AT_SYMLINK_NOFOLLOW);
  return fd;
}

// Accepts a peer that runs as root, as this process's own effective user or as the k7tool account.
// If its uid cannot be read, the answer is no.
bool TrustedServerPeer(int fd) {
  const long uid = PeerUid(fd);
  if (uid < 0) return false;
  if (uid == 0 || uid == long(::geteuid())) return true;
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  return ::getpwnam_r("k7tool", &pw, buf, sizeof buf, &res) == 0 && res && long(res->pw_uid) == uid;
}

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Sends all the bytes or returns false, and then part of them may already be out, so the stream no
// longer ends on a packet boundary. The timeout covers each stall and not the whole call, since
// the count starts again whenever the socket is full anew.
bool WriteAll(int fd, const char* data, size_t count, int timeoutMs, const std::atomic<bool>* stop) {
  while (count > 0) {
    const ssize_t n = ::send(fd, data, count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      data += n;
      count -= size_t(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    // Wait in slices so that a stop request is noticed within 200 ms.
    int64_t waited = 0;
    for (;;) {
      if (stop && stop->load()) return false;
      pollfd p{fd, POLLOUT, 0};
      // With timeoutMs 500 the slices are 200, 200 and 100; the next one would be 0, which ends
      // the call.
      const int slice = timeoutMs < 0 ? 200 : int(std::min<int64_t>(200, timeoutMs - waited));
      if (timeoutMs >= 0 && slice <= 0) return false;
      const int r = ::poll(&p, 1, slice);
      if (r > 0) {
        if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) return false;
        break;
      }
      if (r < 0 && errno != EINTR) return false;
      waited += slice;
    }
  }
  return true;
}

// One recv can bring several packets or a piece of one, so the assembler is asked before the
// socket. The deadline is fixed on entry, so bytes that trickle in do not extend it. A timeout of
// 0 yields only a packet that is already buffered.
CPacketStreamReader::Status CPacketStreamReader::Read(IpcPacket* out, int timeoutMs) {
  const int64_t deadline = timeoutMs < 0 ? 0 : NowMs() + timeoutMs;
  for (;;) {
    switch (m_asm.Next(out)) {
      case CPacketAssembler::Result::kPacket: return Status::kPacket;
      case CPacketAssembler::Result::kTooLarge: return Status::kTooLarge;
      case CPacketAssembler::Result::kNeedMore: break;
    }
    int wait = -1;
    if (timeoutMs >= 0) {
      const int64_t left = deadline - NowMs();
      if (left <= 0) return Status::kTimeout;
      wait = int(left);
    }
    pollfd p{m_fd, POLLIN, 0};
    const int r = ::poll(&p, 1, wait);
    if (r == 0) return Status::kTimeout;
    if (r < 0) {
      if (errno == EINTR) continue;
      return Status::kClosed;
    }
    uint8_t buf[65536];
    const ssize_t n = ::recv(m_fd, buf, sizeof buf, 0);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return Status::kClosed;
    m_asm.Feed(buf, size_t(n));
    ::explicit_bzero(buf, size_t(n));  // no copy of a logon's password stays on the stack
  }
}

LocalAddresses ReadLocalAddresses() {
  LocalAddresses r;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return r;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    const auto* a = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
    const uint32_t addr = WireAddress(a->sin_addr);
    r.addresses.push_back(addr);
    if (i->ifa_netmask) {
      const uint32_t mask = WireAddress(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr);
      // Setting all host bits gives the subnet's broadcast address: with a /24 mask the last byte
      // becomes 255. This works on the wire form because address and mask share one byte order. A
      // zero mask would give all ones, which is left out.
      const uint32_t bc = addr | ~mask;
      if (bc != 0xFFFFFFFF) r.broadcasts.push_back(bc);
    }
  }
  ::freeifaddrs(list);
  return r;
}

// SO_PEERCRED reports the user the kernel noted when the local connection was made, not something
// the peer sends. The result is -1 when the option cannot be read.
long PeerUid(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return long(cred.uid);
}
