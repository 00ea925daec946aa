#include "server/K7ToolNet.h"
#include "server/PamLogon.h"

#include "devicecomm/Pro2LogMessage.h"
#include "platform/K7Paths.h"
#include "server/DeviceLink.h"
#include "server/NetConnection.h"
#include "server/NetSockets.h"
#include "server/PamLogon.h"
#include "server/ServerSecurity.h"

#include "core/CK7ToolApp.h"

#include <QFile>
#include <QLoggingCategory>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcServer, "server")

// The server log window's backlog of this process's log workers (SetLogWindowBacklog).
std::vector<std::pair<uint16_t, QByteArray>> LogWindowBacklog();

namespace {

constexpr unsigned kRightEditSecurity = 0x01;    // "Edit security"
constexpr unsigned kRightConnect = 0x04;         // "Connect to/Disconnect from Server"
constexpr unsigned kRightLogSettings = 0x08;     // "Change log settings"
constexpr unsigned kRightLogging = 0x10;         // "Turn logging on/off"
constexpr unsigned kRightTerminate = 0x80000000;  // ending every process of the PC
constexpr int kMaxHandshakes = 64;                // sockets that have not sent CONNECTPIPE yet
constexpr int kHandshakeMs = 5000;
// While a connection to another PC is under way (up to 4 s) its packets wait in memory: at
// most this many bytes (headers included) per destination, and at most this many connects
// under way at once (each has a thread). What does not fit is dropped, as when the connect
// fails: the requesters time out.
constexpr size_t kMaxPendingBytes = size_t(1) << 20;
constexpr size_t kMaxPendingConnects = 64;

std::atomic<CNetSwitch*> g_switch{nullptr};

// Every thread body of the switch ends quietly on an exception (an allocation that failed):
// the connection it served ends, the switch goes on.
template <class F>
void Guarded(F&& f) noexcept {
  try {
    f();
  } catch (...) {
    qCWarning(lcServer) << "a switch thread ended by an exception";
  }
}
std::mutex g_switchLock;

bool IsComPacket(uint16_t id) { return id > PACKET_ID_COM && id <= PACKET_ID_COM_LAST; }

uint32_t FirstU32(const QByteArray& payload) {
  return payload.size() >= 4 ? GetU32(reinterpret_cast<const uint8_t*>(payload.constData())) : 0;
}

QByteArray U32Payload(uint32_t v) {
  QByteArray b(4, 0);
  PutU32(reinterpret_cast<uint8_t*>(b.data()), v);
  return b;
}

// Sets the socket to the given address (wire form, 0 = any) and port.
sockaddr_in MakeSockAddr(uint32_t wireAddress, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr = ToInAddr(wireAddress);
  return a;
}

}  // namespace

class CPendingConnect {
 public:
  uint32_t address = 0;
  uint16_t port = 0;
  std::deque<IpcPacket> queue;
  size_t bytes = 0;  // of the queue, headers included

  bool Add(IpcPacket packet) {
    const size_t size = kIpcHeaderSize + size_t(packet.payload.size());
    if (bytes + size > kMaxPendingBytes) return false;
    bytes += size;
    queue.push_back(std::move(packet));
    return true;
  }
};

// ---------------------------------------------------------------------------------------------
// Groups

std::shared_ptr<CNetConnection> CNetSwitch::Group::Find(uint64_t key) const {
  std::shared_lock l(lock);
  const auto it = map.find(key);
  return it == map.end() ? nullptr : it->second;
}

bool CNetSwitch::Group::Add(const std::shared_ptr<CNetConnection>& c, uint64_t key, size_t limit) {
  std::unique_lock l(lock);
  if (map.size() >= limit || map.count(key)) return false;
  c->SetKey(key);
  map.emplace(key, c);
  order.push_back(c);
  return true;
}

bool CNetSwitch::Group::Remove(const CNetConnection* c) {
  std::unique_lock l(lock);
  const auto it = map.find(c->Key());
  if (it == map.end() || it->second.get() != c) return false;
  map.erase(it);
  order.erase(std::remove_if(order.begin(), order.end(), [c](const auto& x) { return x.get() == c; }),
              order.end());
  return true;
}

std::vector<std::shared_ptr<CNetConnection>> CNetSwitch::Group::All() const {
  std::shared_lock l(lock);
  return order;
}

size_t CNetSwitch::Group::Size() const {
  std::shared_lock l(lock);
  return map.size();
}

bool CNetSwitch::PlaceCounter::Take(long key, int perKeyLimit, int totalLimit) {
  std::lock_guard l(lock);
  if (total >= totalLimit) return false;
  int& n = perKey[key];
  if (perKeyLimit > 0 && n >= perKeyLimit) {
    if (n == 0) perKey.erase(key);
    return false;
  }
  ++n;
  ++total;
  return true;
}

