/*
 * Finds processes by scanning /proc and ends them through pidfds. CloseProcessByPath() resolves
 * the path once, gives the matching process with the lowest pid time to close, and on request
 * scans again and kills the rest. EndProcess() repeats the match on path and user for its pid,
 * because a list made earlier may be out of date by then.
 */
#include "platform/ProcessFinder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <poll.h>
#include <sys/pidfd.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcProcess, "platform.process")

namespace k7 {

namespace {

constexpr int kCloseGraceMs = 5000;

// The link in /proc names the real file, so symbolic links in the given path must be resolved
// before comparing. The canonical path is empty when the file no longer exists; the absolute path
// then still finds processes of a deleted program.
QString NormalisedPath(const QString& path) {
  const QString canonical = QFileInfo(path).canonicalFilePath();
  return canonical.isEmpty() ? QFileInfo(path).absoluteFilePath() : canonical;
}

// A pidfd is readable once its process has ended.
bool PidfdEnded(int fd, int waitMs) {
  pollfd p{fd, POLLIN, 0};
  // The fixed deadline keeps interrupted polls from prolonging the wait: after a signal at 2000 of
  // 5000 ms only 3000 remain. The lower bound of 0 matters because poll waits forever on a
  // negative timeout. With waitMs 0 this is a plain check.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          deadline - std::chrono::steady_clock::now())
                          .count();
    const int r = ::poll(&p, 1, int(std::max<long long>(0, left)));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

bool Matches(pid_t pid, const QString& exePath, uid_t uid) {
  if (ProcessFinder::RealUid(pid) != uid) return false;
  return exePath.isEmpty() || ProcessFinder::ExecutablePath(pid) == exePath;
}

}  // namespace

QString ProcessFinder::ExecutablePath(pid_t pid) {
  QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(pid));
  static const QString kDeleted = QStringLiteral(" (deleted)");
  if (target.endsWith(kDeleted)) target.chop(kDeleted.size());
  return target;
}

uid_t ProcessFinder::RealUid(pid_t pid) {
  QFile status(QStringLiteral("/proc/%1/status").arg(pid));
  if (!status.open(QIODevice::ReadOnly)) return uid_t(-1);
  for (const QByteArray& line : status.readAll().split('\n')) {
    if (!line.startsWith("Uid:")) continue;
    // The line lists the real, effective, saved and file system uid, separated by tabs.
    // simplified() turns the tabs into single spaces, so field 0 is the real one.
    const QList<QByteArray> f = line.mid(4).simplified().split(' ');
    bool ok = false;
    const uint v = f.value(0).toUInt(&ok);
    return ok ? uid_t(v) : uid_t(-1);
  }
  return uid_t(-1);
}

std::vector<pid_t> ProcessFinder::FindProcesses(const QString& exePath, uid_t uid) {
  std::vector<pid_t> found;
  const QString wanted = NormalisedPath(exePath);
  const pid_t self = ::getpid();
  const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
  for (const QString& e : entries) {
    bool ok = false;
    const int pid = e.toInt(&ok);
    // Entries that are not numbers, such as "self" or "sys", are no processes.
    if (!ok || pid <= 0 || pid == self) continue;
    if (Matches(pid, wanted, uid)) found.push_back(pid);
  }
  std::sort(found.begin(), found.end());
  return found;
}

pid_t ProcessFinder::FindOtherProcess(const QString& exePath, uid_t uid) {
  const std::vector<pid_t> all = FindProcesses(exePath, uid);
  return all.empty() ? 0 : all.front();
}

bool EndProcess(pid_t pid, const QString& exePath, uid_t uid, int graceMs) {
  if (pid <= 0 || pid == ::getpid()) return false;
  const int fd = ::pidfd_open(pid, 0);
  if (fd < 0) return errno == ESRCH;  // gone already
  // Checked after the pidfd exists: if the process was still alive after the check, the
  // checked process is the one the pidfd names.
  const QString wanted = exePath.isEmpty() ? QString() : NormalisedPath(exePath);
  const bool ours = Matches(pid, wanted, uid);
  // An ended process counts as success whatever the match said: its /proc entry may have vanished
  // during the check, which reads as a mismatch.
  if (PidfdEnded(fd, 0)) {
    ::close(fd);
    return true;
  }
  if (!ours) {
    ::close(fd);
    return false;
  }
  bool gone = false;
  if (graceMs > 0 && ::pidfd_send_signal(fd, SIGTERM, nullptr, 0) == 0)
    gone = PidfdEnded(fd, graceMs);
  if (!gone) {
    // ESRCH means that the process ended between the wait and this signal; the following wait then
    // confirms it.
    if (::pidfd_send_signal(fd, SIGKILL, nullptr, 0) != 0 && errno != ESRCH) {
      qCWarning(lcProcess) << "cannot end process" << pid << ::strerror(errno);
      ::close(fd);
      return false;
    }
    gone = PidfdEnded(fd, 5000);
  }
  ::close(fd);
  return gone;
}

bool CloseProcessByPath(const QString& path, bool terminateAll) {
  // The caller's own /proc link is already a resolved path and needs no normalising.
  const QString exe =
      path.isEmpty() ? ProcessFinder::ExecutablePath(::getpid()) : NormalisedPath(path);
  if (exe.isEmpty()) return false;
  const uid_t uid = ::getuid();
  bool allGone = true;
  const pid_t first = ProcessFinder::FindOtherProcess(exe, uid);
  if (first == 0) return true;
  allGone = EndProcess(first, exe, uid, kCloseGraceMs);
  if (!terminateAll) return allGone;
  // The rest are killed at once; a process that cannot be ended stops the round.
  for (pid_t pid : ProcessFinder::FindProcesses(exe, uid)) {
    if (!EndProcess(pid, exe, uid, 0)) return false;
  }
  return allGone;
}

}  // namespace k7
