/*
 * Carries packets between this process and the server over a Unix domain socket, and matches
 * answers to waiting callers. A request takes a slot, puts the slot's id into the packet header
 * and goes out through QueuePacket, which opens the connection when there is none yet; SendLoop
 * writes what the socket did not take at once. ReplyLoop reads incoming packets and Dispatch hands
 * each on: log records to the log workers, notices to the installed hooks, answers to the slot
 * with the same id. A broken client never connects again; ResetGlobalClient puts a fresh one in
 * its place and moves the log workers over. The table of held servers counts holds, so that only
 * the last release of a server is sent.
 */
#include "server/K7ToolClient.h"

#include "core/K7Thread.h"
#include "platform/K7Paths.h"

#include <QFile>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<std::shared_ptr<CK7ToolClient>> g_client;
std::mutex g_resetLock;
std::atomic<uint32_t> g_lastRequestId{0};

std::mutex g_hookLock;
std::function<bool(uint16_t, uint16_t, uint32_t, QByteArray&)> g_logRouter;
std::function<void(uint16_t, const QByteArray&)> g_logWindow;
std::function<void()> g_securityReload;
std::function<void()> g_terminate;
std::function<bool(unsigned)> g_accessCheck;

// Copies a hook under g_hookLock so that the caller runs it without the lock. A handler may
// therefore take its time or install another hook itself.
template <class F>
F Hook(const F& f) {
  std::lock_guard l(g_hookLock);
  return f;
}

constexpr unsigned kRightLogging = 0x10;
constexpr int kConnectAnswerMs = 5000;

QByteArray U32Payload(uint32_t v) {
  QByteArray b(4, 0);
  PutU32(reinterpret_cast<uint8_t*>(b.data()), v);
  return b;
}

// Gives 0 when the four bytes do not all lie inside b, so a short record reads like one that holds
// zero there. With 4 bytes, offset 0 is read and offset 4 gives 0.
uint32_t U32At(const QByteArray& b, int at) {
  return b.size() >= at + 4 ? GetU32(reinterpret_cast<const uint8_t*>(b.constData()) + at) : 0;
}

// Without an installed check every right counts as granted.
bool AccessGranted(unsigned right) {
  const auto check = Hook(g_accessCheck);
  return !check || check(right);
}

}  // namespace

// Ids run from 1 to 0xFFFFFFEF and then start at 1 again: after 0xFFFFFFEE comes 0xFFFFFFEF, after
// that 1. Zero is never given out, because a slot with id 0 is a free one.
uint32_t NextRequestId() {
  uint32_t cur = g_lastRequestId.load();
  uint32_t next;
  do {
    // A failed exchange loads the present value into cur, so next is worked out anew in each round
    // and two threads never take the same step of the counter.
    next = cur >= 0xFFFFFFEFu ? 1 : cur + 1;
  } while (!g_lastRequestId.compare_exchange_weak(cur, next));
  return next;
}

CK7ToolClient::CK7ToolClient() = default;

// Joins both threads, so it must not run on either of them. ResetGlobalClient passes its reference
// to a separate thread for this reason.
CK7ToolClient::~CK7ToolClient() {
  // Comes first: from here on LogWorkers makes no new map, and Broken, which the ending threads
  // may call, does not replace the global client.
  m_closing = true;
  ShutdownLogWorkers();
  const int fd = m_fd.exchange(-1);
  // Shutting the socket down ends a read or poll that a thread is waiting in. The descriptor is
  // closed only after the joins, as its number could otherwise be given to another file while a
  // thread still uses it.
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  {
    std::lock_guard l(m_queueLock);
    m_broken = true;
  }
  m_queueWake.notify_all();
  if (m_replyThread.joinable()) m_replyThread.join();
  if (m_sendThread.joinable()) m_sendThread.join();
  if (fd >= 0) ::close(fd);
  {
    std::lock_guard l(m_slotLock);
    for (Slot& s : m_slots) s.wake.notify_all();
  }
}

// ---------------------------------------------------------------------------------------------
// Connection

bool CK7ToolClient::ServerIsTrusted() const {
  const int fd = m_fd.load();
  return fd >= 0 && TrustedServerPeer(fd);
}

