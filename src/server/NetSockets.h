#pragma once
// Socket helpers of the server protocol on Linux: the local AF_UNIX socket that stands in for
// the server pipe, TCP and UDP on the configured port, whole-buffer writes with deadlines and
// the packet reader over a socket.
#include "core/K7Thread.h"  // kServerSocketName, shared with the instance test
#include "server/IpcPacket.h"

#include <QByteArray>
#include <QString>

#include <netinet/in.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <vector>

// The local server socket kServerSocketName in the runtime folder.
QString ServerSocketPath();

// The u32 address of the packet records (the four bytes a.b.c.d as they travel) from and to a
// socket address. 127.0.0.1 is 0x0100007F.
uint32_t WireAddress(const in_addr& a);
in_addr ToInAddr(uint32_t wireAddress);
uint32_t WireAddressFromText(const char* dotted);  // INADDR_NONE-like 0xFFFFFFFF when invalid
QByteArray WireAddressText(uint32_t wireAddress);

// Opens the local socket to the owner and the "k7tool" group: mode 0660 and, when that group
// exists, group ownership. Stands in for granting the pipe to every user of the PC; the
// server still checks each peer's uid for guarded requests.
bool GrantEveryoneAccess(const QString& socketPath);

// The server's listening local socket at `socketPath`, or -1 (the reason is logged). Its folder
// must be one that only the server's account (or root) can write: a folder of the server's
// account that others may write is tightened, any other is refused, since whoever may write it
// could rename the socket away and answer the clients in its place. A socket left by a server
// that died is replaced; one that answers belongs to a running server (-1, *running true); a
// name that is no socket is left alone and refused. The socket is bound, given mode 0660 and
// the "k7tool" group inside that folder's descriptor, never through its path's links.
int ListenServerSocket(const QString& socketPath, bool* running = nullptr);

// True when the server at the other end of a connected local socket may be given a password:
// it runs as root, as the server's account "k7tool" or as this process's own account.
bool TrustedServerPeer(int fd);

// Milliseconds on the steady clock.
int64_t NowMs();

// Writes all bytes; waits for writability up to timeoutMs per stall (-1: no limit) and gives up
// early when *stop becomes true. False on error, time-out or stop.
bool WriteAll(int fd, const char* data, size_t count, int timeoutMs,
              const std::atomic<bool>* stop = nullptr);

// Reads packets from a stream socket with resynchronisation and per-id payload caps.
class CPacketStreamReader {
 public:
  enum class Status { kPacket, kTimeout, kClosed, kTooLarge };
  explicit CPacketStreamReader(int fd) : m_fd(fd) {}
  // timeoutMs < 0 waits without limit (until the socket is shut down or closed by the peer).
  Status Read(IpcPacket* out, int timeoutMs);
  uint64_t SkippedBytes() const { return m_asm.SkippedBytes(); }

 private:
  int m_fd;
  CPacketAssembler m_asm;
};

// The IPv4 addresses of this PC's interfaces and their subnet broadcast addresses.
struct LocalAddresses {
  std::vector<uint32_t> addresses;   // wire form
  std::vector<uint32_t> broadcasts;  // address | ~mask, without 255.255.255.255
};
LocalAddresses ReadLocalAddresses();

// Uid of the peer of a connected AF_UNIX socket, -1 when unknown.
long PeerUid(int fd);
