/*
 * Undoes an installation by walking through its log several times, each time acting on other tags.
 * ReplayInstallLog fixes the order: what runs is stopped first, then files, values and folders go,
 * and a process that cannot be ended stops the replay between the two. Other reported failures
 * pass through Warn into m_warnings and the work goes on. Log paths are mapped through m_root, so
 * the same passes serve the running system and a staged tree, where service stops and log commands
 * are left out.
 */
#include "setup/CK7RemoveEngine.h"

#include "platform/ProcessFinder.h"
#include "server/IpcPacket.h"
#include "setup/CK7SetupEngine.h"
#include "setup/K7SetupTexts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>
#include <QStandardPaths>

#include <cerrno>
#include <cstring>
#include <set>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcRemove, "setup.remove")

namespace k7setup {

namespace {

// How long a K7Tool process gets to end after SIGTERM before it is killed.
constexpr int kProcessEndGraceMs = 25000;

QString Tr(const char* text, const QString& arg = QString()) {
  const QString t = QString::fromUtf8(text);
  return arg.isNull() ? t : t.arg(arg);
}

}  // namespace

QString FindSystemProgram(const QString& name) {
  QString p = QStandardPaths::findExecutable(name);
  if (p.isEmpty())
    p = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"),
                                              QStringLiteral("/usr/bin"), QStringLiteral("/bin")});
  return p;
}

int RunToolAndWait(const QString& program, const QStringList& arguments, QString* stderrText) {
  QProcess p;
  p.setProcessChannelMode(QProcess::SeparateChannels);
  // With the null device as input, a program that asks something gets end of file instead of
  // waiting for good.
  p.setStandardInputFile(QProcess::nullDevice());
  p.start(program, arguments, QIODevice::ReadOnly);
  if (!p.waitForStarted(-1)) {
    if (stderrText) *stderrText = p.errorString();
    return -1;
  }
  p.waitForFinished(-1);
  if (stderrText) *stderrText = QString::fromLocal8Bit(p.readAllStandardError()).trimmed();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

CK7RemoveEngine::CK7RemoveEngine(CStagingRoot root, QString installedProgram)
    : m_root(std::move(root)), m_program(std::move(installedProgram)) {}

void CK7RemoveEngine::Warn(const QString& text) {
  qCWarning(lcRemove).noquote() << text;
  m_warnings << text;
}

QString CK7RemoveEngine::ServerSocketPath() {
  QString dir = QString::fromLocal8Bit(qgetenv("K7TOOL_RUNTIME"));
  if (dir.isEmpty() && QFileInfo(QStringLiteral("/run/k7tool")).isDir()) dir = QStringLiteral("/run/k7tool");
  if (dir.isEmpty()) {
    const QString xdg = QString::fromLocal8Bit(qgetenv("XDG_RUNTIME_DIR"));
    if (!xdg.isEmpty()) dir = xdg + QStringLiteral("/k7tool");
  }
  // Empty when no candidate applies, which SendServerTerminate refuses.
  // XDG_RUNTIME_DIR=/run/user/1000 alone gives /run/user/1000/k7tool/K7TOOL_SERVER_PIPE.
  return dir.isEmpty() ? QString() : dir + QStringLiteral("/K7TOOL_SERVER_PIPE");
}

bool CK7RemoveEngine::SendServerTerminate(const QString& socketPath) {
  const QByteArray path = QFile::encodeName(socketPath);
  sockaddr_un addr{};
  // A path as long as sun_path is refused too, which keeps room for the terminating zero that
  // addr{} has already set.
  if (path.isEmpty() || size_t(path.size()) >= sizeof addr.sun_path) return false;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.constData(), size_t(path.size()));
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    IpcPacketHeader h;
    h.packetId = PACKET_ID_TERMINATE;
    const QByteArray bytes = h.Encode();
    // MSG_NOSIGNAL turns a connection closed by the server into an error instead of a SIGPIPE; a
    // partial write counts as failure.
    ok = ::send(fd, bytes.constData(), size_t(bytes.size()), MSG_NOSIGNAL) == bytes.size();
  }
  ::close(fd);
  return ok;
}

