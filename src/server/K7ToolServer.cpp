/*
 * Executes the packets that the switch delivers for this PC's ports. Port packets go to a worker
 * per packet id, created on first use, while connect and disconnect packets change the hold, the
 * single claim one client can have on the server. Answers leave through the sink passed at
 * construction, which AttachServerObject ties to the switch. The hold and the worker table have
 * separate locks. Shutdown closes the server first, then ends the switch, and frees the server
 * object last.
 */
#include "server/K7ToolServer.h"

#include "server/WorkerObj.h"

#include <QLoggingCategory>

#include <chrono>

Q_LOGGING_CATEGORY(lcServerObject, "server.object")

namespace {

bool SameClient(const SW_ADDR& a, const SW_ADDR& b) {
  // The connection word's low 16 bits (the switch's connection id) and the address.
  return a.Id() == b.Id() && a.address == b.address;
}

// The lower bound is exclusive: PACKET_ID_COM itself gets no worker, PACKET_ID_COM_LAST does.
bool IsPortPacket(uint16_t id) {
  return id == PACKET_ID_FILE || (id > PACKET_ID_COM && id <= PACKET_ID_COM_LAST);
}

}  // namespace

CK7ToolServer::CK7ToolServer(AnswerSink sink) : m_sink(std::move(sink)) {
  CComPortList::LoadAdapterMatch();
}

CK7ToolServer::~CK7ToolServer() { Close(); }

