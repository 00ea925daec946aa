/*
 * Runs the server's automatic backups on a thread of their own and answers the requests that read
 * or change their settings. The thread repeats scheduler passes; a due pass walks the selected
 * servers, expands a file name for each and hands address and file to BackupCommand. Requests and
 * thread meet in the shared AutoBackupState: a change is written to the settings first, then the
 * reload flag is raised and the thread woken, and the next pass reads the values back. The
 * server's start and stop functions are wrapped so that the thread starts once the server is up
 * and is stopped before the server goes down.
 */
#include "online/AutoBackupThread.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7AppServices.h"
#include "core/K7Strings.h"
#include "platform/K7Paths.h"
#include "server/BackupCommand.h"
#include "server/K7ToolNet.h"

#include <QDir>
#include <QFileInfo>
#include <QLoggingCategory>

#include <memory>

Q_LOGGING_CATEGORY(lcAutoBackup, "online.autobackup")

namespace {

const QString kSection = QString::fromLatin1(kAutoBackupSection);

QByteArray U32(uint32_t v) {
  QByteArray out(4, 0);
  PutU32(reinterpret_cast<uint8_t*>(out.data()), v);
  return out;
}

// Guards g_thread, which the server's start fills, its stop empties and a stored change reads.
std::mutex g_threadLock;
std::unique_ptr<CAutoBackupThread> g_thread;

// Does nothing while no thread object exists. The lock is held across Wake() so that the stop hook
// cannot take the object away in the middle of the call.
void WakeThread() {
  std::lock_guard l(g_threadLock);
  if (g_thread) g_thread->Wake();
}

// Numbers a change may store, with their ranges.
struct NumberKey {
  const char* key;
  int min, max;
};
// Both bounds are allowed values and each key is judged by itself: a frequency of 99 passes, 100
// is refused.
constexpr NumberKey kNumberKeys[] = {
    {"AutoBackupEnabled", 0, 1}, {"AutoBackupDateD", 1, 31},   {"AutoBackupDateM", 1, 12},
    {"AutoBackupDateY", 1601, 9999}, {"AutoBackupTimeH", 0, 23}, {"AutoBackupTimeM", 0, 59},
    {"AutoBackupFrequenz", 1, 99}, {"AutoBackupPeriod", 0, 3},
};

// Turns control characters into spaces, since a line break inside a value would split its
// "key=value" line; what exceeds 4096 characters is cut off.
QString CleanText(QString s) {
  for (QChar& c : s)
    if (c.unicode() < 0x20 || c.unicode() == 0x7F) c = u' ';
  return s.left(kMaxAutoBackupText);
}

}  // namespace

// ---- Scheduler -----------------------------------------------------------------------------------

CAutoBackupScheduler::CAutoBackupScheduler(AutoBackupState& state, Clock clock, AutoBackupRun run, QTimeZone zone)
    : m_state(state), m_clock(std::move(clock)), m_run(std::move(run)), m_zone(std::move(zone)) {}

// Works on copies taken under the lock and releases it before the backup, which may take long. The
// reload flag is cleared before the settings are read, so a change stored during the reading
// raises it again and is taken at the next pass.
CAutoBackupScheduler::Step CAutoBackupScheduler::RunOnce(const std::function<bool()>& stop) {
  // A stored change is taken whether or not the backup was on: the change may switch it on.
  if (m_state.reloadRequest.exchange(false)) {
    AutoBackupSettings s = LoadAutoBackupSettings();
    std::lock_guard l(m_state.lock);
    m_state.settings = std::move(s);
  }
  AutoBackupSettings settings;
  QDateTime lastRun;
  {
    std::lock_guard l(m_state.lock);
    settings = m_state.settings;
    // An invalid time makes IsAutoBackupDue measure from the start time.
    lastRun = m_state.lastRunValid ? m_state.lastRunUtc : QDateTime();
  }
  if (!settings.enabled) return Step::kDisabled;
  if (!IsAutoBackupDue(settings, lastRun, m_clock(), m_zone)) return Step::kWaiting;
  // An empty `stop` is replaced by one that answers false, so the run can call it without a test.
  m_run(settings, stop ? stop : [] { return false; });
  if (stop && stop()) return Step::kRan;  // broken off by the server's stop: no run to record
  // The next interval counts from the end of this run.
  const QDateTime done = m_clock().toUTC();
  SaveAutoBackupLastRun(done);
  {
    std::lock_guard l(m_state.lock);
    m_state.lastRunUtc = done;
    m_state.settings.lastRun = AutoBackupClock::Of(done);
  }
  // A change stored during the run measures from the start time again.
  if (!m_state.reloadRequest) m_state.lastRunValid = true;
  return Step::kRan;
}

