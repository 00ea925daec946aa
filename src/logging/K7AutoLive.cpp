// The live-log object and the server objects.
#include "logging/K7AutoObjects.h"

#include "core/CProgramSecurity.h"
#include "core/K7Utilities.h"
#include "logging/CFetchWriteClient.h"
#include "logging/CPro2LogHandler.h"
#include "server/K7ToolClient.h"

#include <QDBusObjectPath>

#include <chrono>
#include <cstring>
#include <deque>
#include <mutex>

namespace {

// Lets bus clients subscribe to the live log of a server's COM port and look up the servers they
// may reach. Start on the live-log object checks the server and attaches a handler to the
// process-wide client. The handler copies accepted values, records and seams into a bounded queue,
// which wakes the module's thread. Deliver then turns the queued events into bus objects and
// signals their paths. The queue is shared by both threads and guarded by its own lock. Attach has
// to come before Start, because it installs the wake call that the queue uses without locking.
QVariant I2(int v) { return QVariant::fromValue(qint16(v)); }
QVariant I4(int v) { return QVariant::fromValue(qint32(v)); }
constexpr uint32_t kLocalServer = 0xFFFFFFFFu;

// The address a client gives, as the requests want it: 127.0.0.1 is this PC's server. nullopt
// when it does not resolve.
std::optional<uint32_t> ResolveServer(const QString& host) {
  const uint32_t a = ResolveHostAddress(host);
  // The all-ones result is taken as a failed lookup, except when the client really wrote the
  // broadcast address. That text passes, and its value equals kLocalServer.
  if (a == 0xFFFFFFFFu && host.trimmed() != u"255.255.255.255") return std::nullopt;
  // The first octet sits in the lowest byte, so 0x0100007F reads 127, 0, 0, 1.
  return a == 0x0100007Fu ? kLocalServer : a;
}

// Only this PC's server and the servers of its list may be reached for a client, so that a
// caller cannot make the server contact hosts of its choosing.
bool KnownServer(CK7ToolClient& client, uint32_t address, uint16_t port) {
  // The port is not compared for this PC's server, whatever the client gave.
  if (address == kLocalServer) return true;
  std::vector<ServerInfo> list;
  // Without a list no remote server counts as known, so a failed query refuses the request.
  if (!client.GetServerList(&list)) return false;
  for (const ServerInfo& s : list)
    if (s.address == address && s.port == port) return true;
  return false;
}

// Reaching another PC's server makes this server connect to it: the caller needs "Connect
// to/Disconnect from Server", as a process on the local socket does. The automation objects
// reach the server through this process's own connection, so the check is made here for the
// D-Bus caller's uid.
bool MayConnect(IAutoContext& ctx, uint32_t address) {
  return address == kLocalServer || K7Security().HasRight(ctx.CallerUid(), ACCESS_SERVER_CONNECT);
}

// ---- K7SvrInfo ---------------------------------------------------------------------------

class CK7SvrInfo : public CAutoObject {
 public:
  CK7SvrInfo() = default;
  explicit CK7SvrInfo(const ServerInfo& info) : m_info(info) {}
  const char* Interface() const override { return "IK7SvrInfo"; }
  AutoReply Call(const QString& m, const QVariantList& args, IAutoContext& ctx) override {
    if (m == u"IPAddr") return AutoReply::Ok({IpAddressToText(m_info.address)});
    // The port goes out as a signed 16-bit number, so 50000 reaches the client as -15536.
    if (m == u"Port") return AutoReply::Ok({I2(int16_t(m_info.port))});
    if (m == u"SvrName") return AutoReply::Ok({Text(m_info.block.computerName)});
    if (m == u"SvrVersion") return AutoReply::Ok({Text(m_info.block.version)});
    if (m == u"nComPorts") {
      auto client = GetGlobalClient();
      if (!client) return AutoReply::Err(AutoHr::kFalse);
      // For five seconds after a successful query the count comes from m_ports and the server is
      // not asked again. A failed query sets no deadline, so the next call asks anew.
      if (m_deadline && std::chrono::steady_clock::now() < *m_deadline) return AutoReply::Ok({I2(int(m_ports.size()))});
      // The stored address may still be the plain loopback one. MayConnect knows this PC only as
      // kLocalServer, so it is mapped first.
      if (!MayConnect(ctx, m_info.address == 0x0100007Fu ? kLocalServer : m_info.address))
        return AutoReply::Err(AutoHr::kAccessDenied);
      uint8_t flags[100] = {};
      if (!client->GetServerComPorts(m_info.address, m_info.port, flags)) return AutoReply::Err(AutoHr::kFalse);
      m_ports.clear();
      // The index is the COM port number and entry 0 is skipped. Only the bit of value 2 counts: a
      // flag byte of 3 lists the port, a 1 does not.
      for (int i = 1; i < 100; ++i)
        if (flags[i] & 2) m_ports.push_back(uint8_t(i));
      m_deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(5000);
      return AutoReply::Ok({I2(int(m_ports.size()))});
    }
    // Takes a zero-based position in the list that nComPorts filled, not a port number. With ports
    // 3 and 7 found, index 1 answers 7; before a successful nComPorts each index is refused.
    if (m == u"ComPortNumber") {
      const int i = args.value(0).toInt();
      if (i < 0 || size_t(i) >= m_ports.size()) return AutoReply::Err(AutoHr::kInvalidArg);
      return AutoReply::Ok({I2(m_ports[size_t(i)])});
    }
    return AutoReply::Err(AutoHr::kNotImplemented);
  }