int CK7RemoveEngine::StopRunningTool() {
  if (m_program.isEmpty()) return 1;
  // Symbolic links are resolved for the comparison with the running executables; a file that is
  // gone has no canonical path and keeps the given one.
  const QString exe = QFileInfo(m_program).canonicalFilePath().isEmpty() ? m_program
                                                                           : QFileInfo(m_program).canonicalFilePath();
  std::vector<pid_t> found;
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& e : entries) {
    // Entries such as "self" fail the conversion to a number; this process is left out so that it
    // cannot end itself.
    bool ok = false;
    const int pid = e.toInt(&ok);
    if (ok && pid > 0 && pid != ::getpid() && k7::ProcessFinder::ExecutablePath(pid) == exe) found.push_back(pid);
  }
  if (found.empty()) return 1;
  for (pid_t pid : found) {
    const uid_t uid = k7::ProcessFinder::RealUid(pid);
    if (uid == uid_t(-1)) continue;  // gone meanwhile
    if (!k7::EndProcess(pid, exe, uid, kProcessEndGraceMs)) {
      Warn(QStringLiteral("%1 (process %2)").arg(Tr(texts::kCloseFirst)).arg(pid));
      return 0;
    }
  }
  return 2;
}

bool CK7RemoveEngine::Systemctl(const QStringList& arguments) {
  const QString systemctl = FindSystemProgram(QStringLiteral("systemctl"));
  QStringList args = arguments;
  if (m_root.IsStaged()) args.prepend(QStringLiteral("--root=") + m_root.Root());
  QString err;
  const int rc = systemctl.isEmpty() ? -1 : RunToolAndWait(systemctl, args, &err);
  if (rc != 0) Warn(QStringLiteral("systemctl %1: %2").arg(args.join(u' '), err.isEmpty() ? QString::number(rc) : err));
  return rc == 0;
}

void CK7RemoveEngine::DeleteService(const QString& unit, const StatusFn& status) {
  // The name is appended to the unit folder for unlink, so one with a slash could lead to another
  // folder.
  if (unit.isEmpty() || unit.contains(u'/')) return;
  // A staged tree has no running service manager: only the unit's enablement is undone.
  if (!m_root.IsStaged()) {
    if (status) status(Tr(texts::kStoppingService));
    Systemctl({QStringLiteral("stop"), unit});
  }
  if (status) status(Tr(texts::kDeletingService));
  // Disabled while the unit file still exists, since systemctl works from that file; the reload
  // comes after the deletion so that the manager forgets the unit.
  Systemctl({QStringLiteral("disable"), unit});
  const QString file = QStringLiteral("%1/%2").arg(QString::fromLatin1(kUnitFolder), unit);
  if (::unlink(m_root.HostBytes(file).constData()) != 0 && errno != ENOENT) Warn(QStringLiteral("%1: %2").arg(m_root.Host(file), QString::fromLocal8Bit(::strerror(errno))));
  if (!m_root.IsStaged()) Systemctl({QStringLiteral("daemon-reload")});
}

void CK7RemoveEngine::Pass1(const std::vector<LogEntry>& log, bool removeAll, const StatusFn& status) {
  for (const LogEntry& e : log) {
    if (e.tag == LogTag::kDelService) {
      DeleteService(e.argument, status);
    } else if (e.tag == LogTag::kRunProgram && removeAll) {
      const QStringList cmd = SplitCommandLine(e.argument);
      if (cmd.isEmpty()) continue;
      // A staged tree's commands belong to the system it will be put on, not to this one.
      if (m_root.IsStaged()) continue;
      QString err;
      const int rc = RunToolAndWait(cmd.first(), cmd.mid(1), &err);
      if (rc != 0) Warn(QStringLiteral("%1: %2").arg(e.argument, err.isEmpty() ? QString::number(rc) : err));
    }
  }
}