void RunAutoBackup(const AutoBackupSettings& settings, const QString& serverFolder,
                   const std::function<QDateTime()>& nowUtc,
                   const std::function<void(const QString& address, const QString& file)>& backup) {
  // Checked at every run, because the path comes from the settings and not straight from a request
  // that has passed this check.
  if (!IsAllowedBackupFolder(settings.path, serverFolder)) {
    qCWarning(lcAutoBackup) << "backup folder refused, outside the server's folder:" << settings.path;
    return;
  }
  for (const AutoBackupServer& server : ParseSelectedServers(settings.ips)) {
    // The list shows this PC's server as "localhost"; the backup speaks dotted addresses.
    const QString address = server.address.compare(QLatin1String("localhost"), Qt::CaseInsensitive) == 0
                                ? QStringLiteral("127.0.0.1")
                                : server.address;
    // The time is asked for anew for each server: with "%H24:%MIN" in the template, a server
    // reached at 02:07 gets that time although the run began at 02:00.
    const auto file = BackupFilePath(settings.path, settings.fileSpec, server.name, address, server.port, nowUtc());
    if (!file) {
      qCWarning(lcAutoBackup) << "backup of" << address << "refused: its file name leaves the backup folder";
      // Only this server is left out; the ones after it still have their turn.
      continue;
    }
    QDir().mkpath(QFileInfo(*file).absolutePath());  // a failure shows as a failed write
    backup(address + u':' + server.port, *file);
  }
}

// ---- Thread --------------------------------------------------------------------------------------

CAutoBackupThread::CAutoBackupThread(AutoBackupState& state) : m_state(state) {}

// The thread's function uses `this`, so the thread is told to end before the members go.
CAutoBackupThread::~CAutoBackupThread() { Stop(); }

bool CAutoBackupThread::Start() {
  {
    AutoBackupSettings s = LoadAutoBackupSettings();
    std::lock_guard l(m_state.lock);
    m_state.settings = std::move(s);
    m_state.lastRunUtc = QDateTime();
  }
  // Every start measures from the start time; the last-run keys are a record for the user.
  m_state.lastRunValid = false;
  m_state.reloadRequest = false;
  // The holder is filled before the thread first looks at its stop flag.
  CThreadRef t = StartThread(
      [this](CWorkerThread& self) -> unsigned {
        // Sets the event the loop below waits on, so a call ends the wait before the 5000 ms are
        // over.
        self.SetWakeUp([this] { m_wake.Set(); });
        const QString folder = k7::DataFolder();
        auto stop = [&self] { return self.StopRequested(); };
        CAutoBackupScheduler scheduler(
            m_state, [] { return QDateTime::currentDateTimeUtc(); },
            [&](const AutoBackupSettings& s, const std::function<bool()>& stopped) {
              RunAutoBackup(s, folder, [] { return QDateTime::currentDateTimeUtc(); },
                            [&](const QString& address, const QString& file) {
                              // RunAutoBackup is not given the stop test, so the servers left in
                              // its list are passed over here.
                              if (stopped()) return;
                              qCInfo(lcAutoBackup) << "backup of" << address << "to" << file << "begins";
                              QString text;
                              const uint32_t rc = BackupCommand(address, file, &text, stopped);
                              // The server's log is where a technician learns why a backup
                              // failed: the message itself, on one line, not its string id.
                              if (rc != 0)
                                qCWarning(lcAutoBackup) << "backup of" << address << "failed:"
                                                        << (text.isEmpty() ? LoadK7String(rc) : text).simplified();
                              else qCInfo(lcAutoBackup) << "backup of" << address << "written to" << file;
                            });
            });
        // After a run the loop goes round without waiting. A run broken off by a stop also answers
        // kRan, and the loop condition then ends the thread. A pass that throws is logged and
        // followed by the usual wait, so one failure does not end the thread.
        while (!self.StopRequested()) {
          try {
            if (scheduler.RunOnce(stop) == CAutoBackupScheduler::Step::kRan) continue;
          } catch (const std::exception& e) {
            qCWarning(lcAutoBackup) << "automatic backup pass failed:" << e.what();
          }
          m_wake.WaitFor(std::chrono::milliseconds(kPollMs));
        }
        return 1;
      },
      QStringLiteral("AutoBackup"));
  if (!t) return false;
  m_thread.Set(std::move(t));
  return true;
}