// Returns true only to the caller that made the connection. False can also mean that another
// thread connected first, so callers look at m_fd again afterwards.
bool CK7ToolClient::ConnectPipe() {
  std::lock_guard cl(m_connectLock);
  if (m_fd.load() >= 0 || m_broken) return false;

  const QByteArray path = QFile::encodeName(ServerSocketPath());
  sockaddr_un ua{};
  ua.sun_family = AF_UNIX;
  // The path needs a zero behind it, which the cleared ua supplies. On Linux sun_path has 108
  // bytes, so 107 bytes of path still fit and 108 are refused.
  if (path.isEmpty() || size_t(path.size()) >= sizeof ua.sun_path) return false;
  std::memcpy(ua.sun_path, path.constData(), size_t(path.size()));
  int fd = -1;
  for (int attempt = 0; attempt < 2 && fd < 0; ++attempt) {
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&ua), sizeof ua) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  if (fd < 0) return false;

  // The slot serves only for its id here: the answer is recognised by it but read directly, not
  // through Dispatch.
  const int slot = AllocSlot();
  if (slot < 0) {
    ::close(fd);
    return false;
  }
  const uint32_t slotId = m_slots[size_t(slot)].id;
  IpcPacketHeader h;
  h.packetId = PACKET_ID_CONNECTPIPE;
  h.dst = SW_ADDR::Make(kServerSelfId, 0, 0);
  h.requestSlot = slotId;
  const IpcPacket request{h, ConnectPipeRecord{uint32_t(::getpid()), 0, 0}.Encode()};
  const QByteArray bytes = request.Encode();
  auto reader = std::make_unique<CPacketStreamReader>(fd);
  bool granted = false;
  if (WriteAll(fd, bytes.constData(), size_t(bytes.size()), kConnectAnswerMs)) {
    // The answer is read here, before the reader thread exists.
    const int64_t deadline = NowMs() + kConnectAnswerMs;
    IpcPacket answer;
    while (NowMs() < deadline) {
      if (reader->Read(&answer, int(deadline - NowMs())) != CPacketStreamReader::Status::kPacket) break;
      // Packets other than the awaited answer are dropped, and the loop goes on with whatever is
      // left of the 5 seconds.
      if (answer.header.packetId != PACKET_ID_CONNECTPIPE || answer.header.requestSlot != slotId) continue;
      ConnectPipeRecord rec;
      if (ConnectPipeRecord::Decode(answer.payload, &rec) && rec.granted == 1) {
        granted = true;
        // The server gives the client its id as the destination of the answer.
        m_clientId = answer.header.dst.Id();
      }
      break;
    }
  }
  ReleaseSlot(slot, slotId);
  if (!granted) {
    ::close(fd);
    return false;
  }
  // The reader must be in place before ReplyLoop starts, since the loop uses it at once. m_fd is
  // set before the threads too, because SendLoop takes a negative descriptor for a broken
  // connection.
  m_reader = std::move(reader);
  m_fd = fd;
  m_replyThread = std::thread([this] { ReplyLoop(); });
  m_sendThread = std::thread([this] { SendLoop(); });
  return true;
}

// True means the packet was written or queued, not that the server got it. False means no
// connection, a broken one, or a full queue.
bool CK7ToolClient::QueuePacket(const IpcPacketHeader& header, const QByteArray& payload) {
  // ConnectPipe also returns false when another thread has just connected, hence the second look
  // at m_fd before giving up.
  if (m_fd.load() < 0 && !ConnectPipe() && m_fd.load() < 0) return false;
  IpcPacketHeader h = header;
  h.payloadLength = uint32_t(payload.size());
  QByteArray bytes(qsizetype(kIpcHeaderSize) + payload.size(), Qt::Uninitialized);
  h.Encode(reinterpret_cast<uint8_t*>(bytes.data()));
  if (!payload.isEmpty()) std::memcpy(bytes.data() + kIpcHeaderSize, payload.constData(), size_t(payload.size()));

  std::unique_lock l(m_queueLock);
  const int fd = m_fd.load();
  if (m_broken || fd < 0) return false;
  size_t offset = 0;
  // Only an empty queue allows writing directly. Otherwise this packet would overtake the waiting
  // ones, or land in the middle of one that is partly sent.
  if (m_queue.empty()) {
    // Written at once when the socket takes it; a caller never blocks on the socket.
    const ssize_t n = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == bytes.size()) return true;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      // Broken takes m_queueLock itself, so the lock has to be given up first.
      l.unlock();
      Broken();
      return false;
    }
    // Of a 100-byte packet of which the socket took 40, the whole is queued with offset 40, and
    // SendLoop goes on at byte 40. When nothing was taken the offset is 0.
    offset = n > 0 ? size_t(n) : 0;
  }
  if (m_queuedBytes + size_t(bytes.size()) > kMaxQueuedBytes) return false;
  // m_frontOffset belongs to the front packet. A packet queued behind others must leave it alone.
  if (m_queue.empty()) m_frontOffset = offset;
  m_queuedBytes += size_t(bytes.size());
  m_queue.push_back(std::move(bytes));
  m_queueWake.notify_one();
  return true;
}