// The steady clock keeps the silence limit unaffected by changes of the system time; m_clock, when
// set, replaces it.
int64_t CK7ToolServer::Now() const {
  if (m_clock) return m_clock();
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

SW_ADDR CK7ToolServer::HolderAddress() const {
  std::lock_guard l(m_holderLock);
  return m_holder;
}

QByteArray CK7ToolServer::HolderName() const {
  std::lock_guard l(m_holderLock);
  return m_holderName;
}

// Call with m_holderLock held. The zero test keeps a source with id 0 and address 0 from matching
// a free hold.
bool CK7ToolServer::IsHolderLocked(const SW_ADDR& src) const {
  return !m_holder.IsZero() && SameClient(m_holder, src);
}

void CK7ToolServer::DropHoldLocked() {
  m_holder = SW_ADDR{};
  m_holderName.clear();
}

void CK7ToolServer::QueueAnswer(IpcPacket packet) {
  if (m_sink) m_sink(std::move(packet));
}

void CK7ToolServer::Answer(const IpcPacketHeader& request, QByteArray payload) {
  // Braced initializers are evaluated left to right, so the size is read before the payload is
  // moved away.
  IpcPacket a{request.AnswerHeader(uint32_t(payload.size())), std::move(payload)};
  QueueAnswer(std::move(a));
}

void CK7ToolServer::DeliverPacket(IpcPacket packet) {
  if (m_closed) return;
  const IpcPacketHeader& h = packet.header;
  bool fromHolder = false;
  {
    std::lock_guard l(m_holderLock);
    // No timer ends a hold. A packet from the holder renews it, even after a long silence; a
    // silent hold falls when another client's packet arrives past the limit, so that same packet
    // can already claim it.
    if (IsHolderLocked(h.src)) {
      m_holderLastMs = Now();
      fromHolder = true;
    } else if (!m_holder.IsZero() && Now() - m_holderLastMs > kHoldSilenceMs) {
      qCInfo(lcServerObject) << "hold of" << m_holderName << "dropped after"
                       << kHoldSilenceMs << "ms of silence";
      DropHoldLocked();
    }
  }
  switch (h.packetId) {
    case PACKET_ID_CONNECTCLIENT:
      HandleConnectClient(packet, fromHolder);
      return;
    case PACKET_ID_ISCONNECTED:
      Answer(h, packet.payload);
      return;
    case PACKET_ID_NO_DST:
      // The client is gone: no worker keeps it as a log subscriber, and it holds nothing.
      BroadcastToWorkers(packet);
      [[fallthrough]];
    case PACKET_ID_DISCONNECTCLIENT:
      if (fromHolder) {
        std::lock_guard l(m_holderLock);
        DropHoldLocked();
      }
      return;
    // Frees the hold whoever sent the packet, unlike DISCONNECTCLIENT, which counts only from the
    // holder.
    case PACKET_ID_DISCONNECTPIPE: {
      std::lock_guard l(m_holderLock);
      DropHoldLocked();
      return;
    }
    default:
      if (IsPortPacket(h.packetId)) DispatchToWorker(std::move(packet), fromHolder);
      return;
  }
}

// The answer reuses the request record: name in bytes 0 to 127, kind at 128, address at 132, port
// at 136, result at 138. Result 1 grants or renews the hold; result 0 returns the current holder's
// name, empty when the hold is free but another kind was asked for. A record of the wrong size
// gets no answer.
void CK7ToolServer::HandleConnectClient(IpcPacket& packet, bool fromHolder) {
  QByteArray& rec = packet.payload;
  if (rec.size() != qsizetype(kConnectClientRecordSize)) return;
  auto* r = reinterpret_cast<uint8_t*>(rec.data());
  const IpcPacketHeader& h = packet.header;
  {
    std::lock_guard l(m_holderLock);
    if ((m_holder.IsZero() || fromHolder) && GetU32(r + 128) == kConnectClientKindHold) {
      m_holderName = FixedText(r, 128);
      m_holder = h.src;
      m_holderLastMs = Now();
      PutU32(r + 132, h.dst.address);
      PutU16(r + 136, h.dst.Port());
      PutU32(r + 138, 1);
    } else {
      PutFixedText(r, 128, m_holderName);
      PutU32(r + 138, 0);
    }
  }
  Answer(h, rec);
}

void CK7ToolServer::DispatchToWorker(IpcPacket packet, bool fromHolder) {
  const uint16_t id = packet.header.packetId;
  {
    std::shared_lock l(m_workerLock);
    auto it = m_workers.find(id);
    if (it != m_workers.end()) {
      it->second->QueuePacket(std::move(packet), fromHolder);
      return;
    }
  }
  std::unique_lock l(m_workerLock);
  // Close sets m_closed before it takes this lock to empty the table, so testing it here prevents
  // a worker from being created after the cleanup.
  if (m_closed) return;
  // Looked up again because another thread may have added the worker between the two locks.
  auto& slot = m_workers[id];
  if (!slot) {
    slot = std::make_unique<CWorkerObj>(id, this);
    m_workerOrder.push_back(id);
  }
  slot->QueuePacket(std::move(packet), fromHolder);
}

void CK7ToolServer::BroadcastToWorkers(const IpcPacket& packet) {
  std::shared_lock l(m_workerLock);
  // m_workerOrder and m_workers hold the same ids, changed together under the exclusive lock; at()
  // relies on that.
  for (uint16_t id : m_workerOrder) m_workers.at(id)->QueuePacket(packet, false);
}

void CK7ToolServer::DeleteAllWorkers() {
  std::vector<std::unique_ptr<CWorkerObj>> gone;
  {
    std::unique_lock l(m_workerLock);
    for (uint16_t id : m_workerOrder) gone.push_back(std::move(m_workers[id]));
    m_workers.clear();
    m_workerOrder.clear();
  }
  // Destroyed outside the lock: a worker's thread may be asking for the port list.
  gone.clear();
}

// Can run twice, from DetachServerObject and again from the destructor; the second run finds
// nothing left to delete.
void CK7ToolServer::Close() {
  m_closed = true;
  DeleteAllWorkers();
  std::lock_guard l(m_holderLock);
  DropHoldLocked();
}

int CK7ToolServer::WorkerCount() const {
  std::shared_lock l(m_workerLock);
  return int(m_workers.size());
}

std::unique_ptr<IComPortDriver> CK7ToolServer::MakeDriver(unsigned com) {
  const QString path = CComPortList::DevicePath(com);
  if (m_factory) {
    // A factory may return null for a port it does not handle, which then gets the standard
    // driver.
    if (auto d = m_factory(com, path)) return d;
  }
  return MakeK7ComPortDriver(com, path);
}

ComPortFlags CK7ToolServer::GetComPorts() {
  ComPortFlags flags = CComPortList::Probe();
  std::shared_lock l(m_workerLock);
  for (const auto& [id, w] : m_workers) {
    if (!w->IsComWorker()) continue;
    uint8_t& b = flags[w->ComNumber()];
    if (!(b & kComPortExists) || !w->PortOpen()) continue;
    // For a port that a worker holds open, the worker's state replaces the probe's: 0xFA clears
    // bits 0 and 2, so 0x07 becomes 0x02 before the usable and logging flags are added.
    b = uint8_t((b & 0xFA) | kComPortUsable | (w->PortLogging() ? kComPortLogging : 0));
  }
  return flags;
}

// ---------------------------------------------------------------------------------------------
// The process's server object

namespace {

std::mutex g_serverLock;
std::unique_ptr<CK7ToolServer> g_server;
ComPortDriverFactory g_factory;

}  // namespace

// Takes effect at the next AttachServerObject; a server already attached keeps its factory.
void SetDefaultDriverFactory(ComPortDriverFactory factory) {
  std::lock_guard l(g_serverLock);
  g_factory = std::move(factory);
}

bool AttachServerObject() {
  std::lock_guard l(g_serverLock);
  CNetSwitch* sw = GetNetSwitch();
  if (!sw || g_server) return false;
  // The switch outlives every call of the sink: the workers end in Close() before the switch
  // is destroyed, and the switch's own thread finishes its delivery before it is joined.
  g_server = std::make_unique<CK7ToolServer>([sw](IpcPacket p) { sw->FromServerObject(std::move(p)); });
  g_server->SetDriverFactory(g_factory);
  // Comes last, since packets can arrive as soon as the switch knows the server.
  sw->SetServerObject(g_server.get());
  return true;
}

void DetachServerObject(const std::function<void()>& destroySwitch) {
  // Declared outside the block so that the object lives until the function returns: the switch
  // keeps a raw pointer to it while destroySwitch runs.
  std::unique_ptr<CK7ToolServer> server;
  {
    std::lock_guard l(g_serverLock);
    server = std::move(g_server);
  }
  // A closed server ignores what the switch still delivers while it shuts down.
  if (server) server->Close();
  if (destroySwitch) destroySwitch();
}

// The caller gets no ownership; the pointer must not be used once DetachServerObject has run.
CK7ToolServer* GetServerObject() {
  std::lock_guard l(g_serverLock);
  return g_server.get();
}
