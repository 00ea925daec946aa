/*
 * Moves framed packets over one connected socket. Send encodes a packet and QueueBytes writes it
 * or appends it to m_queue, which SendLoop drains on a thread of its own, while ReadPacket runs on
 * its caller's thread. m_sendLock guards the queue and m_broken, m_trackLock the records of
 * requests. The addresses are set up first, since Send, ReadPacket and the keep-alives stamp them
 * into headers. Shutting the socket down is how one side wakes the other.
 */
#include "server/NetConnection.h"

#include "server/K7ToolNet.h"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {
// Outstanding requests older than this are forgotten; their answers no longer pass.
constexpr int64_t kRequestMemoryMs = 120000;
}  // namespace

CNetConnection::CNetConnection(CNetSwitch* sw, Kind kind, int fd)
    : m_switch(sw), m_kind(kind), m_fd(fd), m_reader(fd) {
  const int64_t now = NowMs();
  m_lastReceive = now;
  m_lastSend = now;
  m_lastKeepAlive = now;
}

// The send thread uses m_fd, so it has to end before the descriptor is closed; otherwise it could
// write into an unrelated file that was given the same number.
CNetConnection::~CNetConnection() {
  Shutdown();
  JoinSender();
  if (m_fd >= 0) ::close(m_fd);
}

void CNetConnection::InitLocalClient(uint16_t clientId, long peerUid) {
  m_local = SW_ADDR::Make(clientId, 0, kThisPcAddress);
  m_peerUid = peerUid;
  m_key = uint64_t(clientId) << 32;
}

bool CNetConnection::InitSocketAddresses() {
  const int one = 1;
  ::setsockopt(m_fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  m_local = SW_ADDR::Make(0, ntohs(a.sin_port), WireAddress(a.sin_addr));
  len = sizeof a;
  if (::getpeername(m_fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) return false;
  m_peerAddress = WireAddress(a.sin_addr);
  m_peerPort = ntohs(a.sin_port);
  return true;
}

bool CNetConnection::Send(const IpcPacketHeader& header, const QByteArray& payload) {
  IpcPacketHeader h = header;
  h.payloadLength = uint32_t(payload.size());
  if (m_kind != Kind::kClient && (h.src.address == 0 || h.src.address == kThisPcAddress)) {
    h.src.address = m_local.address;
    h.src.SetPort(m_local.Port());
  }
  QByteArray bytes(qsizetype(kIpcHeaderSize) + payload.size(), Qt::Uninitialized);
  h.Encode(reinterpret_cast<uint8_t*>(bytes.data()));
  if (!payload.isEmpty())
    std::memcpy(bytes.data() + kIpcHeaderSize, payload.constData(), size_t(payload.size()));
  return QueueBytes(std::move(bytes));
}

bool CNetConnection::SendEncoded(QByteArray bytes) { return QueueBytes(std::move(bytes)); }

bool CNetConnection::QueueBytes(QByteArray bytes) {
  std::unique_lock l(m_sendLock);
  if (m_broken) return false;
  size_t offset = 0;
  // Writing directly while packets wait would overtake them and could land in the middle of a
  // half-sent front packet.
  if (m_queue.empty()) {
    // Nothing waits: write straight away without blocking; only a rest goes to the queue.
    const ssize_t n = ::send(m_fd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == bytes.size()) {
      m_lastSend = NowMs();
      return true;
    }
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      m_broken = true;
      ::shutdown(m_fd, SHUT_RDWR);
      return false;
    }
    offset = n > 0 ? size_t(n) : 0;
  }
  // The whole packet counts, even when part of it has just been sent, because SendLoop subtracts
  // the whole size when it removes the packet.
  if (m_queuedBytes + size_t(bytes.size()) > kMaxQueuedBytes) {
    m_broken = true;
    ::shutdown(m_fd, SHUT_RDWR);
    return false;
  }
  // If the socket took 300 of 1,000 bytes, the packet is queued whole with offset 300. When the
  // queue is not empty, the offset belongs to the packet already in front and must stay as it is.
  if (m_queue.empty()) m_frontOffset = offset;
  m_queuedBytes += size_t(bytes.size());
  m_queue.push_back(std::move(bytes));
  m_sendWake.notify_one();
  return true;
}

CPacketStreamReader::Status CNetConnection::ReadPacket(IpcPacket* out, int timeoutMs,
                                                      bool keepAliveRestarts) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    int wait = timeoutMs;
    if (!keepAliveRestarts && timeoutMs >= 0) wait = int(std::max<int64_t>(0, deadline - NowMs()));
    const auto st = m_reader.Read(out, wait);
    if (st != CPacketStreamReader::Status::kPacket) return st;
    // Stored before keep-alives are skipped, so they count as a sign of life too; SendLoop ends
    // the connection when this time gets too old.
    m_lastReceive = NowMs();
    const uint16_t id = out->header.packetId;
    if (id == PACKET_ID_ISCONNECTED) continue;
    if (m_kind == Kind::kClient) {
      if (id == PACKET_ID_ENDTHREAD || id == PACKET_ID_DISCONNECTPIPE)
        return CPacketStreamReader::Status::kClosed;
      // A process speaks only for itself.
      out->header.src = SW_ADDR::Make(ClientId(), 0, kThisPcAddress);
    } else {
      out->header.src.address = m_peerAddress;
      out->header.src.SetPort(m_peerPort);
    }
    return st;
  }
}

