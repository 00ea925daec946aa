/*
 * Serves automation objects to other processes over D-Bus. Incoming calls are queued to the
 * module's own thread, where Handle checks path, owner, member and signature before the object
 * sees them. Work too slow for that thread goes to a small pool and comes back through Poster,
 * which drops it once the module has stopped. Objects belong to the connection that created them
 * and go when it releases them, when it leaves the bus, or at Stop. InstallK7Automation ties all
 * this to the server's start and stop hooks.
 */
#include "logging/K7Automation.h"

#include "core/K7AppServices.h"
#include "logging/K7AutoObjects.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusServiceWatcher>
#include <QDBusVirtualObject>
#include <QFile>
#include <QHash>
#include <QLoggingCategory>
#include <QMutex>
#include <QThread>
#include <QThreadPool>
#include <QXmlStreamReader>

#include <unistd.h>

#include <atomic>
#include <map>
#include <mutex>

Q_LOGGING_CATEGORY(lcAuto, "logging.automation")

void DeliverLiveEvents(CAutoObject* object);

namespace {

QString Prefixed(const QString& name) { return QLatin1String(CK7ToolModule::kInterfacePrefix) + name; }

// The interface files: introspection text and each method's input signature.
struct InterfaceInfo {
  QString xml;                        // the <interface> elements
  QHash<QString, QString> inputs;     // method -> signature of its in-arguments
};

// Without its file an interface has no known methods, so Handle answers calls to them with
// UnknownMethod, though the object can still be created.
InterfaceInfo LoadInterface(const QString& name) {
  InterfaceInfo info;
  QFile f(QStringLiteral(":/k7dbus/") + Prefixed(name) + QStringLiteral(".xml"));
  if (!f.open(QIODevice::ReadOnly)) {
    qCWarning(lcAuto) << "no interface file for" << name;
    return info;
  }
  const QString text = QString::fromUtf8(f.readAll());
  const qsizetype a = text.indexOf(QLatin1String("<interface"));
  const qsizetype b = text.lastIndexOf(QLatin1String("</interface>"));
  // The 12 is the length of "</interface>". From the first opening to the last closing tag,
  // several interfaces in one file are kept together: a = 10, b = 100 takes 102 characters, up to
  // and including the last tag.
  if (a >= 0 && b > a) info.xml = text.mid(a, b + 12 - a) + u'\n';
  QXmlStreamReader r(text);
  QString method;
  // atEnd() also becomes true after a parse error, so broken XML ends the loop and leaves the
  // methods read so far.
  while (!r.atEnd()) {
    r.readNext();
    if (r.isStartElement() && r.name() == u"method") {
      method = r.attributes().value(QLatin1String("name")).toString();
      info.inputs.insert(method, QString());
    } else if (r.isEndElement() && r.name() == u"method") {
      // With no method open, the arguments of signals are passed over below.
      method.clear();
    } else if (r.isStartElement() && r.name() == u"arg" && !method.isEmpty() &&
               r.attributes().value(QLatin1String("direction")) == u"in") {
      // Types are joined in file order, so inputs "s" and "u" give "su", the form
      // QDBusMessage::signature() has. An argument counts only if its direction is written out as
      // "in".
      info.inputs[method] += r.attributes().value(QLatin1String("type")).toString();
    }
  }
  return info;
}

// Built once, on first use, and constant from then on, so the bus thread and the module's thread
// can both read it without a lock.
const QHash<QString, InterfaceInfo>& Interfaces() {
  static const QHash<QString, InterfaceInfo> all = [] {
    QHash<QString, InterfaceInfo> h;
    for (const char* n : AutoInterfaceNames()) h.insert(QLatin1String(n), LoadInterface(QLatin1String(n)));
    h.insert(QStringLiteral("Object"), LoadInterface(QStringLiteral("Object")));
    h.insert(QStringLiteral("Module"), LoadInterface(QStringLiteral("Module")));
    return h;
  }();
  return all;
}

// Lets posted work find out whether the module still runs.
struct CPostGate {
  QMutex lock;
  // Null while the module is stopped. It changes on the module's thread and under the lock, so
  // that thread may read it without locking; other threads must lock.
  QObject* target = nullptr;
};

}  // namespace

