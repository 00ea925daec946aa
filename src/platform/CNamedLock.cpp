#include "platform/CNamedLock.h"

#include "platform/K7Paths.h"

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
  const QByteArray path = QFile::encodeName(FilePath());
  const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0660);
  if (fd < 0) {
    m_error = errno;
    return false;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    m_error = errno;
    ::close(fd);
    return false;
  }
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
  const QByteArray path = QFile::encodeName(LockPath(name, scope));
  const int fd = ::open(path.constData(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return held;
}

long CNamedLock::HolderPid(const QString& name, LockScope scope) {
  if (!IsHeld(name, scope)) return 0;
  QFile f(LockPath(name, scope));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  return f.readLine(32).trimmed().toLong();
}

}  // namespace k7