 private:
  // Stops at the first zero byte or at the end of the array, so a text that fills its field
  // without a terminator is not read past it.
  static QString Text(const QByteArray& b) {
    return QString::fromLocal8Bit(b.constData(), qsizetype(strnlen(b.constData(), size_t(b.size()))));
  }
  ServerInfo m_info;
  std::vector<uint8_t> m_ports;
  std::optional<std::chrono::steady_clock::time_point> m_deadline;  // none: expired
};

// ---- K7SvrList ---------------------------------------------------------------------------

class CK7SvrList : public CAutoObject {
 public:
  CK7SvrList() = default;
  // The list is a snapshot: indexes keep their meaning for the life of the object, and servers
  // that appear later need a new list object.
  explicit CK7SvrList(std::vector<ServerInfo> list) : m_list(std::move(list)) {}
  const char* Interface() const override { return "IK7SvrList"; }
  AutoReply Call(const QString& m, const QVariantList& args, IAutoContext& ctx) override {
    if (m == u"nServers") return AutoReply::Ok({I2(int(m_list.size()))});
    if (m == u"SvrInfo") {
      const int i = args.value(0).toInt();
      if (i < 0 || size_t(i) >= m_list.size()) return AutoReply::Err(AutoHr::kInvalidArg, QStringLiteral("Value nSvr is to great"));
      QDBusObjectPath p = ctx.Adopt(std::make_unique<CK7SvrInfo>(m_list[size_t(i)]));
      // An empty path means that the context did not take the object, so there is nothing to hand
      // out.
      if (p.path().isEmpty()) return AutoReply::Err(AutoHr::kLimit);
      return AutoReply::Ok({QVariant::fromValue(p)});
    }
    return AutoReply::Err(AutoHr::kNotImplemented);
  }

 private:
  std::vector<ServerInfo> m_list;
};

// ---- K7LiveLog ---------------------------------------------------------------------------

// Events on their way from the delivery thread to the module's thread. Bounded: when the
// module falls behind (its bus connection is backed up by a slow client), the oldest events
// are dropped and counted; the log worker never waits for it.
struct LiveEvent {
  bool value = false;  // newValue, else newMessage
  uint16_t layout = 0;
  QByteArray data;     // the K7MESSWERT, or the message block
  QString from;
};

// The lock guards events, dropped and wakePending. A wake is pending from the first push until the
// next Take, so a burst of events costs one posted call.
struct CLiveQueue {
  static constexpr size_t kMax = 4096;
  std::mutex lock;
  std::deque<LiveEvent> events;
  uint64_t dropped = 0;
  bool wakePending = false;
  std::function<void()> wake;  // set once, before the handler is attached

