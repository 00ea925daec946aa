// Live-log latency over D-Bus: 8 channels of this PC's server, 50 samples per second each, to
// one client of a private dbus-daemon that subscribed to all 8 through K7LiveLog objects.
// Measured from the sample's arrival at its log worker (where the server's record enters the
// logging) to the newValue signal's arrival at the client. Goal: 99th percentile under 100 ms.
#include "logging/K7Automation.h"
#include "logging/Pro2LogServices.h"
#include "server/K7ToolClient.h"
#include "server/Pro2LogSeam.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusReply>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QThread>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
// Together these give 8 x 50 = 400 signals a second, so the 10-second run expects 4000.
constexpr int kPorts = 8;
constexpr int kRateHz = 50;
// The two messages that carry these pack them differently: the 'l' message as 3 | 1 << 5 = 35, the
// 'm' message as 3 << 3 | 2 = 26 in one byte and 1 | 0xF8 = 249 in another.
constexpr uint8_t kPart = 3, kGroup = 1;

QString g_address;
// Kept outside the benchmark function so that main can print them once the library has finished
// its own report.
double g_p50 = 0, g_p99 = 0, g_max = 0;
size_t g_lost = 0, g_received = 0;

// One object takes the signals of all eight logs and tells them apart by the object path in the
// message. It lives in its own thread, while the benchmark thread reads the map, so both sides
// take the lock.
class CReceiver : public QObject {
  Q_OBJECT
 public:
  std::mutex lock;
  std::map<QString, std::vector<Clock::time_point>> arrivals;  // per live-log path
 public Q_SLOTS:
  // The time is taken before the lock, so a wait for the mutex is not counted as latency.
  void OnValue(const QDBusMessage& m) {
    const auto now = Clock::now();
    std::lock_guard l(lock);
    arrivals[m.path()].push_back(now);
  }
};

// Puts the kind in byte 0 and the body from byte 1 on; the rest stays zero. The body must be
// shorter than size: the 4-byte 'l' body in 13 bytes leaves bytes 5 to 12 zero.
QByteArray Message(char kind, const std::vector<uint8_t>& body, int size) {
  QByteArray m(size, 0);
  m[0] = kind;
  for (size_t i = 0; i < body.size(); ++i) m[qsizetype(1 + i)] = char(body[i]);
  return m;
}