// Writes queued packets in order until the connection breaks. The queue lock is held only while
// the queue is looked at or changed, not while waiting for the socket, so QueuePacket is not held
// up.
void CK7ToolClient::SendLoop() {
  std::unique_lock l(m_queueLock);
  while (!m_broken) {
    if (m_queue.empty()) {
      m_queueWake.wait_for(l, std::chrono::milliseconds(1500));
      continue;
    }
    // The front packet stays in the queue until it is fully written. That keeps QueuePacket from
    // writing directly in between, and as only this loop removes packets, front is still the first
    // one when the lock is taken again.
    const QByteArray front = m_queue.front();
    const size_t off = m_frontOffset;
    const int fd = m_fd.load();
    l.unlock();
    pollfd p{fd, POLLOUT, 0};
    ssize_t n = 0;
    // The wait ends after 500 ms at the latest, so that m_broken is looked at again even when the
    // socket takes nothing.
    if (fd >= 0 && ::poll(&p, 1, 500) > 0)
      n = ::send(fd, front.constData() + off, size_t(front.size()) - off, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (fd < 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      Broken();
      return;
    }
    l.lock();
    if (n > 0) {
      // After a partial write the next round sends the rest. m_queuedBytes goes down only when the
      // packet is complete, and then by its full size, as it was added.
      m_frontOffset += size_t(n);
      if (m_frontOffset >= size_t(front.size())) {
        m_queuedBytes -= size_t(front.size());
        m_queue.pop_front();
        m_frontOffset = 0;
        if (m_queue.empty()) m_queueWake.notify_all();  // a flush may wait for this
      }
    }
  }
}

// Ends the connection for good; the first call does the work and later ones return at once. The
// socket is only shut down here, and the destructor closes it once the threads have ended. Callers
// must hold neither m_queueLock nor m_slotLock.
void CK7ToolClient::Broken() {
  {
    std::lock_guard l(m_queueLock);
    if (m_broken) return;
    m_broken = true;
  }
  m_queueWake.notify_all();
  const int fd = m_fd.load();
  if (fd >= 0) ::shutdown(fd, SHUT_RDWR);
  {
    // Waiting requests fail at once instead of running into their time-outs.
    std::lock_guard l(m_slotLock);
    // Notifying under m_slotLock matters: a request that has just found m_broken false is then
    // already waiting and cannot miss the wake-up.
    for (Slot& s : m_slots) s.wake.notify_all();
  }
  // Not during destruction, when the client is being given up on purpose.
  if (!m_closing) ResetGlobalClient(this);
}

// The only reader of the socket once connected. A failed read or the server's disconnect packet
// breaks the client; the end-thread packet ends just this loop.
void CK7ToolClient::ReplyLoop() {
  IpcPacket p;
  while (!m_broken) {
    if (m_reader->Read(&p, -1) != CPacketStreamReader::Status::kPacket) break;
    if (p.header.packetId == PACKET_ID_ENDTHREAD) return;
    if (p.header.packetId == PACKET_ID_DISCONNECTPIPE) break;
    Dispatch(p);
  }
  Broken();
}

// Runs on the reply thread, so a handler called from here must not wait for an answer from the
// same client: nobody would read it meanwhile.
void CK7ToolClient::Dispatch(IpcPacket& p) {
  const IpcPacketHeader& h = p.header;
  const uint16_t id = h.packetId;
  // The COM number is the distance from the base id: base + 3 is COM 3. The base id itself is not
  // a log packet.
  if (id > PACKET_ID_PRO2LOG && id <= PACKET_ID_PRO2LOG_LAST) {
    const uint16_t com = uint16_t(id - PACKET_ID_PRO2LOG);
    // This PC's server sends its own records with source address 0; handlers name it
    // 0xFFFFFFFF with port 0.
    const uint32_t address = h.src.address == 0 ? kThisPcAddress : h.src.address;
    const uint16_t port = address == kThisPcAddress ? 0 : h.src.Port();
    // The local reference keeps the map alive through RouteMessage even if ShutdownLogWorkers
    // takes it out of m_logMap meanwhile.
    std::shared_ptr<IPro2LogWorkerMap> map;
    {
      std::lock_guard l(m_logMapLock);
      map = m_logMap;
    }
    if (map && map->RouteMessage(com, port, address, p.payload)) return;
    // The router gets only those records that no worker has taken.
    if (auto router = Hook(g_logRouter)) router(com, port, address, p.payload);
    return;
  }
  switch (id) {
    case PACKET_ID_SECURITY_UPD:
      if (auto f = Hook(g_securityReload)) f();
      return;
    case PACKET_ID_DISCONNECTCLIENT:
      ForgetServer(h.src.address, h.src.Port());
      return;
    case PACKET_ID_TERMINATE:
      // Without a handler the process ends here; quick_exit runs neither static destructors nor
      // atexit functions.
      if (auto f = Hook(g_terminate))
        f();
      else
        std::quick_exit(0);
      return;
    case PACKET_ID_DELLOGLIST:
    case PACKET_ID_LOGLISTMESSAGE:
    case PACKET_ID_LOGLISTNAME:
      if (auto f = Hook(g_logWindow)) f(id, p.payload);
      return;
    case PACKET_ID_ISCONNECTED: {
      IpcPacketHeader back = h.AnswerHeader(0);
      QueuePacket(back, {});
      return;
    }
    default: break;
  }
  // Dropped before the slot search, so that it cannot complete a waiting request.
  if (id > PACKET_ID_COM && id <= PACKET_ID_COM_LAST && U32At(p.payload, 0) == RMTE_CMD_REMOVEPRO2LOG) return;
  {
    std::lock_guard l(m_slotLock);
    for (Slot& s : m_slots) {
      // An answer that comes after its request has timed out finds no slot with its id and is not
      // stored. Slot id 0 is excluded because free slots carry it.
      if (s.id != 0 && s.id == h.requestSlot) {
        s.header = h;
        s.payload = std::move(p.payload);
        s.answered = true;
        s.wake.notify_all();
        return;
      }
    }
  }
  // Reached only when no request waits for this packet; otherwise Request sees the NO_DST answer
  // and forgets the server itself.
  if (id == PACKET_ID_NO_DST) ForgetServer(h.src.address, h.src.Port());
}

// ---------------------------------------------------------------------------------------------
// Slots and requests

int CK7ToolClient::AllocSlot() {
  std::lock_guard l(m_slotLock);
  for (int i = 0; i < kSlotCount; ++i) {
    Slot& s = m_slots[size_t(i)];
    if (s.id == 0) {
      s.id = NextRequestId();
      s.answered = false;
      s.payload.clear();
      return i;
    }
  }
  return -1;
}

void CK7ToolClient::ReleaseSlot(int index, uint32_t id) {
  std::lock_guard l(m_slotLock);
  Slot& s = m_slots[size_t(index)];
  // The id tells whether the slot still belongs to the caller; one already given to another
  // request is left alone.
  if (s.id != id) return;
  s.id = 0;
  s.answered = false;
  s.payload.clear();
}

// Sends one packet and waits for its answer. outSize sets what is expected: 0 waits for nothing
// and returns the payload sent, a positive value demands exactly that many bytes, a negative one
// takes any size. An empty optional stands for every kind of failure.
std::optional<QByteArray> CK7ToolClient::Request(uint32_t address, uint16_t port, uint16_t packetId,
                                                 const QByteArray& payload, int64_t outSize,
                                                 uint32_t timeoutMs) {
  // Fixed before the send lock is waited for, so that this wait counts against the time for the
  // answer: after 2 s at the lock, a 5 s request waits 3 s more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  CLockedCode sendLock(&m_sendLock, timeoutMs);
  if (!sendLock.IsLocked()) return std::nullopt;
  IpcPacketHeader h;
  h.packetId = packetId;
  // Address 0 means the server on this PC itself; any other address is sent on to a network
  // server.
  h.dst = address == 0 ? SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress)
                       : SW_ADDR::Make(kNetServerId, port, address);
  const int slot = AllocSlot();
  if (slot < 0) return std::nullopt;
  Slot& s = m_slots[size_t(slot)];
  const uint32_t id = s.id;
  h.requestSlot = id;
  if (!QueuePacket(h, payload)) {
    ReleaseSlot(slot, id);
    return std::nullopt;
  }
  // Given up before waiting, so that other threads can send while this request is open; the slot
  // ids keep the answers apart.
  sendLock.Unlock();
  if (outSize == 0) {
    ReleaseSlot(slot, id);
    return payload;
  }
  IpcPacketHeader answerHeader;
  QByteArray answer;
  bool answered;
  {
    std::unique_lock l(m_slotLock);
    s.wake.wait_until(l, deadline, [&] { return s.answered || m_broken.load(); });
    answered = s.answered && s.id == id;
    if (answered) {
      answerHeader = s.header;
      answer = std::move(s.payload);
    }
  }
  ReleaseSlot(slot, id);
  if (!answered) return std::nullopt;
  if (answerHeader.packetId == PACKET_ID_NO_DST) {
    ForgetServer(address, port);
    return std::nullopt;
  }
  // Callers read answers at fixed offsets without checking the length again; they rely on this
  // test.
  if (outSize > 0 && answer.size() != outSize) return std::nullopt;
  return answer;
}