void CNetConnection::StartSender() {
  // Called before the thread exists, so it comes ahead of ThreadEnded even if the thread ends at
  // once.
  m_switch->ThreadStarted();
  m_sender = std::thread([this] {
    SendLoop();
    m_switch->ThreadEnded();
  });
}

void CNetConnection::Shutdown() {
  {
    // The flags change under the lock so that SendLoop cannot test m_stop, miss the change and
    // then go to sleep after the wake-up has passed.
    std::lock_guard l(m_sendLock);
    m_broken = true;
    m_stop = true;
  }
  m_sendWake.notify_all();
  if (m_fd >= 0) ::shutdown(m_fd, SHUT_RDWR);
}

void CNetConnection::JoinSender() {
  // A thread cannot join itself, so a call from the send thread returns without waiting.
  if (m_sender.joinable() && m_sender.get_id() != std::this_thread::get_id()) m_sender.join();
}

void CNetConnection::SendLoop() {
  std::unique_lock l(m_sendLock);
  while (!m_stop) {
    // Wake at least every 500 ms (sooner with short test timings) for the keep-alive checks.
    const int64_t tick = std::min<int64_t>(500, std::max<int64_t>(10, m_switch->KeepAliveMs() / 4));
    if (m_queue.empty()) m_sendWake.wait_for(l, std::chrono::milliseconds(tick));
    if (m_stop) break;
    if (!m_queue.empty()) {
      // The lock is released during poll and send so that callers can go on queueing. Only this
      // thread removes packets, and QueueBytes leaves m_frontOffset alone while the queue is
      // filled, so packet and offset still match once the lock is back.
      const QByteArray front = m_queue.front();
      const size_t off = m_frontOffset;
      l.unlock();
      pollfd p{m_fd, POLLOUT, 0};
      const int r = ::poll(&p, 1, 500);
      ssize_t n = 0;
      if (r > 0) {
        n = ::send(m_fd, front.constData() + off, size_t(front.size()) - off, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          l.lock();
          break;
        }
      }
      l.lock();
      if (n > 0) {
        m_frontOffset += size_t(n);
        m_lastSend = NowMs();
        if (m_frontOffset >= size_t(front.size())) {
          m_queuedBytes -= size_t(front.size());
          m_queue.pop_front();
          m_frontOffset = 0;
        }
      }
    }
    const int64_t now = NowMs();
    const int64_t keepAlive = m_switch->KeepAliveMs();
    if (now - m_lastReceive > m_switch->SilenceLimitMs()) break;
    // Silence in one direction is enough: a connection that sends steadily but receives nothing
    // still gets a keep-alive. m_lastKeepAlive holds this to one per interval.
    if (now - m_lastKeepAlive > keepAlive &&
        (now - m_lastReceive > keepAlive || now - m_lastSend > keepAlive)) {
      m_lastKeepAlive = now;
      IpcPacketHeader h;
      h.packetId = PACKET_ID_ISCONNECTED;
      if (m_kind == Kind::kClient) {
        h.dst = m_local;
        h.src = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
      } else {
        h.dst = SW_ADDR::Make(0, m_peerPort, m_peerAddress);
        h.src = m_local;
      }
      // Send takes m_sendLock itself, and the mutex is not recursive.
      l.unlock();
      Send(h, {});
      l.lock();
    }
  }
  m_broken = true;
  l.unlock();
  ::shutdown(m_fd, SHUT_RDWR);  // the reader wakes and ends the connection
}