// Lives on `thread`, where calls, adoptions, releases and signals are handled, so most members
// need no lock. What other threads reach is atomic, guarded by introspectLock or behind the gate.
struct CK7ToolModule::Impl : public QDBusVirtualObject, public IAutoHost {
  struct Entry {
    std::unique_ptr<CAutoObject> object;
    // The sender name of the connection the object was handed to; Handle refuses calls from
    // others.
    QString owner;
  };

  QThread thread;
  QString connectionName;
  std::unique_ptr<QDBusConnection> bus;
  QDBusServiceWatcher* watcher = nullptr;
  std::map<QString, Entry> objects;          // module thread only
  // Objects per connection. A name has an entry here exactly while the watcher watches it:
  // AdoptFor adds both with the first object, Free removes both with the last.
  QHash<QString, int> perOwner;
  QHash<QString, uid_t> uids;
  QHash<uid_t, int> perUid;                  // objects of every connection of a uid
  QHash<uid_t, int> laterPerUid;             // calls of a uid whose work runs on the pool
  QThreadPool pool;                          // the work of such calls
  // Shared because each pool job holds its own reference to the flag it was started with.
  std::shared_ptr<std::atomic<bool>> cancel = std::make_shared<std::atomic<bool>>(false);
  mutable QMutex introspectLock;          // guards ifaceOfPath (read on the bus thread)
  QHash<QString, QString> ifaceOfPath;
  // Not reset by Stop, so a path is not used twice and a late reply cannot reach a different
  // object.
  quint64 nextId = 1;
  // Shared with the posting functions, which may outlive this Impl.
  std::shared_ptr<CPostGate> gate = std::make_shared<CPostGate>();
  std::atomic<bool> registered{false};
  std::atomic<int> count{0};

  // ---- calls ----
  struct Context : IAutoContext {
    Impl* impl;
    QString owner;
    uid_t uid;
    QDBusObjectPath Adopt(std::unique_ptr<CAutoObject> o) override { return impl->AdoptFor(owner, std::move(o), true); }
    uid_t CallerUid() const override { return uid; }
  };

  QString introspect(const QString& path) const override {
    const QString root = QLatin1String(kRootPath);
    if (path == root) return Interfaces().value(QStringLiteral("Module")).xml;
    QMutexLocker l(&introspectLock);
    auto it = ifaceOfPath.find(path);
    if (it == ifaceOfPath.end()) return {};
    return Interfaces().value(*it).xml + Interfaces().value(QStringLiteral("Object")).xml;
  }

  // handleMessage claims method calls, Introspect included, so the whole document has to be built
  // here. An unknown path gets a node without interfaces of its own, and the root names "obj" but
  // not the objects below it.
  QString IntrospectNode(const QString& path) const {
    QString xml = QStringLiteral(
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        " \"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n<node>\n"
        "  <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
        "    <method name=\"Introspect\">\n      <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
        "    </method>\n  </interface>\n");
    xml += QStringLiteral("  ") + introspect(path);
    if (path == QLatin1String(kRootPath)) xml += QStringLiteral("  <node name=\"obj\"/>\n");
    return xml + QStringLiteral("</node>\n");
  }

  bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override {
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    if (QThread::currentThread() != &thread) {
      // Returning true claims the call at once; the answer is sent later from the module's thread.
      // Message and connection are captured by value because the references end with this
      // function.
      QMetaObject::invokeMethod(this, [this, message, connection] { Handle(message, connection); }, Qt::QueuedConnection);
      return true;
    }
    Handle(message, connection);
    return true;
  }

  void Reply(const QDBusConnection& c, const QDBusMessage& m, const AutoReply& r) {
    // The shortcut covers success only; an error is sent even if the caller wanted no reply.
    if (m.isReplyRequired() == false && r.hr == AutoHr::kOk) return;
    if (r.hr == AutoHr::kOk) {
      c.send(m.createReply(r.out));
    } else {
      // Without a text the last part of the error name serves: "org.k7tool.K7Tool.Error.False"
      // gives "False".
      c.send(m.createErrorReply(AutoErrorName(r.hr), r.text.isEmpty() ? AutoErrorName(r.hr).section(u'.', -1) : r.text));
    }
  }