void CK7RemoveEngine::Pass2(const std::vector<LogEntry>& log, const StatusFn& status) {
  for (const LogEntry& e : log) {
    if (e.tag == LogTag::kDelFile || e.tag == LogTag::kDelLnk) {
      const QByteArray host = m_root.HostBytes(e.argument);
      struct stat st {};
      // lstat looks at a link itself, so a dangling one is still found and the target stays
      // untouched. Missing paths are skipped without a warning.
      if (::lstat(host.constData(), &st) != 0) continue;
      if (status) status(Tr(texts::kRemovingLink, e.argument));
      if (S_ISDIR(st.st_mode) || ::unlink(host.constData()) != 0)
        Warn(QStringLiteral("%1: not deleted").arg(m_root.Host(e.argument)));
    } else if (e.tag == LogTag::kDelRegVal) {
      QString manifest, key;
      if (!SplitRegValue(e.argument, &manifest, &key)) continue;
      ManifestValues values;
      if (!ReadManifest(m_root.Host(manifest), &values)) continue;
      if (status) status(Tr(texts::kRemovingValue, e.argument));
      ManifestValues kept;
      for (const auto& v : values)
        if (v.first != key) kept << v;
      QString err;
      // The manifest is rewritten only when the key was found: 5 values with one match leave 4 to
      // write, while 5 kept of 5 leave the file alone.
      if (kept.size() != values.size() && !WriteManifest(m_root.Host(manifest), kept, &err)) Warn(err);
    }
  }
}

void CK7RemoveEngine::Pass3(const std::vector<LogEntry>& log, bool removeAll, const StatusFn& status) {
  std::set<size_t> done;
  // Repeats until a round makes no progress. Without removeAll, and with /a logged before its only
  // content /a/b, round one fails on /a and removes /a/b, round two removes /a, and round three
  // finds both done and ends. A folder that still holds files is tried again in each round and
  // finally stays, without a warning.
  for (bool progress = true; progress;) {
    progress = false;
    for (size_t i = 0; i < log.size(); ++i) {
      const LogEntry& e = log[i];
      if (done.count(i)) continue;
      const QString host = m_root.Host(e.argument);
      if (e.tag == LogTag::kDelRegKey) {
        if (status) status(Tr(texts::kRemovingKey, e.argument));
        if (::unlink(QFile::encodeName(host).constData()) != 0 && errno != ENOENT) Warn(QStringLiteral("%1: not deleted").arg(host));
        // Marked done even when the deletion fails, so it is warned about once and cannot keep the
        // rounds going.
        done.insert(i);
        progress = true;
        continue;
      }
      if (e.tag != LogTag::kDelDir) continue;
      struct stat st {};
      if (::lstat(QFile::encodeName(host).constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        done.insert(i);
        continue;
      }
      if (status) status(Tr(texts::kRemovingFolder, e.argument));
      DeleteFilesBySuffix(host, {QStringLiteral(".cnt")});
      DeleteFilesBySuffix(host, {QStringLiteral(".bak")});
      // rmdir refuses a folder that is not empty, which is what keeps the user's files unless
      // removeAll is set.
      bool gone = ::rmdir(QFile::encodeName(host).constData()) == 0;
      if (!gone && removeAll) gone = RemoveFolderTree(host);
      if (gone) {
        done.insert(i);
        progress = true;
      }
    }
  }
}

int CK7RemoveEngine::ReplayInstallLog(const std::vector<LogEntry>& log, bool removeAll, const StatusFn& status) {
  if (status) status(Tr(texts::kRemovingService));
  // The server hands the terminate request on to every K7Tool process of this computer (it
  // takes it only from root or its own account). A staged tree has no processes of its own:
  // the socket there would be the running system's.
  if (!m_root.IsStaged()) SendServerTerminate(ServerSocketPath());
  Pass1(log, removeAll, status);
  // Whatever still runs the installed program is ended.
  if (status) status(Tr(texts::kWaitingService));
  // Pass 1 has already run by now: its service removals are not taken back when the replay ends
  // here.
  if (StopRunningTool() == 0) return 0;
  if (status) status(Tr(texts::kClosingTool));
  Pass2(log, status);
  Pass3(log, removeAll, status);
  // An empty status marks the end; CK7RemoveSheet clears its text on it.
  if (status) status(QString());
  return 1;
}

// Leaves services and processes alone and reports no status; failures that are warned about still
// end up in Warnings().
void CK7RemoveEngine::RemoveFilesAndFolders(const std::vector<LogEntry>& log, bool removeAll) {
  Pass2(log, {});
  Pass3(log, removeAll, {});
}

}  // namespace k7setup