  void Push(LiveEvent e) {
    bool post = false;
    {
      std::lock_guard l(lock);
      // With 4096 events waiting, the next push removes the oldest first, so the size never
      // exceeds kMax.
      if (events.size() >= kMax) {
        events.pop_front();
        ++dropped;
      }
      events.push_back(std::move(e));
      post = !wakePending;
      wakePending = true;
    }
    // Called after the lock is released: a wake that led straight to Take on this thread would
    // otherwise block on the mutex it already holds.
    if (post && wake) wake();
  }
  std::deque<LiveEvent> Take() {
    std::lock_guard l(lock);
    // Cleared under the same lock that empties the queue. An event pushed afterwards therefore
    // posts a new wake and cannot be left waiting unnoticed.
    wakePending = false;
    return std::exchange(events, {});
  }
};

// Each override lets the base class work first and queues nothing when that fails. Events own
// copies of their bytes, since they are read later on another thread.
class CLiveLogHandler : public CPro2LogHandler {
 public:
  // `originPort`: the port the client named, for the origin text; the channel of this PC's
  // server is keyed without a port.
  CLiveLogHandler(std::shared_ptr<CLiveQueue> q, uint16_t originPort) : m_queue(std::move(q)), m_originPort(originPort) {}
  int GetHandlerType() const override { return kLogHandlerLiveLog; }
  const char* GetHandlerName() const override { return "CK7LiveLog"; }

 protected:
  bool OnMeasureValue(QByteArrayView m) override {
    if (!CPro2LogHandler::OnMeasureValue(m)) return false;
    LiveEvent e;
    e.value = true;
    // The layout travels with each value because the eight bytes can only be decoded with it, and
    // the handler's layout may have changed by delivery.
    e.layout = Layout();
    // Skips the first byte and copies the eight after it, so the view must hold at least nine
    // bytes.
    e.data = QByteArray(m.data() + 1, 8);
    e.from = Origin();
    m_queue->Push(std::move(e));
    return true;
  }
  bool WriteRecord() override {
    if (!CPro2LogHandler::WriteRecord()) return false;
    const Record& r = CurrentRecord();
    m_queue->Push({false, 0, QByteArray(reinterpret_cast<const char*>(r.data()), qsizetype(r.size())), Origin()});
    return true;
  }
  // Builds the block that CK7LogMsg::SetData expects: record, seam info, then eight bytes per
  // sample. A seam with layout 0 is not queued, although the base class has already handled it.
  bool WriteSeam(uint64_t t, uint32_t count, const std::vector<K7Messwert>& samples) override {
    if (!CPro2LogHandler::WriteSeam(t, count, samples) || Layout() == 0) return false;
    const Record& r = CurrentRecord();
    QByteArray block(reinterpret_cast<const char*>(r.data()), qsizetype(r.size()));
    auto info = SeamInfo();
    // The count is the little-endian number in the first four bytes of the seam info, capped at
    // the samples present. Bytes 2C 01 00 00 give 300; with 280 samples n becomes 280.
    const uint32_t n = std::min<uint32_t>(uint32_t(info[0] | info[1] << 8 | info[2] << 16 | uint32_t(info[3]) << 24),
                                          uint32_t(samples.size()));
    // Writes the capped count into the local copy of the info. If it still announced more samples
    // than follow, SetData would refuse the whole message.
    for (int i = 0; i < 4; ++i) info[size_t(i)] = uint8_t(n >> (8 * i));
    block.append(reinterpret_cast<const char*>(info.data()), qsizetype(info.size()));
    for (uint32_t i = 0; i < n; ++i) block.append(reinterpret_cast<const char*>(samples[i].data()), 8);
    m_queue->Push({false, 0, block, Origin()});
    return true;
  }

