#include "server/ServiceControl.h"

#include "core/K7AppServices.h"
#include "core/K7ServerControl.h"
#include "platform/CNamedLock.h"
#include "platform/ProcessFinder.h"
#include "server/BackupCommand.h"
#include "server/K7ToolServer.h"

#include <QFileInfo>
#include <QLoggingCategory>
#include <QProcess>

#include <unistd.h>

Q_LOGGING_CATEGORY(lcService, "server.service")

namespace {

constexpr int kSystemctlTimeoutMs = 60000;

}  // namespace

int CServiceControl::Systemctl(const QStringList& args) {
  QProcess p;
  p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  p.setStandardOutputFile(QProcess::nullDevice());
  p.start(QStringLiteral("systemctl"), args);
  if (!p.waitForStarted(10000) || !p.waitForFinished(kSystemctlTimeoutMs)) {
    p.kill();
    p.waitForFinished(5000);
    return -1;
  }
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

bool CServiceControl::UnitManaged() {
  // systemd is the init system exactly when this folder exists (sd_booted).
  if (!QFileInfo(QStringLiteral("/run/systemd/system")).isDir()) return false;
  // "systemctl cat" fails for a unit that has no file.
  return Systemctl({QStringLiteral("--quiet"), QStringLiteral("cat"),
                    QString::fromLatin1(kUnitName)}) == 0;
}

bool CServiceControl::InstallAndStartServer() {
  if (UnitManaged())
    return Systemctl({QStringLiteral("start"), QString::fromLatin1(kUnitName)}) == 0;
  return StartDetachedServer();
}

bool CServiceControl::StopServer() {
  if (UnitManaged()) {
    // systemctl waits for the stop and kills what is left after the unit's stop time-out.
    Systemctl({QStringLiteral("stop"), QString::fromLatin1(kUnitName)});
    return Systemctl({QStringLiteral("--quiet"), QStringLiteral("is-active"),
                      QString::fromLatin1(kUnitName)}) != 0;
  }
  const QString name = QString::fromLatin1(kServerLockName);
  const long pid = k7::CNamedLock::HolderPid(name, k7::LockScope::Computer);
  if (pid <= 0) return !IsServerRunning();
  if (!k7::EndProcess(pid_t(pid), K7ProgramPath(), ::getuid(), kStopWaitMs)) {
    qCWarning(lcService) << "the server process" << pid << "could not be ended";
    return false;
  }
  // The kernel drops the lock with the process.
  return WaitForServerState(false, 50, 100);
}

void CServiceControl::DeleteServerService() {
  // The unit file belongs to the installer; "delete" takes the server out of the start-up.
  if (UnitManaged()) Systemctl({QStringLiteral("disable"), QString::fromLatin1(kUnitName)});
}

void RegisterServiceControl() {
  CK7AppServices& s = K7AppServices();
  // The server started by "/SERVICE" gets its port layer: the server object rides on the
  // packet switch from its start to its end.
  if (s.startServer) {
    s.startServer = [start = s.startServer](quint16 port) {
      if (!start(port)) return false;
      AttachServerObject();
      return true;
    };
  }
  if (s.stopServer) s.stopServer = [stop = s.stopServer] { DetachServerObject(stop); };
  s.installAndStartServer = [] { return CServiceControl::InstallAndStartServer(); };
  s.stopRunningServer = [] { return CServiceControl::StopServer(); };
  s.deleteServerService = [] { CServiceControl::DeleteServerService(); };
  s.backupCommand = [](const QString& address, const QString& fileName, QString* text) {
    return unsigned(BackupCommand(address, fileName, text));
  };
}