std::optional<QByteArray> CK7ToolClient::ServerRequest(uint16_t packetId, const QByteArray& payload,
                                                       int64_t outSize, uint32_t timeoutMs) {
  return Request(0, 0, packetId, payload, outSize, timeoutMs);
}

// Commands with bit 0x1000 go to a port: the low 16 bits of the second u32 are put into the packet
// id, so COM 3 gives PACKET_ID_COM | 3. Others go out as file commands. A record too short for a
// command gives 0.
uint16_t CK7ToolClient::PacketIdForCommand(const QByteArray& record) {
  if (record.size() < 4) return 0;
  const uint32_t cmd = U32At(record, 0);
  if (cmd & 0x1000) return uint16_t(PACKET_ID_COM | (U32At(record, 4) & 0xFFFF));
  return PACKET_ID_FILE;
}

std::optional<QByteArray> CK7ToolClient::RemoteCommand(uint32_t address, uint16_t port,
                                                       const QByteArray& record, int64_t outSize,
                                                       uint32_t timeoutMs) {
  return Request(address, port, PacketIdForCommand(record), record, outSize, timeoutMs);
}

// Works only for a server already held. Any failure, a time-out included, drops the hold, so later
// calls return at once until ConnectServer succeeds again.
std::optional<QByteArray> CK7ToolClient::HeldRemoteCommand(uint32_t address, uint16_t port,
                                                           const QByteArray& record, int64_t outSize,
                                                           uint32_t timeoutMs) {
  if (FindServer(address, port) < 0) return std::nullopt;
  auto r = RemoteCommand(address, port, record, outSize, timeoutMs);
  if (!r) ForgetServer(address, port);
  return r;
}