 private:
  uint16_t Layout() const { return uint16_t(SeamInfo()[4] | SeamInfo()[5] << 8); }
  QString Origin() const {
    return QStringLiteral("COM%1@%2:%3").arg(ComNumber()).arg(IpAddressToText(ServerAddress())).arg(m_originPort);
  }
  std::shared_ptr<CLiveQueue> m_queue;
  uint16_t m_originPort;
};

// Holds at most one subscription at a time. The queue outlives each of them and is reused by the
// next Start.
class CK7LiveLog : public CAutoHostedObject {
 public:
  // Event objects handed out and not released stay alive until this many newer ones exist.
  static constexpr size_t kKeptEventObjects = 1024;

  ~CK7LiveLog() override { Stop(); }
  const char* Interface() const override { return "IK7LiveLog"; }

  void Attach(IAutoHost* host, const QString& path) override {
    m_host = host;
    m_path = path;
    // The posted call carries the host and the path instead of a pointer to this object, so it
    // does not depend on the object still existing when it runs.
    m_queue->wake = [post = host->Poster(), host, path] { post([host, path] { host->DeliverLive(path); }); };
  }

  AutoReply Call(const QString& m, const QVariantList& args, IAutoContext& ctx) override {
    auto client = GetGlobalClient();
    if (m == u"Stop") return Stop() ? AutoReply::Ok() : AutoReply::Err(AutoHr::kFalse);
    if (m == u"Start") {
      if (!client) return AutoReply::Err(AutoHr::kFalse);
      auto address = ResolveServer(args.value(0).toString());
      // The cast undoes the signed form in which IK7SvrInfo reports a port: -15536 becomes 50000
      // again.
      const uint16_t port = uint16_t(args.value(1).toInt());
      const uint32_t com = uint32_t(uint16_t(args.value(2).toInt()));
      // A start that cannot take place still leaves the previous subscription stopped.
      if (!address) {
        Stop();
        return AutoReply::Err(AutoHr::kFalse);
      }
      Stop();
      if (!MayConnect(ctx, *address) || !KnownServer(*client, *address, port))
        return AutoReply::Err(AutoHr::kAccessDenied);
      m_handler = std::make_shared<CLiveLogHandler>(m_queue, port);
      // Runs before the attach, so that the first event already finds its server and COM port set.
      m_handler->Init(*address, *address == kLocalServer ? 0 : port, com);
      if (!client->AttachLogHandler(m_handler, kLogHandlerLiveLog)) {
        // Dropping the handler keeps m_handler meaning "attached"; a later Stop then answers
        // kFalse and does not try to remove it.
        m_handler.reset();
        return AutoReply::Err(AutoHr::kFalse);
      }
      return AutoReply::Ok();
    }
    if (m == u"IsLogable") {
      if (!client) return AutoReply::Err(AutoHr::kFalse);
      auto address = ResolveServer(args.value(0).toString());
      const uint16_t port = uint16_t(args.value(1).toInt());
      int logable = 0;
      // An unresolved, forbidden or unknown server is answered with 0, not with an error; only a
      // missing client gives kFalse.
      if (address && MayConnect(ctx, *address) && KnownServer(*client, *address, port)) {
        QByteArray name;
        logable = client->IsPro2Logable(*address, port, uint32_t(uint16_t(args.value(2).toInt())), &name) ? 1 : 0;
      }
      return AutoReply::Ok({I4(logable)});
    }
    if (m == u"SvrList") {
      std::vector<ServerInfo> list;
      if (!client || !client->GetServerList(&list)) return AutoReply::Err(AutoHr::kFalse);
      QDBusObjectPath p = ctx.Adopt(std::make_unique<CK7SvrList>(std::move(list)));
      return p.path().isEmpty() ? AutoReply::Err(AutoHr::kLimit) : AutoReply::Ok({QVariant::fromValue(p)});
    }
    if (m == u"SvrInfo") {
      if (!client) return AutoReply::Err(AutoHr::kFalse);
      const QString host = args.value(0).toString();
      const uint16_t port = uint16_t(args.value(1).toInt());
      auto address = ResolveServer(host);
      // Unlike Start, a host that does not resolve is answered here with kAccessDenied, the same
      // as a forbidden one.
      if (!address || !MayConnect(ctx, *address) || !KnownServer(*client, *address, port))
        return AutoReply::Err(AutoHr::kAccessDenied);
      ServerInfo info;
      if (!client->GetServerInfo(host.toLocal8Bit(), port, &info, 10000)) return AutoReply::Err(AutoHr::kFalse);
      QDBusObjectPath p = ctx.Adopt(std::make_unique<CK7SvrInfo>(info));
      return p.path().isEmpty() ? AutoReply::Err(AutoHr::kLimit) : AutoReply::Ok({QVariant::fromValue(p)});
    }
    return AutoReply::Err(AutoHr::kNotImplemented);
  }

