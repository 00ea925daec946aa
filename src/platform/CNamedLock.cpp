#include "platform/CNamedLock.h"

#include "platform/K7Paths.h"
#include "platform/SafeFiles.h"

#include <QFile>

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace k7 {
namespace {

QString LockPath(const QString& name, LockScope scope) {
  const QString dir = scope == LockScope::Computer ? ServerRuntimeFolder() : RuntimeFolder();
  if (dir.isEmpty()) return {};  // no runtime folder that is safe to use: no lock
  return dir + QLatin1Char('/') + name + QStringLiteral(".lock");
}

}  // namespace

CNamedLock::CNamedLock(QString name, LockScope scope) : m_name(std::move(name)), m_scope(scope) {}

CNamedLock::~CNamedLock() { Unlock(); }

QString CNamedLock::FilePath() const { return LockPath(m_name, m_scope); }

bool CNamedLock::TryLock() {
  if (m_fd >= 0) return true;
  const QString path = FilePath();
  if (path.isEmpty()) {
    m_error = ENOENT;
    return false;
  }
  // Never through a link, never a file of another account: a server running as root would
  // otherwise truncate whatever file a planted name points at. Everyone may read the pid.
  CFd file = OpenFileNoFollow(path, O_RDWR | O_CREAT, 0644, true);
  if (!file.Valid()) {
    m_error = errno;
    return false;
  }
  const int fd = file.Get();
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    m_error = errno;
    return false;
  }
  file.Release();
  char pid[32];
  const int n = std::snprintf(pid, sizeof pid, "%ld\n", static_cast<long>(::getpid()));
  if (::ftruncate(fd, 0) == 0 && ::write(fd, pid, n) != n) {
    // The pid is a convenience for control commands; the lock itself stands.
  }
  m_fd = fd;
  m_error = 0;
  return true;
}

void CNamedLock::Unlock() {
  if (m_fd < 0) return;
  // Closing the descriptor releases the flock. The file stays: removing it would race with
  // another process that has it open and is about to lock it.
  ::close(m_fd);
  m_fd = -1;
}

bool CNamedLock::IsHeld(const QString& name, LockScope scope) {
  const CFd fd = OpenFileNoFollow(LockPath(name, scope), O_RDONLY, 0, false);
  if (!fd.Valid()) return false;
  return ::flock(fd.Get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

long CNamedLock::HolderPid(const QString& name, LockScope scope) {
  if (!IsHeld(name, scope)) return 0;
  QByteArray text;
  if (!ReadFileNoFollow(LockPath(name, scope), &text, nullptr, 64)) return 0;
  return text.trimmed().toLong();
}

}  // namespace k7