// ---------------------------------------------------------------------------------------------
// Held servers

int CK7ToolClient::FindServer(uint32_t address, uint16_t port) const {
  std::lock_guard l(m_serverLock);
  for (int i = 0; i < kMaxHeldServers; ++i)
    if (m_held[size_t(i)].address == address && address != 0 && m_held[size_t(i)].port == port) return i;
  return -1;
}

int CK7ToolClient::HoldCount(uint32_t address, uint16_t port) const {
  const int i = FindServer(address, port);
  std::lock_guard l(m_serverLock);
  return i < 0 ? 0 : m_held[size_t(i)].holds;
}

// At most 14 bytes of computer name, a backslash and the user name. The cut at 127 leaves a byte
// for the ending zero in the 128-byte field of the connect record.
QByteArray CK7ToolClient::GetClientName() {
  QByteArray name = k7::ComputerName().toLocal8Bit().left(14) + '\\' + k7::CurrentUserName().toLocal8Bit();
  return name.left(127);
}

// Takes a hold on a server, asking it only for the first one. On success port may come back
// changed, and later calls must use that value. When the server refuses, holderName receives the
// name it answers with.
bool CK7ToolClient::ConnectServer(uint32_t address, uint16_t* port, QByteArray* holderName) {
  if (address == 0) return false;
  {
    std::lock_guard l(m_serverLock);
    for (HeldServer& s : m_held) {
      if (s.address == address && s.port == *port) {
        if (s.holds < 255) ++s.holds;
        return true;
      }
    }
  }
  QByteArray rec(qsizetype(kConnectClientRecordSize), 0);
  auto* r = reinterpret_cast<uint8_t*>(rec.data());
  PutFixedText(r, 128, GetClientName());
  PutU32(r + 128, 2);
  PutU32(r + 132, address);
  PutU16(r + 136, *port);
  auto answer = Request(address, *port, PACKET_ID_CONNECTCLIENT, rec, qsizetype(kConnectClientRecordSize), 5000);
  if (!answer) return false;
  const auto* a = reinterpret_cast<const uint8_t*>(answer->constData());
  if (GetU32(a + 138) == 1) {
    // The server tells how it was addressed; the hold is kept under the address asked for.
    const uint16_t answeredPort = GetU16(a + 136);
    {
      std::lock_guard l(m_serverLock);
      for (HeldServer& s : m_held) {
        if (s.address == 0) {
          s.address = address;
          // A port of 0 in the answer means keep the one asked for.
          s.port = answeredPort ? answeredPort : *port;
          s.holds = 1;
          *port = s.port;
          return true;
        }
      }
    }
    // The server granted the hold but the table has no free entry, so the hold is given back
    // without waiting for an answer.
    Request(address, *port, PACKET_ID_DISCONNECTCLIENT, {}, 0, 5000);
    return false;
  }
  if (holderName) {
    *holderName = FixedText(a, 128);
    // The answer named nobody, so the server's info record is asked for a name instead, for at
    // most 1 s.
    if (holderName->isEmpty()) {
      QByteArray info(qsizetype(kServerInfoSize), 0);
      if (auto i = Request(address, *port, PACKET_ID_GETINFO, info, qsizetype(kServerInfoSize), 1000))
        *holderName = FixedText(reinterpret_cast<const uint8_t*>(i->constData()) + 136, 128);
    }
  }
  return false;
}

