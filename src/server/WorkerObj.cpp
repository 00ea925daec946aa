/*
 * Executes the requests of one packet id on a dedicated thread and answers by rewriting the
 * request's own payload. QueuePacket appends under m_lock; RequestLoop takes packets out in
 * arrival order and hands them to HandleCom or HandleFile, which write results at fixed offsets
 * and pass the same buffer to the server. The COM side also keeps the subscriber list:
 * AddLogClient starts logging when it is not running, SendPro2LogMessage turns a record into one
 * packet, and RemoveLogClient stops logging once the list is empty. The mutex covers queue and
 * list but is released around driver calls.
 */
#include "server/WorkerObj.h"

#include "devicecomm/ComProtocolKind.h"
#include "server/K7ToolServer.h"

#include <QLoggingCategory>

#include <algorithm>

Q_LOGGING_CATEGORY(lcWorker, "server.worker")

namespace {

uint8_t* Bytes(QByteArray& a) { return reinterpret_cast<uint8_t*>(a.data()); }

// Subscribers are ordered by the IPv4 address, then by the first u32, both unsigned.
bool Before(const SW_ADDR& a, const SW_ADDR& b) {
  if (a.address != b.address) return a.address < b.address;
  return a.word < b.word;
}

// Gives the exact payload size of a COM command, or -1 for one that is not known. HandleCom
// indexes the payload without further checks, so a size here must cover the highest offset its
// case writes: 278 bytes for the block commands, whose result ends at byte 277.
int RequiredSize(uint32_t cmd) {
  switch (cmd) {
    case RMTE_CMD_INIT_COM: return kInitComSize;
    case RMTE_CMD_CLOSE_COM: return kCloseComSize;
    case RMTE_CMD_GETK7STATE: return kGetK7StateSize;
    case RMTE_CMD_READK7BLOCK:
    case RMTE_CMD_WRITEK7BLOCK:
    case RMTE_CMD_READK7BLOCK1:
    case RMTE_CMD_WRITEK7BLOCK1: return kRmteComRequestSize;
    case RMTE_CMD_ADDPRO2LOG:
    case RMTE_CMD_REMOVEPRO2LOG: return kPro2LogSubscribeSize;
    case RMTE_CMD_PRO2LOGENABLED: return kPro2LogEnabledSize;
    case RMTE_CMD_IS_PRO2LOGABLE: return kIsPro2LogableSize;
    default: return -1;
  }
}

}  // namespace

CWorkerObj::CWorkerObj(uint16_t packetId, CK7ToolServer* server)
    : m_packetId(packetId), m_server(server) {
  // The driver is made before the thread starts, because RequestLoop may use m_port at once.
  if (IsComWorker()) m_port = server->MakeDriver(ComNumber());
  m_thread = std::thread([this] { RequestLoop(); });
}

CWorkerObj::~CWorkerObj() {
  {
    std::lock_guard l(m_lock);
    // Set under the lock, so that the thread cannot test the flag, miss the notification and then
    // sleep for good.
    m_stop = true;
  }
  m_wake.notify_all();
  // A request in progress finishes before the port is closed; packets still queued are dropped,
  // since RequestLoop tests m_stop first.
  if (m_thread.joinable()) m_thread.join();
  if (m_port) {
    m_port->StopPro2Logging();
    m_port->CloseCom();
  }
}

bool CWorkerObj::QueuePacket(IpcPacket packet, bool fromHolder) {
  {
    std::lock_guard l(m_lock);
    if (m_stop || m_queue.size() >= kMaxQueuedPackets) return false;
    m_queue.push_back(Queued{std::move(packet), fromHolder});
  }
  m_wake.notify_one();
  return true;
}

void CWorkerObj::RequestLoop() {
  for (;;) {
    Queued q;
    {
      std::unique_lock l(m_lock);
      m_wake.wait(l, [this] { return m_stop || !m_queue.empty(); });
      if (m_stop) return;
      q = std::move(m_queue.front());
      m_queue.pop_front();
    }
    // Such a packet carries no command to run: its sender is taken off the subscriber list and
    // nothing is answered. Coming through the queue, it acts after any earlier subscription of
    // that client.
    if (q.packet.header.packetId == PACKET_ID_NO_DST) {
      if (IsComWorker()) RemoveLogClient(q.packet.header.src);
      continue;
    }
    if (IsComWorker())
      HandleCom(q.packet, q.fromHolder);
    else
      HandleFile(q.packet);
  }
}