  // The first question about a sender waits for the bus; the answer is then kept, a failed one
  // too. Senders that cannot be resolved share the uid -1 and therefore its object limit.
  uid_t UidOf(const QString& sender) {
    auto it = uids.find(sender);
    if (it != uids.end()) return *it;
    const auto reply = bus->interface()->serviceUid(sender);
    const uid_t uid = reply.isValid() ? reply.value() : uid_t(-1);  // unknown: no unrestricted access
    uids.insert(sender, uid);
    return uid;
  }

  void Handle(const QDBusMessage& m, const QDBusConnection& c) {
    const QString root = QLatin1String(kRootPath);
    const QString iface = m.interface();
    if (iface == u"org.freedesktop.DBus.Introspectable" && m.member() == u"Introspect") {
      c.send(m.createReply(IntrospectNode(m.path())));
      return;
    }
    const QString member = m.member();
    const QString sender = m.service();
    if (m.path() == root) {
      // D-Bus allows calls without an interface name, so an empty one is accepted here and in the
      // checks below.
      if ((iface.isEmpty() || iface == Prefixed(QStringLiteral("Module"))) && member == u"CreateObject" && m.signature() == u"s") {
        AutoHr hr = AutoHr::kOk;
        auto object = CreateAutoObject(m.arguments().value(0).toString(), &hr);
        if (!object) return Reply(c, m, AutoReply::Err(hr));
        UidOf(sender);
        const QDBusObjectPath p = AdoptFor(sender, std::move(object), true);
        // AdoptFor also gives an empty path when the caller has already left, but then nobody is
        // there to read the error.
        if (p.path().isEmpty()) return Reply(c, m, AutoReply::Err(AutoHr::kLimit, QStringLiteral("too many objects")));
        return Reply(c, m, AutoReply::Ok({QVariant::fromValue(p)}));
      }
      c.send(m.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("no such method")));
      return;
    }
    auto it = objects.find(m.path());
    if (it == objects.end()) {
      c.send(m.createErrorReply(QDBusError::UnknownObject, QStringLiteral("no such object")));
      return;
    }
    if (it->second.owner != sender) {
      c.send(m.createErrorReply(AutoErrorName(AutoHr::kAccessDenied), QStringLiteral("the object belongs to another caller")));
      return;
    }
    if ((iface.isEmpty() || iface == Prefixed(QStringLiteral("Object"))) && member == u"Release" && m.signature().isEmpty()) {
      Free(m.path());
      c.send(m.createReply());
      return;
    }
    const QString own = QLatin1String(it->second.object->Interface());
    // An interface missing from the table gives an empty entry, which contains no member, so the
    // call is refused below.
    const InterfaceInfo& info = Interfaces()[own];
    if ((!iface.isEmpty() && iface != Prefixed(own)) || !info.inputs.contains(member)) {
      c.send(m.createErrorReply(QDBusError::UnknownMethod, QStringLiteral("no such method")));
      return;
    }
    // The match is exact: a method with inputs "s" and "u" needs "su". Objects can therefore rely
    // on number and types of their arguments.
    if (info.inputs.value(member) != m.signature()) {
      c.send(m.createErrorReply(QDBusError::InvalidArgs, QStringLiteral("expected (%1)").arg(info.inputs.value(member))));
      return;
    }
    Context ctx;
    ctx.impl = this;
    ctx.owner = sender;
    ctx.uid = UidOf(sender);
    AutoReply r = it->second.object->Call(member, m.arguments(), ctx);
    if (!r.later) return Reply(c, m, r);
    // Only the object's answer shows whether there is slow work, so the limit is checked after
    // Call. It counts per uid, so opening more connections does not raise it.
    if (laterPerUid.value(ctx.uid) >= kLaterPerUid)
      return Reply(c, m, AutoReply::Err(AutoHr::kLimit, QStringLiteral("too many calls at work")));
    ++laterPerUid[ctx.uid];
    // Tells QtDBus that the reply will be sent by hand later.
    m.setDelayedReply(true);
    const QString path = m.path();
    const uid_t uid = ctx.uid;
    // The job runs beside the module's thread and must not touch the members; `this` is merely
    // passed on to the posted function.
    pool.start([this, work = std::move(r.later), post = Poster(), cancel = cancel, c, m, path, uid] {
      AutoFinish finish;
      try {
        finish = work(*cancel);
      } catch (...) {
        finish = nullptr;  // an allocation that failed: the call fails
      }
      post([this, finish = std::move(finish), c, m, path, uid] {
        // Counted down before the early return below, so that a released object still gives its
        // slot back.
        if (--laterPerUid[uid] <= 0) laterPerUid.remove(uid);
        // Looked up again by path, because the caller may have released the object while the work
        // ran.
        auto o = objects.find(path);
        if (o == objects.end()) return Reply(c, m, AutoReply::Err(AutoHr::kFail, QStringLiteral("the object was released")));
        Context ctx;
        ctx.impl = this;
        ctx.owner = o->second.owner;
        ctx.uid = uid;
        Reply(c, m, finish ? finish(*o->second.object, ctx) : AutoReply::Err(AutoHr::kOutOfMemory));
      });
    });
  }

  // ---- objects ----
  QDBusObjectPath AdoptFor(const QString& owner, std::unique_ptr<CAutoObject> object, bool) {
    // This overload takes the owner's name, the other an object's path; the unnamed bool only
    // tells them apart. The limits are checked before anything is counted, and a refused object is
    // destroyed with the parameter.
    if (!object || perOwner.value(owner) >= kMaxObjectsPerCaller || count.load() >= kMaxObjects) return {};
    const uid_t uid = UidOf(owner);
    if (perUid.value(uid) >= kMaxObjectsPerUid) return {};
    const QString path = QLatin1String(kRootPath) + QStringLiteral("/obj/") + QString::number(nextId++);
    if (!perOwner.contains(owner)) {
      watcher->addWatchedService(owner);
      // The caller may have left before the watch began.
      if (!bus->interface()->isServiceRegistered(owner).value()) {
        watcher->removeWatchedService(owner);
        return {};
      }
    }
    ++perOwner[owner];
    ++perUid[uid];
    {
      QMutexLocker l(&introspectLock);
      ifaceOfPath.insert(path, QLatin1String(object->Interface()));
    }
    CAutoObject* raw = object.get();
    objects.emplace(path, Entry{std::move(object), owner});
    ++count;
    // Attached last, when path, owner and counts are in place, because the object may use the host
    // at once.
    if (auto* hosted = dynamic_cast<CAutoHostedObject*>(raw)) hosted->Attach(this, path);
    return QDBusObjectPath(path);
  }

  QDBusObjectPath AdoptFor(const QString& ownerPath, std::unique_ptr<CAutoObject> object) override {
    auto it = objects.find(ownerPath);
    if (it == objects.end()) return {};
    return AdoptFor(it->second.owner, std::move(object), true);
  }

  void Free(const QString& path) override {
    auto it = objects.find(path);
    if (it == objects.end()) return;
    // Taken out first and destroyed at the end, so that a destructor calling back into the host
    // finds the path already gone.
    std::unique_ptr<CAutoObject> object = std::move(it->second.object);
    const QString owner = it->second.owner;
    objects.erase(it);
    {
      QMutexLocker l(&introspectLock);
      ifaceOfPath.remove(path);
    }
    --count;
    // Must come before uids.remove below: once the connection has left, the bus can no longer name
    // its uid, and the count would come off the wrong one.
    const uid_t uid = UidOf(owner);
    if (--perUid[uid] <= 0) perUid.remove(uid);
    if (--perOwner[owner] <= 0) {
      perOwner.remove(owner);
      uids.remove(owner);
      if (watcher) watcher->removeWatchedService(owner);
    }
    object.reset();  // a live log stops here
  }

  void FreeOwner(const QString& owner) {
    // Collected first, because Free erases from the map being walked.
    QStringList paths;
    for (auto it = objects.cbegin(); it != objects.cend(); ++it)
      if (it->second.owner == owner) paths << it->first;
    for (const QString& p : paths) Free(p);
    uids.remove(owner);
  }

  void EmitToOwner(const QString& path, const QString& interfaceName, const QString& member, const QVariantList& args) override {
    auto it = objects.find(path);
    if (it == objects.end() || !bus) return;
    QDBusMessage s = QDBusMessage::createTargetedSignal(it->second.owner, path, interfaceName, member);
    s.setArguments(args);
    bus->send(s);
  }

  bool Alive(const QString& path) const override { return objects.count(path) != 0; }

  std::function<void(std::function<void()>)> Poster() override {
    return [gate = gate](std::function<void()> f) {
      // Held while posting, so that Stop cannot close the gate, and the Impl cannot go, between
      // the check and the post.
      QMutexLocker l(&gate->lock);
      if (!gate->target) return;
      QMetaObject::invokeMethod(gate->target, [gate, f = std::move(f)] {
        // Checked again because Stop may have run since the post. The lock is not held here, since
        // f may itself post and the mutex is not recursive.
        if (gate->target) f();
      }, Qt::QueuedConnection);
    };
  }

  void DeliverLive(const QString& path) override {
    auto it = objects.find(path);
    if (it != objects.end()) DeliverLiveEvents(it->second.object.get());
  }

  // ---- start and stop, on the module's thread ----
  bool Start(const QString& address) {
    // The address in the name keeps the connections of several modules in one process apart.
    connectionName = QStringLiteral("k7tool-automation-%1").arg(quintptr(this));
    // A server started by systemd (or as root) is the system service and serves the system bus.
    const bool system = ::geteuid() == 0 || qEnvironmentVariableIsSet("INVOCATION_ID");
    // A given address wins over both standard buses.
    QDBusConnection c = !address.isEmpty() ? QDBusConnection::connectToBus(address, connectionName)
                        : system ? QDBusConnection::connectToBus(QDBusConnection::SystemBus, connectionName)
                                 : QDBusConnection::connectToBus(QDBusConnection::SessionBus, connectionName);
    if (!c.isConnected()) {
      qCWarning(lcAuto) << "no D-Bus connection:" << c.lastError().message();
      QDBusConnection::disconnectFromBus(connectionName);
      return false;
    }
    bus = std::make_unique<QDBusConnection>(c);
    watcher = new QDBusServiceWatcher(QString(), *bus, QDBusServiceWatcher::WatchForUnregistration, this);
    QObject::connect(watcher, &QDBusServiceWatcher::serviceUnregistered, this, [this](const QString& s) { FreeOwner(s); });
    // SubPath lets this one object receive the calls for the paths below the root as well. It is
    // registered before the name, so whoever sees the name finds the object.
    if (!bus->registerVirtualObject(QLatin1String(kRootPath), this, QDBusConnection::SubPath) ||
        !bus->registerService(QLatin1String(kServiceName))) {
      qCWarning(lcAuto) << "cannot own" << kServiceName << ":" << bus->lastError().message();
      // Undoes whatever was set up so far, so a later Start begins afresh.
      Stop();
      return false;
    }
    {
      QMutexLocker l(&gate->lock);
      gate->target = this;
    }
    registered = true;
    return true;
  }

  void Stop() {
    {
      // The gate closes first and the lock is let go before the wait below: workers need it to
      // post their result, and holding it would block both sides.
      QMutexLocker l(&gate->lock);
      gate->target = nullptr;
    }
    // Work under way gives up; its replies are not sent any more.
    cancel->store(true);
    // Holds up the module's thread until the running work notices the flag and returns.
    pool.waitForDone();
    // A fresh flag, or work after the next Start would be cancelled from the beginning.
    cancel = std::make_shared<std::atomic<bool>>(false);
    // The posted functions that would count these down may have been dropped at the gate.
    laterPerUid.clear();
    if (bus) {
      bus->unregisterService(QLatin1String(kServiceName));
      bus->unregisterObject(QLatin1String(kRootPath), QDBusConnection::UnregisterTree);
    }
    QStringList paths;
    for (const auto& [p, e] : objects) paths << p;
    // Must happen while bus and watcher still exist, since Free uses both.
    for (const QString& p : paths) Free(p);
    delete watcher;
    watcher = nullptr;
    if (bus) {
      bus.reset();
      QDBusConnection::disconnectFromBus(connectionName);
    }
    registered = false;
  }
};