// Two successful ConnectServer calls need two of these: the first lowers the count from 2 to 1,
// the second clears the entry and tells the server. False means that nothing was held.
bool CK7ToolClient::DisconnectServer(uint32_t address, uint16_t port) {
  {
    std::lock_guard l(m_serverLock);
    HeldServer* found = nullptr;
    for (HeldServer& s : m_held)
      if (s.address == address && address != 0 && s.port == port) found = &s;
    if (!found) return false;
    if (found->holds > 1) {
      --found->holds;
      return true;
    }
    *found = HeldServer{};
  }
  Request(address, port, PACKET_ID_DISCONNECTCLIENT, {}, 0, 5000);
  return true;
}

void CK7ToolClient::ReleaseAllHolds(int flushMs) {
  std::vector<HeldServer> held;
  {
    std::lock_guard l(m_serverLock);
    for (HeldServer& s : m_held)
      if (s.address != 0) {
        // The entries are copied and cleared under the lock, and the releases are sent after it,
        // so that no sending happens with m_serverLock held.
        held.push_back(s);
        s = HeldServer{};
      }
  }
  if (held.empty() || !IsConnected()) return;
  for (const HeldServer& s : held) Request(s.address, s.port, PACKET_ID_DISCONNECTCLIENT, {}, 0, 1000);
  // Nobody answers a release: it only has to be on its way before the connection closes.
  std::unique_lock l(m_queueLock);
  // SendLoop signals when the queue runs empty. An already empty queue or a broken connection ends
  // the wait at once, and flushMs limits it otherwise.
  m_queueWake.wait_for(l, std::chrono::milliseconds(flushMs), [this] { return m_queue.empty() || m_broken; });
}

// Clears the entry whatever its count and sends nothing: it is for servers that are gone or have
// ended the hold themselves.
bool CK7ToolClient::ForgetServer(uint32_t address, uint16_t port) {
  std::lock_guard l(m_serverLock);
  for (HeldServer& s : m_held) {
    if (s.address == address && address != 0 && s.port == port) {
      s = HeldServer{};
      return true;
    }
  }
  return false;
}

// ---------------------------------------------------------------------------------------------
// Wrappers

bool CK7ToolClient::GetServerState(uint8_t state[kServerStateSize]) {
  auto a = ServerRequest(PACKET_ID_GETSTATE, QByteArray(qsizetype(kServerStateSize), 0), kServerStateSize, 1000);
  if (!a) return false;
  std::memcpy(state, a->constData(), kServerStateSize);
  return true;
}

// False also when the server did not answer, so it does not prove that logging is off.
bool CK7ToolClient::IsPro2LogOn() {
  auto a = ServerRequest(PACKET_ID_ISPRO2LOGON, U32Payload(0), 4, 10000);
  return a && U32At(*a, 0) != 0;
}

bool CK7ToolClient::GetPro2LogNames(QByteArray* names) {
  auto a = ServerRequest(PACKET_ID_PRO2LOGNAMES, QByteArray(qsizetype(kPro2LogNamesSize), 0),
                         qsizetype(kPro2LogNamesSize), 10000);
  if (!a) return false;
  *names = *a;
  return true;
}

// Without the right nothing is sent. False therefore stands for a refusal, a missing answer, or a
// zero in the answer.
bool CK7ToolClient::SetPro2Logging(bool on) {
  if (!AccessGranted(kRightLogging)) return false;
  auto a = ServerRequest(PACKET_ID_PRO2LOGONOFF, U32Payload(on ? 1 : 0), 4, 10000);
  return a && U32At(*a, 0) != 0;
}

bool CK7ToolClient::ToggleLogJob(uint32_t index) {
  if (!AccessGranted(kRightLogging)) return false;
  auto a = ServerRequest(PACKET_ID_TOGGLELOGJOB, U32Payload(index), 4, 10000);
  return a && U32At(*a, 0) != 0;
}

bool CK7ToolClient::SetAllLogJobs(bool on) {
  if (!AccessGranted(kRightLogging)) return false;
  auto a = ServerRequest(PACKET_ID_ALLLOGJOBSONOFF, U32Payload(on ? 1 : 0), 4, 10000);
  return a && U32At(*a, 0) != 0;
}