void CWorkerObj::RefreshState() {
  m_portOpen = m_port && m_port->IsOpen();
  m_portLogging = m_port && m_port->IsLogging();
}

void CWorkerObj::HandleFile(IpcPacket& packet) {
  QByteArray& r = packet.payload;
  if (r.size() < 4) return;
  const uint32_t cmd = GetU32(Bytes(r));
  if (cmd == RMTE_CMD_GET_COMS && r.size() == kGetComsSize) {
    const ComPortFlags flags = m_server->GetComPorts();
    std::copy(flags.begin(), flags.end(), Bytes(r) + 4);
    m_server->Answer(packet.header, r);
  } else if (cmd == RMTE_CMD_BEEP && r.size() == kBeepSize) {
    PlayServerBeep();
    m_server->Answer(packet.header, r);
  }
  // Anything else is never answered: the sender runs into its time-out.
}

void CWorkerObj::HandleCom(IpcPacket& packet, bool fromHolder) {
  QByteArray& r = packet.payload;
  if (r.size() < 4) return;
  const uint32_t cmd = GetU32(Bytes(r));
  const int size = RequiredSize(cmd);
  if (size < 0) {
    // Unknown: a holder's packet is dropped, anyone else gets it back unchanged.
    if (!fromHolder) m_server->Answer(packet.header, r);
    return;
  }
  if (r.size() != size) {
    qCWarning(lcWorker) << "COM" << ComNumber() << "command" << Qt::hex << cmd << "with"
                        << Qt::dec << r.size() << "bytes dropped";
    return;
  }
  uint8_t* p = Bytes(r);
  IComPortDriver& port = *m_port;
  switch (cmd) {
    case RMTE_CMD_GETK7STATE: {
      // The state bytes from 17 on must end before 31, where the success flag goes; bytes 32 to 35
      // take the result.
      const bool ok = port.GetK7State(p + 8, p[16], p + 17);
      p[31] = ok ? 1 : 0;
      PutU32(p + 32, port.Result());
      break;
    }
    case RMTE_CMD_READK7BLOCK1:
    case RMTE_CMD_READK7BLOCK: {
      // READK7BLOCK1 needs its bank selected first; if that fails, nothing is read and the flag is
      // 0. The block field runs from byte 17 to 272, 256 bytes, just before the flag at 273.
      bool ok = cmd == RMTE_CMD_READK7BLOCK || port.SelectBlockBank(p + 8, p[16]);
      if (ok) ok = port.ReadK7Block(p + 8, p[16], p + 17);
      p[273] = ok ? 1 : 0;
      PutU32(p + 274, port.Result());
      break;
    }
    case RMTE_CMD_ADDPRO2LOG: {
      const bool added = AddLogClient(packet.header.src);
      PutU32(p + 8, added ? 1 : 0);
      PutU32(p + 12, port.Result());
      // Answered here and not at the end of the function, so that the reply is handed over before
      // the device info.
      m_server->Answer(packet.header, r);
      if (added) {
        // The new subscriber alone learns which controller it listens to.
        IpcPacket info{packet.header.AnswerHeader(0), port.MakeDeviceInfoRecord()};
        info.header.packetId = uint16_t(PACKET_ID_PRO2LOG + ComNumber());
        info.header.payloadLength = uint32_t(info.payload.size());
        if (!info.payload.isEmpty()) m_server->QueueAnswer(std::move(info));
      }
      RefreshState();
      return;
    }
    case RMTE_CMD_REMOVEPRO2LOG:
      PutU32(p + 8, RemoveLogClient(packet.header.src) ? 1 : 0);
      PutU32(p + 12, port.Result());
      break;
    case RMTE_CMD_PRO2LOGENABLED:
      p[8] = port.IsLogging() ? 1 : 0;
      PutU32(p + 9, port.Result());
      break;
    case RMTE_CMD_IS_PRO2LOGABLE: {
      QByteArray name;
      p[8] = port.IsPro2Logable(&name) ? 1 : 0;
      PutFixedText(p + 9, 260, name);
      break;
    }
    case RMTE_CMD_INIT_COM:
      if (!fromHolder) {
        PutU32(p + 12, 0);
        PutU32(p + 20, kComResultNotHolder);
        break;
      }
      {
        PutU32(p + 8, 0xFFFFFFFFu);
        const int kind = port.InitCom(int(GetU32(p + 16)));
        PutU32(p + 12, uint32_t(kind));
        PutU32(p + 20, port.Result());
        // Byte 8 gets the request's own value only on success, and it must be copied before byte 4
        // becomes 255: a request with 3 at byte 4 returns 3 at 8 and 255 at 4, a failed one
        // 0xFFFFFFFF at 8.
        if (kind != kProtoNone) PutU32(p + 8, GetU32(p + 4));
        // 255 here tells the client that this server knows READK7BLOCK1 and WRITEK7BLOCK1.
        PutU32(p + 4, 255);
      }
      break;
    case RMTE_CMD_CLOSE_COM:
      if (fromHolder) port.CloseCom();
      PutU32(p + 8, fromHolder ? port.Result() : kComResultNotHolder);
      break;
    case RMTE_CMD_WRITEK7BLOCK:
    case RMTE_CMD_WRITEK7BLOCK1: {
      bool ok = false;
      uint32_t result = kComResultNotHolder;
      if (fromHolder) {
        ok = cmd == RMTE_CMD_WRITEK7BLOCK || port.SelectBlockBank(p + 8, p[16]);
        if (ok) ok = port.WriteK7Block(p + 8, p[16], p + 17);
        result = port.Result();
      }
      p[273] = ok ? 1 : 0;
      PutU32(p + 274, result);
      break;
    }
    default: return;
  }
  RefreshState();
  m_server->Answer(packet.header, r);
}