CK7ToolModule::CK7ToolModule() : m_impl(std::make_unique<Impl>()) {
  m_impl->pool.setMaxThreadCount(kWorkers);
  m_impl->thread.setObjectName(QStringLiteral("K7Automation"));
  m_impl->moveToThread(&m_impl->thread);
  m_impl->thread.start();
}

CK7ToolModule::~CK7ToolModule() {
  Impl* impl = m_impl.get();
  // The last call on the module's thread: it gives the name up, leaves the thread (so that
  // the object can go here) and ends the thread's loop, which is then joined.
  QMetaObject::invokeMethod(impl, [impl] {
    impl->Stop();
    impl->moveToThread(nullptr);
    impl->thread.quit();
  }, Qt::QueuedConnection);
  // Functions queued earlier run before this returns, which is why they may hold a plain pointer
  // to the Impl. The destructor must not run on the module's own thread, which cannot wait for
  // itself.
  impl->thread.wait();
}

void CK7ToolModule::RegisterAutomationServer(const QString& busAddress, std::function<void(bool owned)> done) {
  Impl* impl = m_impl.get();
  // Returns at once; `done` is called on the module's thread. If the name is already owned, it
  // reports true and the new address is not used.
  QMetaObject::invokeMethod(impl, [impl, busAddress, done = std::move(done)] {
    const bool owned = impl->registered.load() || impl->Start(busAddress);
    if (done) done(owned);
  }, Qt::QueuedConnection);
}