bool CK7ToolClient::GetServerInfo(const QByteArray& host, uint16_t port, ServerInfo* info, uint32_t timeoutMs) {
  QByteArray req(qsizetype(kServerInfoSize), 0);
  auto* p = reinterpret_cast<uint8_t*>(req.data());
  PutFixedText(p + 8, 128, host);  // the computer-name field of the record
  PutU16(p + 272, port);
  auto a = ServerRequest(PACKET_ID_GETINFO, req, qsizetype(kServerInfoSize), timeoutMs);
  // An answer of the right size can still be a failure: its first byte is then 0.
  if (!a || a->at(0) == 0) return false;
  if (info) *info = ServerInfo::Decode(reinterpret_cast<const uint8_t*>(a->constData()));
  return true;
}

bool CK7ToolClient::GetServerList(std::vector<ServerInfo>* servers) {
  auto a = ServerRequest(PACKET_ID_GETSERVERS, QByteArray(qsizetype(kServerListSize), 0),
                         qsizetype(kServerListSize), 10000);
  if (!a) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(a->constData());
  // The count comes from the answer, so it is limited to the entries the record has room for.
  const size_t n = std::min<size_t>(GetU16(p), kMaxServers);
  servers->clear();
  for (size_t i = 0; i < n; ++i) servers->push_back(ServerInfo::Decode(p + 2 + i * kServerInfoSize));
  return true;
}

bool CK7ToolClient::SendSecurityUpd() {
  IpcPacketHeader h;
  h.packetId = PACKET_ID_SECURITY_UPD;
  h.dst = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
  return QueuePacket(h, {});
}

// The record is the u32 command and 100 flag bytes, 104 in all. flags is left untouched on
// failure.
bool CK7ToolClient::GetServerComPorts(uint32_t address, uint16_t port, uint8_t flags[100]) {
  QByteArray rec(104, 0);
  PutU32(reinterpret_cast<uint8_t*>(rec.data()), RMTE_CMD_GET_COMS);
  auto a = RemoteCommand(address, port, rec, 104, 10000);
  if (!a) return false;
  std::memcpy(flags, a->constData() + 4, 100);
  return true;
}

bool CK7ToolClient::Beep(uint32_t address, uint16_t port) {
  return RemoteCommand(address, port, U32Payload(RMTE_CMD_BEEP), 4, 5000).has_value();
}

bool CK7ToolClient::IsPro2Logable(uint32_t address, uint16_t port, uint32_t com, QByteArray* name) {
  QByteArray rec(269, 0);
  auto* r = reinterpret_cast<uint8_t*>(rec.data());
  PutU32(r, RMTE_CMD_IS_PRO2LOGABLE);
  PutU32(r + 4, com);
  auto a = RemoteCommand(address, port, rec, 269, 5000);
  if (!a || a->at(8) == 0) return false;
  if (name) *name = FixedText(reinterpret_cast<const uint8_t*>(a->constData()) + 9, 260);
  return true;
}

// Returns 0 for no answer, 1 when the flag at byte 8 is zero and 2 when it is set.
int CK7ToolClient::GetPro2LogEnabled(uint32_t address, uint16_t port, uint32_t com) {
  QByteArray rec(13, 0);
  auto* r = reinterpret_cast<uint8_t*>(rec.data());
  PutU32(r, RMTE_CMD_PRO2LOGENABLED);
  PutU32(r + 4, com);
  auto a = RemoteCommand(address, port, rec, 13, 1000);
  if (!a) return 0;
  return a->at(8) ? 2 : 1;
}

// ---------------------------------------------------------------------------------------------
// Log handlers

std::shared_ptr<IPro2LogWorkerMap> CK7ToolClient::LogWorkers() {
  std::lock_guard l(m_logMapLock);
  if (!m_logMap && !m_closing) {
    if (const auto services = Pro2LogServices()) m_logMap = services->MakeWorkerMap();
  }
  return m_logMap;
}

void CK7ToolClient::ShutdownLogWorkers() {
  std::shared_ptr<IPro2LogWorkerMap> map;
  {
    std::lock_guard l(m_logMapLock);
    map.swap(m_logMap);
  }
  // The workers end here, outside the lock: their threads may call back into this client.
}

// Refuses a handler whose own type differs from the one given, and returns null then.
IPro2LogWorker* CK7ToolClient::AttachLogHandler(const std::shared_ptr<IPro2LogHandler>& handler, int type) {
  if (!IsValidLogHandler(handler.get()) || handler->GetHandlerType() != type) return nullptr;
  const auto map = LogWorkers();
  return map ? map->AttachHandler(handler) : nullptr;
}