  // On the module's thread: turns the queued events into objects and signals, in order.
  void Deliver() {
    if (!m_host) return;
    static const QString events = QStringLiteral("org.k7tool.K7Tool._IK7LiveLogEvents");
    for (LiveEvent& e : m_queue->Take()) {
      auto object = e.value ? MakeLogValueObject(e.layout, reinterpret_cast<const uint8_t*>(e.data.constData()), e.from)
                            : MakeLogMsgObject(e.data, e.from);
      // Message bytes that do not hold the whole message give no object; the event is skipped and
      // the later ones still go out.
      if (!object) continue;
      // The object needs its path before the signal, because the path is all that the signal
      // carries.
      const QDBusObjectPath p = m_host->AdoptFor(m_path, std::move(object));
      if (p.path().isEmpty()) continue;
      m_kept.push_back(p.path());
      // Nothing else removes paths from m_kept, so objects the client has released count too. The
      // 1025th event frees the first one's path.
      while (m_kept.size() > kKeptEventObjects) {
        m_host->Free(m_kept.front());
        m_kept.pop_front();
      }
      m_host->EmitToOwner(m_path, events, e.value ? QStringLiteral("newValue") : QStringLiteral("newMessage"),
                          {QVariant::fromValue(p)});
    }
  }

 private:
  // Moving the handler out first leaves m_handler null whatever the client answers, so a second
  // Stop returns false. The local pointer keeps the handler alive during the removal. Events
  // already queued stay there and are still delivered.
  bool Stop() {
    if (!m_handler) return false;
    auto handler = std::move(m_handler);
    auto client = GetGlobalClient();
    return client && client->RemoveLogHandler(handler.get(), kLogHandlerLiveLog, true);
  }

  std::shared_ptr<CLiveQueue> m_queue = std::make_shared<CLiveQueue>();
  std::shared_ptr<CLiveLogHandler> m_handler;
  IAutoHost* m_host = nullptr;
  QString m_path;
  std::deque<QString> m_kept;
};

}  // namespace

std::unique_ptr<CAutoObject> CreateLiveLogObject() { return std::make_unique<CK7LiveLog>(); }
std::unique_ptr<CAutoObject> CreateSvrInfoObject() { return std::make_unique<CK7SvrInfo>(); }
// A list created by class name is empty: nServers answers 0 and SvrInfo refuses every index.
// Filled lists come from SvrList of the live-log object.
std::unique_ptr<CAutoObject> CreateSvrListObject() { return std::make_unique<CK7SvrList>(); }

void DeliverLiveEvents(CAutoObject* object) {
  // A null pointer or an object of another class fails the cast and is ignored.
  if (auto* live = dynamic_cast<CK7LiveLog*>(object)) live->Deliver();
}