void CK7ToolModule::RevokeAutomationServer(std::function<void()> done) {
  Impl* impl = m_impl.get();
  QMetaObject::invokeMethod(impl, [impl, done = std::move(done)] {
    // `done` is called even if there was nothing to revoke.
    if (impl->registered.load()) impl->Stop();
    if (done) done();
  }, Qt::QueuedConnection);
}

bool CK7ToolModule::IsRegistered() const { return m_impl->registered.load(); }
int CK7ToolModule::ObjectCount() const { return m_impl->count.load(); }

// The first matching argument wins over the environment, even with nothing after the "=". An empty
// result lets Start choose between system and session bus.
QString AutomationBusAddress() {
  if (QCoreApplication::instance()) {
    const QString opt = QStringLiteral("--dbus-address=");
    for (const QString& a : QCoreApplication::arguments())
      if (a.startsWith(opt)) return a.mid(opt.size());
  }
  return qEnvironmentVariable("K7TOOL_DBUS_ADDRESS");
}

namespace {
std::mutex g_moduleLock;
// Made at the first server start and kept to the end of the process; its thread must not be
// torn down by static destruction.
CK7ToolModule* g_module = nullptr;
}  // namespace

void InstallK7Automation() {
  // The hooks must be set before this runs, since empty ones are left alone. Each wrapper keeps a
  // copy of the hook it replaces.
  CK7AppServices& s = K7AppServices();
  if (s.startServer) {
    s.startServer = [start = s.startServer](quint16 port) {
      // Automation starts only after the server itself has.
      if (!start(port)) return false;
      std::lock_guard l(g_moduleLock);
      if (!g_module) g_module = new CK7ToolModule;
      // The server runs without automation when no bus is reachable.
      g_module->RegisterAutomationServer(AutomationBusAddress());
      return true;
    };
  }
  if (s.stopServer) {
    s.stopServer = [stop = s.stopServer] {
      {
        std::lock_guard l(g_moduleLock);
        // Only queues the work: stop() below does not wait until the name is given up. The module
        // stays for the next start.
        if (g_module) g_module->RevokeAutomationServer();
      }
      stop();
    };
  }
}