bool CK7ToolClient::RemoveLogHandler(const IPro2LogHandler* handler, int type, bool close) {
  if (!IsValidLogHandler(handler) || handler->GetHandlerType() != type) return false;
  const auto map = LogWorkers();
  return map && map->DetachHandler(handler, close);
}

std::shared_ptr<IPro2PollHandler> CK7ToolClient::AddLogPollHandler(uint32_t address, uint16_t port,
                                                                   uint32_t com, uint32_t options) {
  const auto services = Pro2LogServices();
  if (!services) return nullptr;
  std::shared_ptr<IPro2PollHandler> handler = services->MakePollHandler();
  if (!handler) return nullptr;
  // Done before attaching, since records can arrive from then on. For this PC the port is 0, the
  // same value Dispatch gives its records.
  handler->Configure(address, address == kThisPcAddress ? 0 : port, com, options);
  if (!AttachLogHandler(handler, kLogHandlerPoll)) return nullptr;
  return handler;
}

bool CK7ToolClient::RemoveLogPollHandler(const IPro2PollHandler* handler) {
  return RemoveLogHandler(handler, kLogHandlerPoll, true);
}

// ---------------------------------------------------------------------------------------------
// Process-wide client

std::shared_ptr<CK7ToolClient> GetGlobalClient() { return g_client.load(); }

// Returns the present client if there is one. A new one is not connected yet; its first packet
// does that.
std::shared_ptr<CK7ToolClient> CreateGlobalClient() {
  std::lock_guard l(g_resetLock);
  auto cur = g_client.load();
  if (cur) return cur;
  auto fresh = std::make_shared<CK7ToolClient>();
  g_client.store(fresh);
  return fresh;
}

// Null replaces the client in any case. Otherwise only the one named is replaced, so a late report
// from an older client does not throw out its successor.
void ResetGlobalClient(const CK7ToolClient* broken) {
  std::shared_ptr<CK7ToolClient> old;
  {
    std::lock_guard l(g_resetLock);
    old = g_client.load();
    // Also holds after DestroyGlobalClient: the pointer is null then, and a client breaking late
    // does not bring a new one to life.
    if (broken && old.get() != broken) return;
    auto fresh = std::make_shared<CK7ToolClient>();
    // The log workers survive the client: their handlers belong to others.
    if (old) {
      std::shared_ptr<IPro2LogWorkerMap> oldMap;
      {
        std::lock_guard ml(old->m_logMapLock);
        oldMap = old->m_logMap;
      }
      if (oldMap) {
        if (const auto freshMap = fresh->LogWorkers()) oldMap->MoveTo(*freshMap);
      }
    }
    g_client.store(std::move(fresh));
  }
  // The old client is freed away from its own threads (this may be one of them), after the
  // last caller that still uses it has let go. The thread is joined by the next reset, or
  // when the process ends.
  static CThreadGroup retired;
  if (old) retired.Start([o = std::move(old)]() mutable { o.reset(); });
}

void DestroyGlobalClient() {
  std::shared_ptr<CK7ToolClient> old;
  {
    std::lock_guard l(g_resetLock);
    // Taken out under g_resetLock, so a reset running at the same time has either finished or
    // finds no client to replace.
    old = g_client.exchange(nullptr);
  }
  // The holds go back first, so that another program (a "/BACKUP") can use the servers at once.
  if (old) old->ReleaseAllHolds(2000);
  // Worker threads may hold the client for a moment; they are ended before the last
  // reference goes, so that none of them frees it.
  if (old) old->ShutdownLogWorkers();
}

// An empty function removes the hook, here as in the setters below. A call already under way works
// on its own copy and may still be running when this returns.
void SetLogMessageRouter(std::function<bool(uint16_t, uint16_t, uint32_t, QByteArray&)> router) {
  std::lock_guard l(g_hookLock);
  g_logRouter = std::move(router);
}
void SetLogWindowSink(std::function<void(uint16_t, const QByteArray&)> sink) {
  std::lock_guard l(g_hookLock);
  g_logWindow = std::move(sink);
}
void SetSecurityReloadHandler(std::function<void()> handler) {
  std::lock_guard l(g_hookLock);
  g_securityReload = std::move(handler);
}
void SetTerminateHandler(std::function<void()> handler) {
  std::lock_guard l(g_hookLock);
  g_terminate = std::move(handler);
}
void SetClientAccessCheck(std::function<bool(unsigned)> check) {
  std::lock_guard l(g_hookLock);
  g_accessCheck = std::move(check);
}