// Called twice when the server stops, by the stop hook and then by the destructor, so it must bear
// a thread that has already ended.
void CAutoBackupThread::Stop() { WaitThreadEnd(m_thread, kStopThreadTimeoutMs); }

// ---- Settings requests ---------------------------------------------------------------------------

QByteArray HandleAutoBackupRequest(uint16_t packetId, const QByteArray& payload, bool allowed) {
  if (packetId == PACKET_ID_AUTOBACKUP_GET) {
    AutoBackupValues v = ReadAutoBackupValues();
    v[QStringLiteral("ServerFolder")] = k7::DataFolder();
    return EncodeAutoBackupValues(v);
  }
  // An unknown packet gets an empty answer, which differs from each of the four-byte result codes.
  if (packetId != PACKET_ID_AUTOBACKUP_SET) return {};
  if (!allowed) return U32(kAutoBackupRefused);
  const AutoBackupValues in = DecodeAutoBackupValues(payload);
  AutoBackupValues out;
  // Walks the writable keys and not the received ones: an unknown key is dropped without an error,
  // and a key that was not sent keeps its stored value.
  for (const QString& key : WritableAutoBackupKeys()) {
    const auto it = in.find(key);
    if (it != in.end()) out[key] = CleanText(it->second);
  }
  // Numbers are stored in plain form, so " 05 " becomes "5", while "5x" refuses the whole request.
  // All checks come before the first write, so a refused request changes nothing.
  for (const NumberKey& n : kNumberKeys) {
    const auto it = out.find(QString::fromLatin1(n.key));
    if (it == out.end()) continue;
    bool ok = false;
    const int v = it->second.trimmed().toInt(&ok);
    if (!ok || v < n.min || v > n.max) return U32(kAutoBackupInvalid);
    it->second = QString::number(unsigned(v));
  }
  const auto path = out.find(QStringLiteral("AutoBackupPath"));
  if (path != out.end() && !IsAllowedBackupFolder(path->second, k7::DataFolder())) {
    qCWarning(lcAutoBackup) << "refused backup folder outside the server's folder:" << path->second;
    return U32(kAutoBackupInvalid);
  }
  CK7ToolApp* app = K7App();
  for (const auto& [key, value] : out) app->WriteProfileString(kSection, key, value);
  AutoBackupState& state = GlobalAutoBackupState();
  // The flags follow the writes: a scheduler that sees the reload request must find the new values
  // already stored. The wake-up comes last and spares the wait for the next poll.
  state.lastRunValid = false;
  state.reloadRequest = true;
  WakeThread();
  return U32(kAutoBackupStored);
}

// ---- Server hooks --------------------------------------------------------------------------------

void InstallAutoBackup() {
  CK7AppServices& s = K7AppServices();
  if (s.startServer) {
    // The earlier function is captured by value, as the new one takes its place and still has to
    // call it.
    s.startServer = [start = s.startServer](quint16 port) {
      if (!start(port)) return false;
      if (CNetSwitch* sw = GetNetSwitch()) sw->SetAutoBackupRequests(HandleAutoBackupRequest);
      std::lock_guard l(g_threadLock);
      g_thread = std::make_unique<CAutoBackupThread>(GlobalAutoBackupState());
      // A backup thread that fails to start is only logged; the server itself counts as started.
      if (!g_thread->Start()) qCWarning(lcAutoBackup) << "the automatic backup thread did not start";
      return true;
    };
  }
  if (s.stopServer) {
    s.stopServer = [stop = s.stopServer] {
      // First: a backup in progress still needs the client and the switch.
      std::unique_ptr<CAutoBackupThread> t;
      {
        // The lock covers only the move. Waiting for the thread under it would hold up a settings
        // request in WakeThread, which now finds no thread and returns.
        std::lock_guard l(g_threadLock);
        t = std::move(g_thread);
      }
      if (t) t->Stop();
      stop();
    };
  }
}