// Returns true for a client that is already listed, too, as long as logging runs or can be
// started. StartPro2Logging is called with m_lock released, because SendPro2LogMessage takes the
// same mutex.
bool CWorkerObj::AddLogClient(const SW_ADDR& client) {
  if (!m_port) return false;
  // The subscriber is listed before logging starts: a record delivered before it was listed
  // would find nobody listening and end the logging it was started for.
  bool inserted = false;
  {
    std::lock_guard l(m_lock);
    auto it = std::find_if(m_subscribers.begin(), m_subscribers.end(),
                           [&](const SW_ADDR& s) { return !Before(s, client); });
    if (it == m_subscribers.end() || !(*it == client)) {
      m_subscribers.insert(it, client);
      inserted = true;
    }
  }
  if (!m_port->IsLogging()) {
    const bool wasOpen = m_port->IsOpen();
    if (!m_port->StartPro2Logging(this)) {
      // A failed start is undone: a port that was closed before is closed again, and only an entry
      // added by this call is taken back.
      if (!wasOpen) m_port->CloseCom();
      if (inserted) {
        std::lock_guard l(m_lock);
        m_subscribers.erase(std::find(m_subscribers.begin(), m_subscribers.end(), client));
      }
      return false;
    }
  }
  return true;
}

bool CWorkerObj::RemoveLogClient(const SW_ADDR& client) {
  bool removed = false;
  bool empty = false;
  {
    std::lock_guard l(m_lock);
    auto it = std::find(m_subscribers.begin(), m_subscribers.end(), client);
    if (it != m_subscribers.end()) {
      m_subscribers.erase(it);
      removed = true;
    }
    empty = m_subscribers.empty();
  }
  if (empty && m_port && m_port->IsLogging()) m_port->StopPro2Logging();
  RefreshState();
  return removed;
}

std::vector<SW_ADDR> CWorkerObj::LogClients() const {
  std::lock_guard l(m_lock);
  return m_subscribers;
}

bool CWorkerObj::SendPro2LogMessage(const Pro2LogMessage& record) {
  QByteArray payload;
  {
    std::lock_guard l(m_lock);
    const size_t n = m_subscribers.size();
    if (n == 0) return false;
    // Ten bytes of port number, count and record length, then 8 per subscriber, then the record: 2
    // subscribers and 20 record bytes give 46, with the record at 26.
    payload.resize(qsizetype(10 + 8 * n + size_t(record.size())));
    uint8_t* p = Bytes(payload);
    PutU16(p, uint16_t(ComNumber()));
    PutU32(p + 2, uint32_t(n));
    PutU32(p + 6, uint32_t(record.size()));
    for (size_t i = 0; i < n; ++i) {
      PutU32(p + 10 + 8 * i, m_subscribers[i].word);
      PutU32(p + 14 + 8 * i, m_subscribers[i].address);
    }
    std::copy(record.begin(), record.end(), payload.begin() + qsizetype(10 + 8 * n));
  }
  IpcPacket fan;
  fan.header.packetId = PACKET_ID_PRO2LOG;
  fan.header.dst = SW_ADDR{kServerSelfId, 0};
  fan.header.src = SW_ADDR{kNetServerId, 0};
  fan.header.payloadLength = uint32_t(payload.size());
  fan.payload = std::move(payload);
  m_server->QueueAnswer(std::move(fan));
  return true;
}