// Files each request under client and slot for AcceptAnswer: client 5 with slot 7 gets key
// 0x500000007, and a new request in the same slot replaces the old record. Subscriptions change
// with the request, not with its answer; client 5 on COM 3 is stored as 0x00050003.
void CNetConnection::NoteRequest(const IpcPacketHeader& h, const QByteArray& payload) {
  const uint16_t client = h.src.Id();
  if (client == 0 || client > kLastClientId) return;
  const int64_t now = NowMs();
  std::lock_guard l(m_trackLock);
  // The sweep runs only above 4,096 records. AcceptAnswer checks the age itself, so an expired
  // record that is still here lets nothing through.
  if (m_outstanding.size() > 4096) {
    for (auto it = m_outstanding.begin(); it != m_outstanding.end();)
      it = now - it->second.sentMs > kRequestMemoryMs ? m_outstanding.erase(it) : std::next(it);
  }
  m_outstanding[(uint64_t(client) << 32) | h.requestSlot] = Outstanding{h.packetId, now};
  if (h.packetId == PACKET_ID_CONNECTCLIENT) m_holdRequesters.insert(client);
  if (h.packetId > PACKET_ID_COM && h.packetId <= PACKET_ID_COM_LAST && payload.size() >= 4) {
    const uint32_t cmd = GetU32(reinterpret_cast<const uint8_t*>(payload.constData()));
    const uint32_t sub = (uint32_t(client) << 16) | (h.packetId - PACKET_ID_COM);
    if (cmd == RMTE_CMD_ADDPRO2LOG) m_subscriptions.insert(sub);
    if (cmd == RMTE_CMD_REMOVEPRO2LOG) m_subscriptions.erase(sub);
  }
}

// A record admits one answer, as a match erases it. A wrong packet id leaves the record in place,
// so the real answer can still arrive, while PACKET_ID_NO_DST fits whatever request is in the
// slot. PACKET_ID_DISCONNECTCLIENT needs no open request: having asked for a hold is enough, and
// that is not used up.
bool CNetConnection::AcceptAnswer(const IpcPacketHeader& h) {
  const uint16_t client = h.dst.Id();
  std::lock_guard l(m_trackLock);
  if (h.packetId == PACKET_ID_DISCONNECTCLIENT) return m_holdRequesters.count(client) > 0;
  const auto it = m_outstanding.find((uint64_t(client) << 32) | h.requestSlot);
  if (it == m_outstanding.end()) return false;
  if (h.packetId != PACKET_ID_NO_DST && h.packetId != it->second.packetId) return false;
  if (NowMs() - it->second.sentMs > kRequestMemoryMs) {
    m_outstanding.erase(it);
    return false;
  }
  m_outstanding.erase(it);
  return true;
}

bool CNetConnection::IsSubscribed(uint16_t clientId, uint16_t com) const {
  std::lock_guard l(m_trackLock);
  return m_subscriptions.count((uint32_t(clientId) << 16) | com) > 0;
}