void CNetSwitch::PlaceCounter::Give(long key) {
  std::lock_guard l(lock);
  const auto it = perKey.find(key);
  if (it == perKey.end()) return;
  --total;
  if (--it->second <= 0) perKey.erase(it);
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

CNetSwitch::CNetSwitch(const NetSwitchOptions& options) : m_options(options) {
  m_hostFilter = options.allowedHosts.isEmpty() ? std::make_unique<const CNetHostFilter>()
                                                 : std::make_unique<const CNetHostFilter>(options.allowedHosts);
  for (const QString& item : m_hostFilter->Rejected())
    qCWarning(lcServer) << "\"Network\"/\"AllowedHosts\": ignoring" << item;
  m_socketPath = options.socketPath.isEmpty() ? ServerSocketPath() : options.socketPath;
  m_devices = std::make_unique<CDeviceLinks>(this);

  m_selfThread = std::thread([this] { Guarded([this] { SelfLoop(); }); });
  m_serverListQueue.thread =
      std::thread([this] { Guarded([this] { WorkLoop(&m_serverListQueue, &CNetSwitch::HandleServerListRequest); }); });
  m_logListQueue.thread =
      std::thread([this] { Guarded([this] { WorkLoop(&m_logListQueue, &CNetSwitch::HandleLogListPacket); }); });
  m_logConfigQueue.thread =
      std::thread([this] { Guarded([this] { WorkLoop(&m_logConfigQueue, &CNetSwitch::HandleLogConfigPacket); }); });

  if (m_options.enableTcp) {
    m_tcpFd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(m_tcpFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a = MakeSockAddr(m_options.bindAddress, m_options.port);
    if (::bind(m_tcpFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(m_tcpFd, SOMAXCONN) != 0) {
      qCWarning(lcServer) << "TCP listener unavailable on port" << m_options.port << strerror(errno);
      ::close(m_tcpFd);
      m_tcpFd = -1;
    } else {
      socklen_t len = sizeof a;
      ::getsockname(m_tcpFd, reinterpret_cast<sockaddr*>(&a), &len);
      m_boundTcpPort = ntohs(a.sin_port);
      if (m_options.port == 0) m_options.port = m_boundTcpPort;
      m_tcpThread = std::thread([this] { Guarded([this] { TcpListenLoop(); }); });
    }
  }
  if (m_options.enableUdp) {
    m_udpFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int one = 1, buf = 65536;
    ::setsockopt(m_udpFd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    ::setsockopt(m_udpFd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    ::setsockopt(m_udpFd, SOL_SOCKET, SO_RCVBUF, &buf, sizeof buf);
    ::setsockopt(m_udpFd, SOL_SOCKET, SO_SNDBUF, &buf, sizeof buf);
    sockaddr_in a = MakeSockAddr(m_options.bindAddress, m_options.port);
    if (::bind(m_udpFd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      qCWarning(lcServer) << "UDP listener unavailable on port" << m_options.port << strerror(errno);
      ::close(m_udpFd);
      m_udpFd = -1;
    } else {
      m_udpThread = std::thread([this] { Guarded([this] { UdpListenLoop(); }); });
    }
  }

  // The local socket. A socket file left by a server that died is taken over; one that
  // answers belongs to a running server and is left alone.
  m_unixFd = ListenServerSocket(m_socketPath);
  if (m_unixFd >= 0) m_unixThread = std::thread([this] { Guarded([this] { UnixAcceptLoop(); }); });
}

CNetSwitch::~CNetSwitch() {
  m_stopping = true;
  m_jobs.load()->Shutdown();
  if (m_unixThread.joinable()) m_unixThread.join();
  if (m_unixFd >= 0) {
    ::close(m_unixFd);
    ::unlink(QFile::encodeName(m_socketPath).constData());
  }
  for (const auto& c : m_clients.All()) c->Shutdown();
  for (WorkQueue* q : {&m_serverListQueue, &m_logListQueue, &m_logConfigQueue, &m_selfQueue}) {
    { std::lock_guard l(q->lock); }
    q->wake.notify_all();
  }
  m_serverListQueue.thread.join();
  m_logListQueue.thread.join();
  m_logConfigQueue.thread.join();
  for (const auto& c : m_accepted.All()) c->Shutdown();
  for (const auto& c : m_outgoing.All()) c->Shutdown();
  if (m_tcpThread.joinable()) m_tcpThread.join();
  if (m_udpThread.joinable()) m_udpThread.join();
  if (m_tcpFd >= 0) ::close(m_tcpFd);
  {
    // Readers, handshakes and connects notice the stop and end; connections that arrived
    // meanwhile are shut down on each pass.
    std::unique_lock l(m_threadsLock);
    while (m_liveThreads > 0) {
      l.unlock();
      for (Group* g : {&m_clients, &m_accepted, &m_outgoing})
        for (const auto& c : g->All()) c->Shutdown();
      l.lock();
      m_threadsDone.wait_for(l, std::chrono::milliseconds(55));
    }
  }
  // Every connection thread has counted itself out; joined, none outlives what it holds.
  m_connectionThreads.JoinAll();
  m_selfThread.join();
  m_devices->Shutdown();  // device links say goodbye on the UDP socket
  if (m_udpFd >= 0) ::close(m_udpFd);
  for (Group* g : {&m_clients, &m_accepted, &m_outgoing}) {
    std::unique_lock l(g->lock);
    g->map.clear();
    g->order.clear();
  }
  CNetSwitch* self = this;
  g_switch.compare_exchange_strong(self, nullptr);
}

void CNetSwitch::SetServerObject(IServerObject* server) { m_server = server; }
void CNetSwitch::SetLogJobList(ILogJobList* jobs) { m_jobs = jobs ? jobs : &m_noJobs; }
void CNetSwitch::SetAccessCheck(std::function<bool(long, unsigned)> check) { m_accessCheck = std::move(check); }
void CNetSwitch::SetSecurityReload(std::function<void()> reload) { m_securityReload = std::move(reload); }

bool CNetSwitch::StartConnectionThread(std::function<void()> fn) {
  ThreadStarted();
  const bool started = m_connectionThreads.Start([this, fn = std::move(fn)] {
    fn();
    ThreadEnded();
  });
  if (!started) ThreadEnded();
  return started;
}

void CNetSwitch::ThreadStarted() {
  std::lock_guard l(m_threadsLock);
  ++m_liveThreads;
}

void CNetSwitch::ThreadEnded() {
  std::lock_guard l(m_threadsLock);
  --m_liveThreads;
  m_threadsDone.notify_all();
}

bool CNetSwitch::AllowedRight(long uid, unsigned right) const {
  if (m_accessCheck) return m_accessCheck(uid, right);
  // Everyone who may open the socket (owner and group) may switch logging; ending every
  // process of the PC is left to root and the server's own account.
  if (right == kRightTerminate) return uid == 0 || uid == long(::geteuid());
  return true;
}

bool CNetSwitch::IsServerAccount(long uid) const { return uid == 0 || uid == long(::geteuid()); }

bool CNetSwitch::AllowedFor(const CNetConnection* c, unsigned right) const {
  // The server process's own account (its log jobs, the automation objects, which check
  // their callers themselves) acts for the server.
  if (m_ownAccountActsForServer && c->PeerUidValue() >= 0 && c->PeerUidValue() == long(::geteuid())) return true;
  // Every packet for another PC is checked: the answer is kept per connection until the
  // rights table is reloaded or the connection logs on as another account.
  const uint64_t generation = m_rightsGeneration.load();
  const long logon = c->LogonUid();
  const bool single = right != 0 && (right & (right - 1)) == 0;
  bool granted = false;
  if (single && c->CachedRight(generation, logon, right, &granted)) return granted;
  granted = AllowedRight(c->PeerUidValue(), right) || (logon >= 0 && AllowedRight(logon, right));
  if (single) c->CacheRight(generation, logon, right, granted);
  return granted;
}

int CNetSwitch::ClientCount() const { return int(m_clients.Size()); }
int CNetSwitch::OutgoingCount() const { return int(m_outgoing.Size()); }
int CNetSwitch::AcceptedCount() const { return int(m_accepted.Size()); }
int CNetSwitch::QueuedServerListRequests() const {
  auto& places = const_cast<PlaceCounter&>(m_serverListPlaces);
  std::lock_guard l(places.lock);
  return places.total;
}

// ---------------------------------------------------------------------------------------------
// Local socket

void CNetSwitch::UnixAcceptLoop() {
  while (!m_stopping) {
    pollfd p{m_unixFd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept4(m_unixFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const long uid = PeerUid(fd);
    if (!m_handshakePlaces.Take(uid, IsServerAccount(uid) ? 0 : kMaxHandshakesPerUid, kMaxHandshakes)) {
      ::close(fd);
      continue;
    }
    ++m_handshakes;
    if (!StartConnectionThread([this, fd, uid] {
          bool given = false;
          Guarded([&] { HandshakeAndServeClient(fd, [&] {
            if (!given) m_handshakePlaces.Give(uid);
            given = true;
          }); });
          if (!given) m_handshakePlaces.Give(uid);
        })) {
      --m_handshakes;
      m_handshakePlaces.Give(uid);
      ::close(fd);
    }
  }
}

void CNetSwitch::HandshakeAndServeClient(int fd, const std::function<void()>& handshakeDone) {
  auto c = std::make_shared<CNetConnection>(this, CNetConnection::Kind::kClient, fd);
  const long uid = PeerUid(fd);
  IpcPacket p;
  auto st = CPacketStreamReader::Status::kTimeout;
  // The first packet other than a keep-alive must come within 5 s of the connection, whatever
  // else arrives: a socket that only sends keep-alives holds a handshake place no longer.
  const int64_t deadline = NowMs() + kHandshakeMs;
  for (int64_t left = kHandshakeMs; left > 0 && !m_stopping; left = deadline - NowMs()) {
    st = c->ReadPacket(&p, int(std::min<int64_t>(left, 200)), false);
    if (st != CPacketStreamReader::Status::kTimeout) break;
  }
  --m_handshakes;
  handshakeDone();
  if (st != CPacketStreamReader::Status::kPacket) return;

  if (p.header.packetId == PACKET_ID_TERMINATE) {
    // The uninstaller's way to end every process of the PC.
    if (AllowedRight(uid, kRightTerminate)) SendToAllClients(PACKET_ID_TERMINATE, {});
    return;
  }
  ConnectPipeRecord rec;
  if (p.header.packetId != PACKET_ID_CONNECTPIPE || !ConnectPipeRecord::Decode(p.payload, &rec)) return;

  uint16_t id = 0;
  {
    std::unique_lock l(m_clients.lock);
    size_t ofUid = 0;
    if (!IsServerAccount(uid))
      for (const auto& [key, other] : m_clients.map) ofUid += other->PeerUidValue() == uid ? 1 : 0;
    if (m_clients.map.size() < size_t(kMaxGroupMembers) && ofUid < size_t(kMaxClientsPerUid)) {
      std::lock_guard idl(m_idLock);
      for (int tries = 0; tries < kLastClientId && id == 0; ++tries) {
        m_lastClientId = m_lastClientId >= kLastClientId ? 1 : uint16_t(m_lastClientId + 1);
        if (!m_clients.map.count(ClientKey(m_lastClientId))) id = m_lastClientId;
      }
    }
    if (id != 0) {
      c->InitLocalClient(id, uid);
      m_clients.map.emplace(c->Key(), c);
      m_clients.order.push_back(c);
    }
  }
  if (id == 0) {
    // Full: the request comes back unchanged with "refused" in the record.
    rec.granted = 0;
    c->Send(p.header, rec.Encode());
    return;
  }
  IpcPacketHeader h = p.header;
  h.dst.SetId(id);
  h.src.SetId(kServerSelfId);
  c->Send(h, ConnectPipeRecord{id, 0xFFFFFFFF, 1}.Encode());
  c->StartSender();

  Guarded([&] {
    while (!m_stopping) {
      if (c->ReadPacket(&p, -1) != CPacketStreamReader::Status::kPacket) break;
      const bool logon = p.header.packetId == PACKET_ID_LOGON;
      HandleFromClient(c.get(), std::move(p));
      if (logon) WipeStackBelow();  // what was read and copied of the password
    }
  });
  OnConnectionEnded(c);
}

void CNetSwitch::OnConnectionEnded(const std::shared_ptr<CNetConnection>& c) {
  c->Shutdown();
  switch (c->GetKind()) {
    case CNetConnection::Kind::kClient: {
      {
        std::lock_guard l(m_logCfgLock);
        if (m_logCfgOwner.Id() == c->ClientId() && !m_logCfgOwner.IsZero()) m_logCfgOwner = SW_ADDR{};
      }
      m_clients.Remove(c.get());
      // The process is gone (ended, or crashed without letting go): its hold of this PC's
      // server ends now, not after the holder's silence, and no port keeps it as a log
      // subscriber.
      if (!m_stopping && c->ClientId() != 0) {
        IpcPacket gone;
        gone.header.packetId = PACKET_ID_NO_DST;
        gone.header.src = SW_ADDR::Make(c->ClientId(), 0, kThisPcAddress);
        gone.header.dst = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
        ToSelf(std::move(gone));
      }
      break;
    }
    case CNetConnection::Kind::kAccepted: m_accepted.Remove(c.get()); break;
    case CNetConnection::Kind::kOutgoing: m_outgoing.Remove(c.get()); break;
  }
  c->JoinSender();
}

void CNetSwitch::HandleFromClient(CNetConnection* c, IpcPacket packet) {
  const IpcPacketHeader& h = packet.header;
  if (h.dst.Id() == kServerSelfId) {
    HandleLocalRequest(c, packet);
    return;
  }
  const uint16_t id = h.packetId;
  const bool forPorts = id == PACKET_ID_FILE || IsComPacket(id) || id == PACKET_ID_CONNECTCLIENT ||
                        id == PACKET_ID_DISCONNECTCLIENT || id == PACKET_ID_NO_DST;
  // A server of another PC may be asked for its information block directly (a client asks
  // the server that holds a port for its holder); its answer comes back through the outgoing
  // connection as for any request.
  const bool infoOfOtherPc = id == PACKET_ID_GETINFO && h.dst.Id() == kNetServerId &&
                             h.dst.address != 0 && h.dst.address != kThisPcAddress;
  // Whatever leaves for another PC (or a network unit) makes this server connect to it:
  // "Connect to/Disconnect from Server", checked here for every such packet.
  const bool toOtherPc = h.dst.address != kThisPcAddress;
  if ((infoOfOtherPc || (forPorts && toOtherPc)) && !AllowedFor(c, kRightConnect)) {
    if (id == PACKET_ID_GETINFO) {
      c->Send(h.AnswerHeader(kServerInfoSize), QByteArray(qsizetype(kServerInfoSize), 0));
    } else if (id == PACKET_ID_FILE || IsComPacket(id) || id == PACKET_ID_CONNECTCLIENT) {
      IpcPacketHeader nd = h.AnswerHeader(0);
      nd.packetId = PACKET_ID_NO_DST;
      c->Send(nd, {});
    }
    return;
  }
  if (infoOfOtherPc) {
    Route(std::move(packet));
    return;
  }
  if (!forPorts) return;  // control packets of the switch never travel on from a process
  if (!toOtherPc)
    ToSelf(std::move(packet));
  else
    Route(std::move(packet));
}

// ---------------------------------------------------------------------------------------------
// TCP

void CNetSwitch::TcpListenLoop() {
  while (!m_stopping) {
    pollfd p{m_tcpFd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int fd = ::accept4(m_tcpFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto c = std::make_shared<CNetConnection>(this, CNetConnection::Kind::kAccepted, fd);
    if (!c->InitSocketAddresses() || !m_hostFilter->Allows(c->PeerAddress(), NowMs())) {
      c->Shutdown();  // a host the settings do not allow: closed before it is read
      continue;
    }
    bool added = false;
    {
      // One address may not hold every place: the 201st peer, or the 17th connection of one
      // address, is shut down and closed at once.
      std::unique_lock l(m_accepted.lock);
      size_t ofAddress = 0;
      for (const auto& [key, other] : m_accepted.map) ofAddress += other->PeerAddress() == c->PeerAddress() ? 1 : 0;
      const uint64_t key = PeerKey(c->PeerPort(), c->PeerAddress());
      if (m_accepted.map.size() < size_t(kMaxGroupMembers) && ofAddress < size_t(kMaxAcceptedPerAddress) &&
          !m_accepted.map.count(key)) {
        c->SetKey(key);
        m_accepted.map.emplace(key, c);
        m_accepted.order.push_back(c);
        added = true;
      }
    }
    if (!added) {
      c->Shutdown();
      continue;
    }
    c->StartSender();
    StartConnectionThread([this, c] {
      Guarded([&] {
        IpcPacket p;
        while (!m_stopping && c->ReadPacket(&p, -1) == CPacketStreamReader::Status::kPacket) {
          if (p.header.packetId == PACKET_ID_ENDTHREAD) break;
          HandleFromAccepted(c.get(), std::move(p));
        }
      });
      Guarded([&] { OnConnectionEnded(c); });
    });
  }
}

void CNetSwitch::HandleFromAccepted(CNetConnection* c, IpcPacket packet) {
  const uint16_t id = packet.header.packetId;
  if (id == PACKET_ID_GETINFO) {
    QByteArray payload = packet.payload;
    if (payload.size() < qsizetype(kServerInfoBlockSize)) payload.resize(kServerInfoBlockSize, 0);
    BuildServerInfo().Encode(reinterpret_cast<uint8_t*>(payload.data()));
    c->Send(packet.header.AnswerHeader(uint32_t(payload.size())), payload);
    return;
  }
  // What another PC may ask of this one: port and file commands and the hold. Everything else
  // (pipe control, termination, rights notices) is not taken from the network.
  const bool allowed = id == PACKET_ID_FILE || IsComPacket(id) || id == PACKET_ID_CONNECTCLIENT ||
                       id == PACKET_ID_DISCONNECTCLIENT ||
                       (id == PACKET_ID_NO_DST && packet.payload.isEmpty());
  if (allowed) ToSelf(std::move(packet));
}

void CNetSwitch::HandleFromOutgoing(CNetConnection* c, IpcPacket packet) {
  IpcPacketHeader& h = packet.header;
  if (h.packetId == PACKET_ID_GETINFO && h.dst.Id() == kServerSelfId) {
    if (packet.payload.size() >= qsizetype(kServerInfoBlockSize))
      UpdateServerList(c->PeerAddress(), c->PeerPort(),
                       ServerInfoBlock::Decode(reinterpret_cast<const uint8_t*>(packet.payload.constData())));
    return;
  }
  if (h.packetId == PACKET_ID_PRO2LOG) {
    SplitLogMessage(packet, true);
    return;
  }
  // Only answers to what a process of this PC asked, through this connection, pass.
  if (!c->AcceptAnswer(h)) return;
  if (h.packetId == PACKET_ID_GETINFO) {
    packet.payload.resize(kServerInfoSize, 0);
    auto* p = reinterpret_cast<uint8_t*>(packet.payload.data());
    PutU32(p + 268, c->PeerAddress());
    PutU16(p + 272, c->PeerPort());
  }
  h.dst.address = kThisPcAddress;
  SendToLocalClient(std::move(packet));
}

void CNetSwitch::ConnectPendingLoop(std::shared_ptr<CPendingConnect> p) {
  std::shared_ptr<CNetConnection> conn;
  // A network unit answers on UDP only: its device link is tried beside the TCP connect.
  const int64_t started = NowMs();
  const std::shared_ptr<CDeviceLink> unit = m_stopping ? nullptr : m_devices->BeginOpen(p->address, p->port);
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    if (m_options.bindAddress != 0) {
      sockaddr_in local = MakeSockAddr(m_options.bindAddress, 0);
      ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
    }
    sockaddr_in a = MakeSockAddr(p->address, p->port);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (!ok && errno == EINPROGRESS) {
      // Up to 200 x 20 ms for the connection to complete.
      for (int i = 0; i < 200 && !m_stopping && !(unit && unit->IsUp()); ++i) {
        pollfd pf{fd, POLLOUT, 0};
        const int r = ::poll(&pf, 1, 20);
        if (r < 0 && errno != EINTR) break;
        if (r > 0) {
          int err = 0;
          socklen_t len = sizeof err;
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
          ok = err == 0;
          break;
        }
      }
    }
    if (ok) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      conn = std::make_shared<CNetConnection>(this, CNetConnection::Kind::kOutgoing, fd);
      if (!conn->InitSocketAddresses()) conn.reset();
    } else {
      ::close(fd);
    }
  }
  if (!conn && unit && !m_stopping) unit->WaitUp(started + m_devices->Options().openTimeoutMs);
  const uint64_t key = PeerKey(p->port, p->address);
  std::lock_guard l(m_pendingLock);
  if (unit && m_devices->FinishOpen(unit, !conn && !m_stopping, &p->queue)) {
    m_pending.erase(key);
    return;
  }
  if (conn && !m_stopping) {
    // The waiting packets are queued on the connection before it joins the group: a packet
    // routed meanwhile finds no connection, waits for the pending lock and follows them.
    conn->SetPeer(p->address, p->port);
    for (auto& q : p->queue) {
      conn->NoteRequest(q.header, q.payload);
      conn->Send(q);
    }
    p->queue.clear();
  }
  if (conn && !m_stopping && m_outgoing.Add(conn, key, size_t(kMaxGroupMembers))) {
    conn->StartSender();
    StartConnectionThread([this, conn] {
      Guarded([&] {
        IpcPacket pk;
        while (!m_stopping && conn->ReadPacket(&pk, 60000) == CPacketStreamReader::Status::kPacket) {
          if (pk.header.packetId == PACKET_ID_ENDTHREAD) break;
          HandleFromOutgoing(conn.get(), std::move(pk));
        }
      });
      Guarded([&] { OnConnectionEnded(conn); });
    });
  } else if (conn) {
    conn->Shutdown();  // the queued packets are dropped; their requesters time out
  }
  m_pending.erase(key);
}

// ---------------------------------------------------------------------------------------------
// Routing

void CNetSwitch::Route(IpcPacket packet) {
  ++m_routed;
  const IpcPacketHeader& h = packet.header;
  const uint16_t dstId = h.dst.Id();
  const uint64_t key = PeerKey(h.dst.Port(), h.dst.address);
  if (dstId == kNetServerId || dstId == kServerSelfId) {
    auto send = [&](const std::shared_ptr<CNetConnection>& c) {
      c->NoteRequest(packet.header, packet.payload);
      c->Send(packet);
    };
    if (m_devices->RouteOutgoing(key, packet)) return;
    if (auto c = m_outgoing.Find(key)) {
      send(c);
      return;
    }
    switch (h.packetId) {
      case PACKET_ID_DISCONNECTCLIENT:
      case PACKET_ID_ENDTHREAD:
      case PACKET_ID_DISCONNECTPIPE:
      case PACKET_ID_ISCONNECTED:
      case PACKET_ID_NO_DST:
        return;
      default: break;
    }
    if (IsComPacket(h.packetId)) {
      const uint32_t cmd = FirstU32(packet.payload);
      if (cmd == RMTE_CMD_CLOSE_COM) {
        IpcPacket nd{h.AnswerHeader(0), {}};
        nd.header.packetId = PACKET_ID_NO_DST;
        SendToLocalClient(std::move(nd));
        return;
      }
      if (cmd == RMTE_CMD_REMOVEPRO2LOG) return;
    }
    if (h.dst.address == 0 || h.dst.address == kThisPcAddress) return;  // no such server
    std::lock_guard l(m_pendingLock);
    if (auto c = m_outgoing.Find(key)) {  // connected meanwhile
      send(c);
      return;
    }
    if (m_devices->RouteOutgoing(key, packet)) return;
    if (m_stopping) return;
    if (const auto it = m_pending.find(key); it != m_pending.end()) {
      it->second->Add(std::move(packet));
      return;
    }
    if (m_outgoing.Size() >= size_t(kMaxGroupMembers) || m_pending.size() >= kMaxPendingConnects) return;
    auto pending = std::make_shared<CPendingConnect>();
    pending->address = h.dst.address;
    pending->port = h.dst.Port();
    pending->Add(std::move(packet));
    m_pending.emplace(key, pending);
    StartConnectionThread([this, p = pending] {
      Guarded([&] { ConnectPendingLoop(p); });
    });
    return;
  }
  // A process of another PC, reached back through the connection its request came on.
  if (m_devices->RouteInbound(key, packet)) return;
  if (auto c = m_accepted.Find(key)) {
    c->Send(packet);
    return;
  }
  if (h.packetId == PACKET_ID_NO_DST || h.packetId == PACKET_ID_ISCONNECTED) return;
  IpcPacket nd{h.AnswerHeader(0), {}};
  nd.header.packetId = PACKET_ID_NO_DST;
  ToSelf(std::move(nd));
}

bool CNetSwitch::SendToLocalClient(IpcPacket packet) {
  if (auto c = m_clients.Find(ClientKey(packet.header.dst.Id()))) return c->Send(packet);
  const uint16_t id = packet.header.packetId;
  if (id == PACKET_ID_NO_DST || id == PACKET_ID_ISCONNECTED) return false;
  IpcPacket nd{packet.header.AnswerHeader(0), {}};
  nd.header.packetId = PACKET_ID_NO_DST;
  if (nd.header.dst.address != 0 && nd.header.dst.address != kThisPcAddress)
    Route(std::move(nd));
  else
    ToSelf(std::move(nd));
  return false;
}

bool CNetSwitch::SendToAllClients(uint16_t packetId, const QByteArray& payload) {
  IpcPacketHeader h;
  h.packetId = packetId;
  h.dst = SW_ADDR{0, kThisPcAddress};
  h.src = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
  bool any = false;
  for (const auto& c : m_clients.All()) any = c->Send(h, payload) || any;
  return any;
}

void CNetSwitch::FromServerObject(IpcPacket packet) {
  const IpcPacketHeader& h = packet.header;
  if (h.dst.Id() != kServerSelfId) {
    if (h.dst.address == kThisPcAddress)
      SendToLocalClient(std::move(packet));
    else
      Route(std::move(packet));
  } else if (h.packetId == PACKET_ID_PRO2LOG) {
    SplitLogMessage(packet, false);
  }
}

void CNetSwitch::ToSelf(IpcPacket packet) { Enqueue(&m_selfQueue, std::move(packet)); }

void CNetSwitch::SelfLoop() {
  std::unique_lock l(m_selfQueue.lock);
  for (;;) {
    m_selfQueue.wake.wait(l, [this] { return m_stopping || !m_selfQueue.items.empty(); });
    if (m_selfQueue.items.empty()) {
      if (m_stopping) {
        std::lock_guard t(m_threadsLock);
        if (m_liveThreads == 0) return;
      }
      l.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      l.lock();
      continue;
    }
    IpcPacket p = std::move(m_selfQueue.items.front().packet);
    m_selfQueue.items.pop_front();
    l.unlock();
    if (!m_stopping) {
      if (IServerObject* s = m_server.load())
        s->DeliverPacket(std::move(p));
      else
        DefaultServerObject(p);
    }
    l.lock();
  }
}

void CNetSwitch::DefaultServerObject(IpcPacket& p) {
  // Without a server object this PC has no ports to offer: commands get "no route".
  const uint16_t id = p.header.packetId;
  if (id == PACKET_ID_FILE || IsComPacket(id) || id == PACKET_ID_CONNECTCLIENT) {
    IpcPacket nd{p.header.AnswerHeader(0), {}};
    nd.header.packetId = PACKET_ID_NO_DST;
    FromServerObject(std::move(nd));
  }
}

void CNetSwitch::SplitLogMessage(IpcPacket& packet, bool fromOtherPc) {
  const QByteArray& pl = packet.payload;
  if (pl.size() < 10) return;
  const auto* p = reinterpret_cast<const uint8_t*>(pl.constData());
  const uint16_t com = GetU16(p);
  const uint32_t n = GetU32(p + 2);
  const uint32_t m = GetU32(p + 6);
  if (com < 1 || com > 99 || n > 65536 || uint64_t(pl.size()) != 10ull + 8ull * n + m) return;
  QByteArray message = pl.mid(qsizetype(10 + 8 * n), qsizetype(m));
  if (fromOtherPc && m > 0) {
    // The receiving PC renews the record's time stamp; its place follows the record kind.
    int at = -1;
    switch (message[0]) {
      case 'a': case 'l': at = 5; break;
      case 'c': case 'm': at = 9; break;
      case 'n': at = 38; break;
      case 't': at = 259; break;
      default: break;
    }
    if (at >= 0 && at + 8 <= message.size()) {
      PutU64(reinterpret_cast<uint8_t*>(message.data()) + at, FileTimeNow());
    }
  }
  auto subscriber = [&](uint32_t i) {
    return SW_ADDR{GetU32(p + 10 + 8 * i), GetU32(p + 14 + 8 * i)};
  };
  for (uint32_t i = 0; i < n;) {
    const SW_ADDR s = subscriber(i);
    if (fromOtherPc || s.address == kThisPcAddress) {
      if (fromOtherPc) {
        // Only processes that subscribed through this connection receive the record.
        const auto c = m_outgoing.Find(PeerKey(packet.header.src.Port(), packet.header.src.address));
        if (!c || !c->IsSubscribed(s.Id(), com)) {
          ++i;
          continue;
        }
      }
      IpcPacket one{packet.header, message};
      one.header.packetId = uint16_t(PACKET_ID_PRO2LOG + com);
      one.header.dst = SW_ADDR{s.word, kThisPcAddress};
      SendToLocalClient(std::move(one));
      ++i;
      continue;
    }
    // Consecutive subscribers on one other PC share one packet.
    uint32_t j = i + 1;
    while (j < n && subscriber(j).address == s.address) ++j;
    QByteArray out(qsizetype(10 + 8 * (j - i) + m), 0);
    auto* o = reinterpret_cast<uint8_t*>(out.data());
    PutU16(o, com);
    PutU32(o + 2, j - i);
    PutU32(o + 6, m);
    std::memcpy(o + 10, p + 10 + 8 * i, 8 * (j - i));
    std::memcpy(o + 10 + 8 * (j - i), message.constData(), m);
    IpcPacket fan{packet.header, out};
    fan.header.dst = s;
    Route(std::move(fan));
    i = j;
  }
}

// ---------------------------------------------------------------------------------------------
// Work queues

void CNetSwitch::Enqueue(WorkQueue* q, IpcPacket packet) {
  {
    std::lock_guard l(q->lock);
    q->items.push_back(WorkItem{std::move(packet), false, -1});
  }
  q->wake.notify_one();
}

void CNetSwitch::EnqueueCounted(WorkQueue* q, IpcPacket packet, long uid) {
  {
    std::lock_guard l(q->lock);
    q->items.push_back(WorkItem{std::move(packet), true, uid});
  }
  q->wake.notify_one();
}

bool CNetSwitch::QueuePacket(IpcPacket packet) {
  Enqueue(&m_logListQueue, std::move(packet));
  return true;
}

void CNetSwitch::WorkLoop(WorkQueue* q, void (CNetSwitch::*handler)(IpcPacket&)) {
  std::unique_lock l(q->lock);
  while (!m_stopping) {
    q->wake.wait_for(l, std::chrono::milliseconds(1500),
                     [&] { return m_stopping || !q->items.empty(); });
    while (!q->items.empty() && !m_stopping) {
      WorkItem item = std::move(q->items.front());
      q->items.pop_front();
      l.unlock();
      (this->*handler)(item.packet);
      if (item.counted) m_serverListPlaces.Give(item.uid);
      l.lock();
    }
  }
}

// ---------------------------------------------------------------------------------------------
// UDP

void CNetSwitch::UdpListenLoop() {
  LocalAddresses own;
  int64_t ownRefreshed = 0;
  bool haveOwn = false;
  while (!m_stopping) {
    pollfd p{m_udpFd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    const ssize_t n = ::recvfrom(m_udpFd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n <= 0) continue;
    const uint32_t srcAddress = WireAddress(from.sin_addr);
    const uint16_t srcPort = ntohs(from.sin_port);
    if (!m_hostFilter->Allows(srcAddress, NowMs())) continue;
    if (srcPort == m_options.port) {
      // Datagrams of this PC's own server (its broadcasts come back) are ignored.
      if (!haveOwn || NowMs() - ownRefreshed > 5000) {
        own = ReadLocalAddresses();
        ownRefreshed = NowMs();
        haveOwn = true;
      }
      if (std::find(own.addresses.begin(), own.addresses.end(), srcAddress) != own.addresses.end())
        continue;
    }
    IpcPacketHeader h;
    ServerInfoBlock block;
    if (ParseInfoDatagram(QByteArrayView(buf, n), &h, &block)) {
      if (h.packetId == PACKET_ID_INFO)
        UpdateServerList(srcAddress, srcPort, block);
      else if (h.packetId == PACKET_ID_GETINFO)
        AnswerInfoRequest(srcPort);
      continue;
    }
    m_devices->HandleDeviceDatagram(srcAddress, srcPort, QByteArrayView(buf, n));
  }
}

bool CNetSwitch::SendDatagram(uint32_t address, uint16_t port, const QByteArray& bytes) {
  if (m_udpFd < 0) return false;
  auto sendTo = [&](uint32_t a) {
    sockaddr_in to = MakeSockAddr(a, port);
    return ::sendto(m_udpFd, bytes.constData(), size_t(bytes.size()), 0,
                    reinterpret_cast<sockaddr*>(&to), sizeof to) == bytes.size();
  };
  if (address != kThisPcAddress) return sendTo(address);
  for (uint32_t bc : ReadLocalAddresses().broadcasts) sendTo(bc);
  return sendTo(0xFFFFFFFF);
}

void CNetSwitch::AnswerInfoRequest(uint16_t port) {
  // The answer is a broadcast (every asker on the port hears it), so one per port and second
  // answers every request of that second; a flood of requests is no flood of broadcasts. The
  // units' discovery goes with it, as for this server's own requests, but the units' answers
  // to it are taken only after a discovery this server sent for itself (a stranger's datagram
  // opens no window for discovery answers).
  {
    std::lock_guard l(m_infoLock);
    const int64_t now = NowMs();
    if (now - m_infoWindow >= 1000) {
      m_infoWindow = now;
      m_infoAnswered.clear();
    }
    if (std::find(m_infoAnswered.begin(), m_infoAnswered.end(), port) != m_infoAnswered.end() ||
        m_infoAnswered.size() >= 16)
      return;
    m_infoAnswered.push_back(port);
  }
  ++m_infoAnswers;
  SendDatagram(kThisPcAddress, port, BuildInfoDatagram(PACKET_ID_INFO, BuildServerInfo()));
  m_devices->BroadcastDiscovery(port, false);
}

bool CNetSwitch::SendInfoDatagram(uint32_t address, uint16_t port, uint16_t packetId) {
  const bool sent = SendDatagram(address, port, BuildInfoDatagram(packetId, BuildServerInfo()));
  if (address == kThisPcAddress) m_devices->BroadcastDiscovery(port);
  return sent;
}

// ---------------------------------------------------------------------------------------------
// Server list

ServerInfoBlock CNetSwitch::BuildServerInfo() const {
  ServerInfoBlock b;
  b.version = QByteArrayLiteral(K7TOOL_VERSION_TEXT);
  b.computerName = k7::ComputerName().toLocal8Bit();
  if (IServerObject* s = m_server.load()) b.holderName = s->HolderName();
  return b;
}

void CNetSwitch::RefreshOwnServerEntry() {
  {
    std::lock_guard l(m_serverListLock);
    m_serverList.clear();
    m_serverList.push_back(ServerInfo{BuildServerInfo(), kThisPcAddress, m_options.port});
  }
  QByteArray block(qsizetype(kServerInfoBlockSize), 0);
  BuildServerInfo().Encode(reinterpret_cast<uint8_t*>(block.data()));
  for (const auto& c : m_outgoing.All()) {
    IpcPacketHeader h;
    h.packetId = PACKET_ID_GETINFO;
    h.dst = SW_ADDR::Make(kNetServerId, c->PeerPort(), c->PeerAddress());
    h.src = SW_ADDR::Make(kServerSelfId, 0, 0);
    c->Send(h, block);
  }
}

bool CNetSwitch::UpdateServerList(uint32_t address, uint16_t port, const ServerInfoBlock& block) {
  if (block.version.isEmpty() || block.computerName.isEmpty()) return false;
  std::lock_guard l(m_serverListLock);
  if (m_serverList.empty())
    m_serverList.push_back(ServerInfo{BuildServerInfo(), kThisPcAddress, m_options.port});
  for (size_t i = 1; i < m_serverList.size(); ++i) {
    ServerInfo& e = m_serverList[i];
    if (e.address == address && e.port == port && e.block.computerName == block.computerName) {
      e.block = block;
      return false;
    }
  }
  if (m_serverList.size() >= kMaxServers) return false;
  m_serverList.push_back(ServerInfo{block, address, port});
  return true;
}

std::vector<ServerInfo> CNetSwitch::ServerListCopy() const {
  std::lock_guard l(m_serverListLock);
  return m_serverList;
}

QByteArray CNetSwitch::EncodeServerList() const {
  QByteArray out(qsizetype(kServerListSize), 0);
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  std::lock_guard l(m_serverListLock);
  PutU16(p, uint16_t(m_serverList.size()));
  for (size_t i = 0; i < m_serverList.size(); ++i) m_serverList[i].Encode(p + 2 + i * kServerInfoSize);
  return out;
}

void CNetSwitch::HandleServerListRequest(IpcPacket& packet) {
  RefreshOwnServerEntry();
  SendInfoDatagram(kThisPcAddress, m_options.port, PACKET_ID_GETINFO);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  SendInfoDatagram(kThisPcAddress, m_options.port, PACKET_ID_GETINFO);
  std::this_thread::sleep_for(std::chrono::milliseconds(250));
  SendToLocalClient(IpcPacket{packet.header.AnswerHeader(uint32_t(kServerListSize)), EncodeServerList()});
}

// ---------------------------------------------------------------------------------------------
// Requests to the server itself

bool CNetSwitch::IsLogConfigFree() const {
  std::lock_guard l(m_logCfgLock);
  return m_logCfgOwner.IsZero();
}

void CNetSwitch::HandleLocalRequest(CNetConnection* c, IpcPacket& packet) {
  const IpcPacketHeader& h = packet.header;
  auto answer = [&](const QByteArray& payload) {
    c->Send(h.AnswerHeader(uint32_t(payload.size())), payload);
  };
  ILogJobList* jobs = m_jobs.load();
  switch (h.packetId) {
    case PACKET_ID_SECURITY_UPD:
      // Reloading and announcing to every process is for those who may edit the rights.
      if (!AllowedFor(c, kRightEditSecurity)) {
        qCWarning(lcServer) << "a rights reload from a process without \"Edit security\" was refused";
        return;
      }
      if (m_securityReload) m_securityReload();
      ++m_rightsGeneration;
      BroadcastSecurityUpd();
      return;
    case PACKET_ID_GETINFO:
      HandleGetInfo(c, packet);
      return;
    case PACKET_ID_GETSERVERS: {
      // Each request costs the list thread 300 ms: a few per uid wait, the rest is dropped
      // (the requester times out). The request's own payload is not needed.
      const long uid = c->PeerUidValue();
      if (!m_serverListPlaces.Take(uid, kMaxServerListRequestsPerUid, kMaxServerListRequests)) return;
      packet.payload.clear();
      packet.header.payloadLength = 0;
      EnqueueCounted(&m_serverListQueue, std::move(packet), uid);
      return;
    }
    case PACKET_ID_GETSTATE: {
      QByteArray s(qsizetype(kServerStateSize), 0);
      const SW_ADDR holder = m_server.load() ? m_server.load()->HolderAddress() : SW_ADDR{};
      s[0] = char(jobs->IsLoggingOn());
      s[1] = char(jobs->IsBusy());
      s[2] = char(!IsLogConfigFree());
      s[3] = char(holder.address == kThisPcAddress);
      s[4] = char(!holder.IsZero() && holder.address != kThisPcAddress);
      answer(s);
      return;
    }
    case PACKET_ID_ISPRO2LOGON:
      answer(U32Payload(jobs->IsLoggingOn() ? 1 : 0));
      return;
    case PACKET_ID_LOGCFG: {
      if (!AllowedFor(c, kRightLogSettings)) {
        answer(packet.payload);  // as when another process holds the lock: no key
        return;
      }
      std::unique_lock l(m_logCfgLock);
      if (m_logCfgOwner.IsZero() && packet.payload.isEmpty()) {
        m_logCfgOwner = SW_ADDR{c->ClientId(), 0};
        QByteArray key(8, 0);
        PutU32(reinterpret_cast<uint8_t*>(key.data()), c->ClientId());
        l.unlock();
        answer(key);
      } else {
        l.unlock();
        answer(packet.payload);
      }
      return;
    }
    case PACKET_ID_LOGDLG_ADD:
    case PACKET_ID_LOGDLG_DEL:
      Enqueue(&m_logListQueue, std::move(packet));
      return;
    case PACKET_ID_PRO2LOGONOFF:
    case PACKET_ID_TOGGLELOGJOB:
    case PACKET_ID_ALLLOGJOBSONOFF:
      if (packet.payload.size() < 4) return;  // no value to act on: no answer
      if (!AllowedFor(c, kRightLogging)) {
        answer(U32Payload(0));
        return;
      }
      Enqueue(&m_logConfigQueue, std::move(packet));
      return;
    case PACKET_ID_PRO2LOGNAMES:
      Enqueue(&m_logConfigQueue, std::move(packet));
      return;
    case PACKET_ID_LOGON: {
      // A logon may be held back for earlier failures: it runs on a thread of its own, so this
      // reader goes on taking the process's packets (and keep-alives). Threads are made only
      // for admitted attempts: a few per uid, kMaxPendingLogons in all; the others are
      // answered "busy" at once, so one member cannot keep everybody else's logons out.
      std::shared_ptr<CNetConnection> conn = m_clients.Find(c->Key());
      if (!conn) return;
      const long peer = conn->PeerUidValue();
      if (!m_logonPlaces.Take(peer, kMaxLogonsPerUid, kMaxPendingLogons)) {
        WipeBytes(&packet.payload);
        QByteArray busy(12, 0);
        PutU32(reinterpret_cast<uint8_t*>(busy.data()), kLogonBusy);
        PutU32(reinterpret_cast<uint8_t*>(busy.data()) + 4, 0xFFFFFFFFu);
        answer(busy);
        return;
      }
      const bool started = StartConnectionThread([this, conn, peer, header = h, payload = std::move(packet.payload)]() mutable {
        Guarded([&] {
          long uid = -1;
          const QByteArray a = HandleLogonRequest(peer, &payload, &uid, [this] { return m_stopping.load(); });
          if (uid >= 0) conn->SetLogonUid(uid);
          conn->Send(header.AnswerHeader(uint32_t(a.size())), a);
        });
        WipeStackBelow();  // what PAM and the check left of the password
        m_logonPlaces.Give(peer);
      });
      if (!started) m_logonPlaces.Give(peer);
      return;
    }
    case PACKET_ID_AUTOBACKUP_GET:
    case PACKET_ID_AUTOBACKUP_SET:
      // The settings belong to the server: a change is stored by it, for a peer with the right.
      if (const AutoBackupRequests handler = m_autoBackupRequests.load())
        answer(handler(h.packetId, packet.payload,
                       h.packetId == PACKET_ID_AUTOBACKUP_SET && AllowedFor(c, kRightLogSettings)));
      return;
    case PACKET_ID_SECURITY_SET: {
      bool stored = false;
      answer(HandleSecuritySetRequest(packet.payload, AllowedFor(c, kRightEditSecurity), &stored));
      if (stored) {
        if (m_securityReload) m_securityReload();
        ++m_rightsGeneration;
        BroadcastSecurityUpd();
      }
      return;
    }
    default: {
      bool owner;
      {
        std::lock_guard l(m_logCfgLock);
        owner = !m_logCfgOwner.IsZero() && m_logCfgOwner.Id() == c->ClientId();
      }
      if (!owner) return;  // a request that needs the lock from a process without it gets no answer
      // Switching logging or a job is "Turn logging on/off", whoever holds the lock.
      const uint16_t id = h.packetId;
      if ((id == PACKET_ID_LOGCFGLOG_ON || id == PACKET_ID_LOGCFGLOG_OFF || id == PACKET_ID_JOBINCLUDE) &&
          !AllowedFor(c, kRightLogging)) {
        if (id == PACKET_ID_JOBINCLUDE) {
          if (packet.payload.size() != 5) return;
          QByteArray refused = packet.payload;
          refused[4] = 0;
          answer(refused);
        } else {
          answer(QByteArray(1, 0));
        }
        return;
      }
      Enqueue(&m_logConfigQueue, std::move(packet));
      return;
    }
  }
}

void CNetSwitch::HandleGetInfo(CNetConnection* c, IpcPacket& packet) {
  const QByteArray& pl = packet.payload;
  const auto* p = reinterpret_cast<const uint8_t*>(pl.constData());
  QByteArray name;
  if (pl.size() > 8) name = FixedText(p + 8, std::min<size_t>(128, size_t(pl.size()) - 8));
  if (name.isEmpty() && !pl.isEmpty()) name = FixedText(p, std::min<size_t>(128, size_t(pl.size())));
  if (name.isEmpty()) name = k7::ComputerName().toLocal8Bit();
  uint16_t port = pl.size() >= qsizetype(kServerInfoSize) ? GetU16(p + 272) : 0;
  if (port == 0) port = m_options.port;

  bool have = false;
  uint32_t address = 0;
  if (name != "255.255.255.255") {
    in_addr a{};
    if (::inet_pton(AF_INET, name.constData(), &a) == 1) {
      address = WireAddress(a);
      have = true;
    } else {
      addrinfo hints{};
      hints.ai_family = AF_INET;
      addrinfo* res = nullptr;
      if (::getaddrinfo(name.constData(), nullptr, &hints, &res) == 0 && res) {
        address = WireAddress(reinterpret_cast<sockaddr_in*>(res->ai_addr)->sin_addr);
        have = true;
        ::freeaddrinfo(res);
      } else if (name.compare("localhost", Qt::CaseInsensitive) == 0) {
        address = WireAddressFromText("127.0.0.1");
        have = true;
      }
    }
  }
  const IpcPacketHeader& h = packet.header;
  if (!have) {
    c->Send(h.AnswerHeader(kServerInfoSize), QByteArray(qsizetype(kServerInfoSize), 0));
    return;
  }
  // This server itself: 0 and the loopback address, or the one address it is bound to.
  const uint32_t loopback = WireAddressFromText("127.0.0.1");
  const uint32_t bound = m_options.bindAddress;
  if (address == 0 || (address == loopback && (bound == 0 || bound == loopback)) ||
      (bound != 0 && address == bound && port == m_options.port)) {
    c->Send(h.AnswerHeader(kServerInfoSize),
            ServerInfo{BuildServerInfo(), address, m_options.port}.Encode());
    return;
  }
  // Asking another PC's server opens a connection to it: "Connect to/Disconnect from Server".
  if (!AllowedFor(c, kRightConnect)) {
    c->Send(h.AnswerHeader(kServerInfoSize), QByteArray(qsizetype(kServerInfoSize), 0));
    return;
  }
  IpcPacket fwd{h, pl.left(qsizetype(kServerInfoBlockSize))};
  fwd.payload.resize(qsizetype(kServerInfoBlockSize), 0);
  fwd.header.dst = SW_ADDR::Make(kNetServerId, port, address);
  fwd.header.payloadLength = uint32_t(kServerInfoBlockSize);
  Route(std::move(fwd));
}

void CNetSwitch::HandleLogListPacket(IpcPacket& packet) {
  const uint16_t id = packet.header.packetId;
  const uint16_t client = packet.header.src.Id();
  if (id == PACKET_ID_LOGDLG_ADD) {
    if (std::find(m_logWindowSubscribers.begin(), m_logWindowSubscribers.end(), client) !=
        m_logWindowSubscribers.end())
      return;
    m_logWindowSubscribers.push_back(client);
    // The new window first gets the channels and their rings as they stand.
    for (auto& [id, payload] : LogWindowBacklog()) {
      IpcPacket one;
      one.header.packetId = id;
      one.header.dst = SW_ADDR::Make(client, 0, kThisPcAddress);
      one.header.src = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
      one.header.payloadLength = uint32_t(payload.size());
      one.payload = std::move(payload);
      SendToLocalClient(std::move(one));
    }
    return;
  }
  if (id == PACKET_ID_LOGDLG_DEL) {
    std::erase(m_logWindowSubscribers, client);
    return;
  }
  if (id == PACKET_ID_DELLOGLIST || id == PACKET_ID_LOGLISTMESSAGE || id == PACKET_ID_LOGLISTNAME) {
    for (uint16_t s : m_logWindowSubscribers) {
      IpcPacket copy{packet.header, packet.payload};
      copy.header.dst = SW_ADDR::Make(s, 0, kThisPcAddress);
      copy.header.src = SW_ADDR::Make(kServerSelfId, 0, kThisPcAddress);
      SendToLocalClient(std::move(copy));
    }
  }
}

void CNetSwitch::HandleLogConfigPacket(IpcPacket& packet) {
  ILogJobList* jobs = m_jobs.load();
  const IpcPacketHeader& h = packet.header;
  auto answer = [&](const QByteArray& payload) {
    SendToLocalClient(IpcPacket{h.AnswerHeader(uint32_t(payload.size())), payload});
  };
  const bool free = IsLogConfigFree();
  const uint32_t arg = FirstU32(packet.payload);
  switch (h.packetId) {
    case PACKET_ID_PRO2LOGONOFF: {
      uint32_t result = 0;
      if (free) {
        bool on = arg == 3 ? !jobs->IsLoggingOn() : arg != 0;
        result = on ? jobs->StartLoggingAsync() : jobs->StopLoggingAsync();
      }
      answer(U32Payload(result));
      return;
    }
    case PACKET_ID_PRO2LOGNAMES: {
      QByteArray names(qsizetype(kPro2LogNamesSize), 0);
      auto* p = reinterpret_cast<uint8_t*>(names.data());
      p[0] = free ? 0 : 1;
      const int count = jobs->JobCount();
      PutU32(p + 1, uint32_t(count));
      for (int i = 0; i < std::min(count, 99); ++i) {
        p[5 + i * 129] = jobs->JobIncluded(i) ? 1 : 0;
        PutFixedText(p + 6 + i * 129, 128, jobs->JobName(i));
      }
      answer(names);
      return;
    }
    case PACKET_ID_TOGGLELOGJOB: {
      const int i = int(arg);
      const bool ok = free && i >= 0 && i < jobs->JobCount() && jobs->SetJobIncluded(i, !jobs->JobIncluded(i));
      answer(U32Payload(ok ? 1 : 0));
      return;
    }
    case PACKET_ID_ALLLOGJOBSONOFF: {
      bool ok = free;
      for (int i = 0; free && i < jobs->JobCount(); ++i) ok = jobs->SetJobIncluded(i, arg != 0) && ok;
      answer(U32Payload(ok ? 1 : 0));
      return;
    }
    case PACKET_ID_LOGCFGDONE: {
      std::lock_guard l(m_logCfgLock);
      if (m_logCfgOwner.Id() == h.src.Id()) m_logCfgOwner = SW_ADDR{};
      return;
    }
    case PACKET_ID_LOGCFGSAVE: jobs->Save(); return;
    case PACKET_ID_LOGCFGISLOGGING: answer(QByteArray(1, char(jobs->IsLoggingOn()))); return;
    case PACKET_ID_LOGCFGLOG_ON: answer(QByteArray(1, char(jobs->StartLoggingAsync()))); return;
    case PACKET_ID_LOGCFGLOG_OFF: answer(QByteArray(1, char(jobs->StopLoggingAsync()))); return;
    case PACKET_ID_LOGCFGJOBCNT: answer(U32Payload(uint32_t(jobs->JobCount()))); return;
    default: {
      QByteArray reply;
      if (jobs->HandleLogConfigRequest(packet, &reply)) {
        answer(reply);
      } else if (h.packetId == PACKET_ID_LOGCFGDELJOB || h.packetId == PACKET_ID_LOGCFGGETJOB ||
                 h.packetId == PACKET_ID_LOGCFGADDJOB) {
        answer(U32Payload(0));  // bad index, or no job could be made
      }
      return;
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Process-wide switch

CNetSwitch* GetNetSwitch() { return g_switch.load(); }

namespace {
std::mutex g_backlogLock;
std::function<std::vector<std::pair<uint16_t, QByteArray>>()> g_backlog;
}  // namespace

void SetLogWindowBacklog(std::function<std::vector<std::pair<uint16_t, QByteArray>>()> backlog) {
  std::lock_guard l(g_backlogLock);
  g_backlog = std::move(backlog);
}

std::vector<std::pair<uint16_t, QByteArray>> LogWindowBacklog() {
  std::function<std::vector<std::pair<uint16_t, QByteArray>>()> f;
  {
    std::lock_guard l(g_backlogLock);
    f = g_backlog;
  }
  return f ? f() : std::vector<std::pair<uint16_t, QByteArray>>{};
}

bool CreateNetSwitch(const NetSwitchOptions& options) {
  std::lock_guard l(g_switchLock);
  if (g_switch.load()) return true;
  auto* sw = new CNetSwitch(options);
  if (!sw->IsListening()) {
    delete sw;
    return false;
  }
  InstallServerSecurity(sw);
  sw->SetOwnAccountActsForServer(true);
  g_switch = sw;
  return true;
}

bool CreateNetSwitch(uint16_t port) {
  NetSwitchOptions o;
  o.port = port;
  return CreateNetSwitch(o);
}

NetSwitchOptions NetSwitchOptionsFromSettings(uint16_t port) {
  NetSwitchOptions o;
  o.port = port;
  CK7ToolApp* app = K7App();
  const QString listen =
      app ? app->GetProfileString(QStringLiteral("Network"), QStringLiteral("ListenAddress")).trimmed() : QString();
  if (!listen.isEmpty() && listen != u"0.0.0.0") {
    const uint32_t a = WireAddressFromText(listen.toLatin1().constData());
    if (a == 0xFFFFFFFFu)
      qCWarning(lcServer) << "\"Network\"/\"ListenAddress\" is no IPv4 address, listening on every interface:" << listen;
    else
      o.bindAddress = a;
  }
  o.allowedHosts = app ? app->GetProfileString(QStringLiteral("Network"), QStringLiteral("AllowedHosts")).trimmed() : QString();
  if (o.allowedHosts.isEmpty()) o.allowedHosts = QLatin1String(CNetHostFilter::kDefault);
  return o;
}

void DestroyNetSwitch() {
  std::lock_guard l(g_switchLock);
  delete g_switch.exchange(nullptr);
}

bool PostToNetSwitch(uint16_t packetId, const QByteArray& payload) {
  CNetSwitch* sw = g_switch.load();
  if (!sw) return false;
  IpcPacket p;
  p.header.packetId = packetId;
  p.header.payloadLength = uint32_t(payload.size());
  p.payload = payload;
  return sw->QueuePacket(std::move(p));
}

bool PostLogListMessage(const QByteArray& entry52) { return PostToNetSwitch(PACKET_ID_LOGLISTMESSAGE, entry52); }
bool PostLogListName(const QByteArray& info40) { return PostToNetSwitch(PACKET_ID_LOGLISTNAME, info40); }
bool PostDelLogList(const QByteArray& key8) { return PostToNetSwitch(PACKET_ID_DELLOGLIST, key8); }

bool BroadcastSecurityUpd() {
  CNetSwitch* sw = g_switch.load();
  return sw && sw->BroadcastSecurityUpd();
}