void BM_LiveLatency(benchmark::State& state) {
  const int seconds = int(state.range(0));
  for (auto _ : state) {
    CK7ToolModule module;
    // Registration is a queued call into the module's thread: wait for its answer.
    std::promise<bool> registered;
    module.RegisterAutomationServer(g_address, [&registered](bool ok) { registered.set_value(ok); });
    std::future<bool> ok = registered.get_future();
    // The wait comes first, so get() is only reached with an answer present and cannot block.
    if (ok.wait_for(std::chrono::seconds(60)) != std::future_status::ready || !ok.get()) {
      state.SkipWithError("automation server did not register");
      return;
    }
    // The benchmark thread sleeps between ticks and runs no event loop, so the slot needs a thread
    // that has one.
    QThread receiverThread;
    receiverThread.start();
    CReceiver receiver;
    receiver.moveToThread(&receiverThread);
    QDBusConnection client = QDBusConnection::connectToBus(g_address, QStringLiteral("bench-client"));
    std::vector<QString> paths;
    const QString svc = QLatin1String(CK7ToolModule::kServiceName);
    for (int p = 0; p < kPorts; ++p) {
      QDBusMessage create = QDBusMessage::createMethodCall(svc, QLatin1String(CK7ToolModule::kRootPath),
                                                           QStringLiteral("org.k7tool.K7Tool.Module"), QStringLiteral("CreateObject"));
      create << QStringLiteral("K7LiveLog");
      QDBusReply<QDBusObjectPath> path = client.call(create);
      paths.push_back(path.value().path());
      // Subscribed before Start is called, so that no value sent right after the start is missed.
      // The path is also the key under which the arrivals are looked up later.
      const bool connected = client.connect(svc, paths.back(), QStringLiteral("org.k7tool.K7Tool._IK7LiveLogEvents"), QStringLiteral("newValue"),
                     &receiver, SLOT(OnValue(QDBusMessage)));
      if (!connected) std::fprintf(stderr, "connect: %s\n", qPrintable(client.lastError().message()));
      QDBusMessage start = QDBusMessage::createMethodCall(svc, paths.back(), QStringLiteral("org.k7tool.K7Tool.IK7LiveLog"),
                                                          QStringLiteral("Start"));
      // The explicit qint16 makes the arguments 16-bit on the bus; a plain int would go out as a
      // 32-bit type and change the call's signature. Channels count from 1.
      start << QStringLiteral("127.0.0.1") << QVariant::fromValue(qint16(5551)) << QVariant::fromValue(qint16(p + 1));
      const QDBusMessage started = client.call(start);
      if (started.type() == QDBusMessage::ErrorMessage) std::fprintf(stderr, "Start: %s\n", qPrintable(started.errorName()));
    }
    auto workers = GetGlobalClient()->LogWorkers();
    // Hands a message straight to the log workers, so neither a serial line nor a controller takes
    // part in the measured time.
    auto route = [&](int com, QByteArray m) { return workers->RouteMessage(uint16_t(com), 0, kThisPcAddress, m); };
    for (int p = 0; p < kPorts; ++p)  // the part in use, as the synchronisation reports it
      route(p + 1, Message('t', {kGroup, kPart, 12}, 267));
    for (int p = 0; p < kPorts; ++p)  // a seam starts on every channel
      if (!route(p + 1, Message('l', {uint8_t(kPart | kGroup << 5), 2, 2, 0}, 13))) std::fprintf(stderr, "no worker for COM%d\n", p + 1);

    // sent[p][i] is the send time of sample i on channel p + 1, matched later by index with the
    // arrivals.
    std::vector<std::vector<Clock::time_point>> sent(kPorts);
    const auto period = std::chrono::microseconds(1000000 / kRateHz);
    // Each tick is due at a fixed 20 ms after the one before, not 20 ms after its work ended, so
    // the time spent routing does not lower the rate.
    auto next = Clock::now();
    for (int tick = 0; tick < seconds * kRateHz; ++tick) {
      std::this_thread::sleep_until(next);
      for (int p = 0; p < kPorts; ++p) {
        // Stamped just before the hand-over, so the time spent inside RouteMessage counts as
        // latency.
        sent[size_t(p)].push_back(Clock::now());
        // The first body byte is the tick modulo 256: tick 256 sends 0 again.
        route(p + 1, Message('m', {uint8_t(tick), 100, 50, 30, uint8_t(kPart << 3 | 2), 80, 100, uint8_t(kGroup | 0xF8)}, 17));
      }
      next += period;
    }
    // Let the last signals arrive (a lost one shows as missing, not as a late one).
    const size_t want = size_t(seconds * kRateHz * kPorts);
    // Waits at most 500 x 10 ms = 5 s. The lock is held only while counting, so the receiver can
    // add arrivals during the sleep.
    for (int i = 0; i < 500; ++i) {
      size_t have = 0;
      {
        std::lock_guard l(receiver.lock);
        for (auto& [k, v] : receiver.arrivals) have += v.size();
      }
      if (have >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::vector<double> ms;
    {
      std::lock_guard l(receiver.lock);
      for (int p = 0; p < kPorts; ++p) {
        // For a path without arrivals the map creates an empty list, so all samples of that
        // channel count as lost.
        const auto& a = receiver.arrivals[paths[size_t(p)]];
        const auto& s = sent[size_t(p)];
        // Pairs the i-th arrival with the i-th send, which relies on a channel's values arriving
        // in order with no gap before them.
        for (size_t i = 0; i < std::min(a.size(), s.size()); ++i)
          ms.push_back(std::chrono::duration<double, std::milli>(a[i] - s[i]).count());
        // With 500 sent and 498 arrived, this adds 2.
        g_lost += s.size() - std::min(a.size(), s.size());
      }
    }
    std::sort(ms.begin(), ms.end());
    g_received = ms.size();
    if (!ms.empty()) {
      // The list is sorted, so a percentile is an index: of 4000 values the median is ms[2000] and
      // the 99th percentile ms[3960].
      g_p50 = ms[ms.size() / 2];
      g_p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
      g_max = ms.back();
    }
    state.counters["p50_ms"] = g_p50;
    state.counters["p99_ms"] = g_p99;
    state.counters["max_ms"] = g_max;
    state.counters["lost"] = double(g_lost);
    QDBusConnection::disconnectFromBus(QStringLiteral("bench-client"));
    // Revoking answers through a callback too, so the module is kept alive until the answer comes
    // or 60 s have passed.
    std::promise<void> revoked;
    module.RevokeAutomationServer([&revoked] { revoked.set_value(); });
    revoked.get_future().wait_for(std::chrono::seconds(60));
    // The thread has to be finished before receiver and receiverThread are destroyed at the end of
    // this scope.
    receiverThread.quit();
    receiverThread.wait();
  }
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  QTemporaryDir dir;
  // Set before the services and the client are created, so that they start with the temporary
  // folder, which is deleted with dir.
  qputenv("K7TOOL_DATA", dir.path().toLocal8Bit());
  qputenv("K7TOOL_RUNTIME", dir.path().toLocal8Bit());
  const QString daemon = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
  if (daemon.isEmpty()) {
    std::fprintf(stderr, "dbus-daemon not installed\n");
    return 1;
  }
  QProcess bus;
  // Without forking, the daemon stays this process's child and terminate() reaches it. It prints
  // its address to standard output, which is read below.
  bus.start(daemon, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                     QStringLiteral("--address=unix:path=") + dir.filePath(QStringLiteral("bus"))});
  // The address line must have arrived before readLine, or the address would be empty.
  if (!bus.waitForStarted(10000) || !bus.waitForReadyRead(10000)) return 1;
  g_address = QString::fromUtf8(bus.readLine()).trimmed();
  InstallPro2LogServices();
  CreateGlobalClient();

  benchmark::Initialize(&argc, argv);
  // Real time is reported because the thread mostly sleeps and its CPU time would say little.
  benchmark::RegisterBenchmark("LiveLog/8Ports50Hz/seconds", BM_LiveLatency)->Arg(10)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("\nnewValue latency, 8 ports x %d values/s: p50 %.2f ms, p99 %.2f ms (goal < 100), max %.2f ms; %zu received, %zu lost\n",
              kRateHz, g_p50, g_p99, g_max, g_received, g_lost);
  // The client goes before the bus is stopped.
  DestroyGlobalClient();
  bus.terminate();
  bus.waitForFinished(10000);
  return 0;
}

#include "AutomationLatencyBench.moc"
