/*
 * Treats the computer-wide server lock as the one sign of a live server: starting, stopping and
 * waiting all come back to it. A start launches the running executable again with /SERVICE, and a
 * stop signals the pid that the lock names as its holder. InstallAndStartServer and
 * StopRunningServer hand the whole job to a service-table hook when one is set.
 */
#include "core/K7ServerControl.h"

#include "core/K7AppServices.h"
#include "platform/CNamedLock.h"

#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include <csignal>
#include <sys/types.h>

QString K7ProgramPath() { return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath(); }

bool IsServerRunning() {
  return k7::CNamedLock::IsHeld(QString::fromLatin1(kServerLockName), k7::LockScope::Computer);
}

bool WaitForServerState(bool running, int rounds, int stepMs) {
  // With rounds 3 and stepMs 1000 the lock is checked at about 0, 1, 2 and 3 s; the last check is
  // the one after the loop.
  for (int i = 0; i < rounds; ++i) {
    if (IsServerRunning() == running) return true;
    QThread::msleep(stepMs);
  }
  return IsServerRunning() == running;
}

bool InstallAndStartServer() {
  if (const auto& hook = K7AppServices().installAndStartServer) return hook();
  return StartDetachedServer();
}

bool StartDetachedServer() {
  if (IsServerRunning()) return true;
  QProcess p;
  p.setProgram(K7ProgramPath());
  p.setArguments({QStringLiteral("/SERVICE")});
  p.setStandardInputFile(QProcess::nullDevice());
  p.setStandardOutputFile(QProcess::nullDevice());
  p.setStandardErrorFile(QProcess::nullDevice());
  return p.startDetached();
}

bool StopRunningServer(int waitMs) {
  if (const auto& hook = K7AppServices().stopRunningServer) return hook();
  const QString name = QString::fromLatin1(kServerLockName);
  const long pid = k7::CNamedLock::HolderPid(name, k7::LockScope::Computer);
  // Without a holder pid there is nothing to signal, and kill() with 0 or a negative number would
  // address process groups.
  if (pid <= 0) return !IsServerRunning();
  ::kill(pid_t(pid), SIGTERM);
  QElapsedTimer t;
  t.start();
  while (IsServerRunning() && t.elapsed() < waitMs) QThread::msleep(50);
  if (!IsServerRunning()) return true;
  // End it by program path: only a process that runs this very program is killed.
  const QString exe =
      QFileInfo(QStringLiteral("/proc/%1/exe").arg(pid)).canonicalFilePath();
  // The holder is read again because the lock may have changed hands during the wait.
  if (exe == K7ProgramPath() && k7::CNamedLock::HolderPid(name, k7::LockScope::Computer) == pid) {
    ::kill(pid_t(pid), SIGKILL);
    t.restart();
    while (IsServerRunning() && t.elapsed() < 5000) QThread::msleep(50);
  }
  return !IsServerRunning();
}
