/*
 * Works out the program's folders, the user name and the host name from environment variables, the
 * installer's configuration file and system calls. Each folder lookup tries its sources in a fixed
 * order and stops at the first that applies. The server flag and the configuration override are
 * state of the whole process, so a flag set late would leave earlier DataFolder() calls pointing
 * at the user's folder.
 */
#include "platform/K7Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QStandardPaths>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <cerrno>
#include <climits>

namespace k7 {
namespace {

QString EnvPath(const char* name) {
  const QByteArray v = qgetenv(name);
  return v.isEmpty() ? QString() : QDir::cleanPath(QString::fromLocal8Bit(v));
}

// The separate chmod gives the new folder its exact mode whatever the umask is. A folder that
// already exists keeps its rights, and parents made by mkpath do not get this mode. The path is
// returned even if creation failed, so callers notice that only when they use it.
QString Ensure(const QString& dir, mode_t mode) {
  if (!dir.isEmpty() && !QFileInfo::exists(dir)) {
    QDir().mkpath(dir);
    ::chmod(QFile::encodeName(dir).constData(), mode);
  }
  return dir;
}

// The fallback runtime folder lies in the shared temporary folder, where another account can
// create the name first. It is used only when it is a real folder (no symlink) of this user
// with no rights for anyone else, as for $XDG_RUNTIME_DIR; otherwise there is none (empty).
QString PrivateFolder(const QString& dir) {
  const QByteArray path = QFile::encodeName(dir);
  if (::mkdir(path.constData(), 0700) != 0 && errno != EEXIST) return {};
  struct stat st {};
  // lstat looks at the name itself, so a symbolic link fails the folder test. Mode 0700 passes the
  // mask (0700 & 077 = 0), while 0750 leaves 050 and is refused.
  if (::lstat(path.constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() ||
      (st.st_mode & 077) != 0) {
    qWarning("runtime folder %s refused: not a private folder of this user", path.constData());
    return {};
  }
  return dir;
}

}  // namespace

QString ProgramFolder() {
  // /proc/self/exe works before a QCoreApplication exists (static start-up).
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) {
    // readlink does not terminate the text; the byte held back in its size argument makes room for
    // this zero.
    buf[n] = 0;
    return QFileInfo(QString::fromLocal8Bit(buf)).absolutePath();
  }
  return QCoreApplication::applicationDirPath();
}

namespace {
std::mutex g_confLock;
QString g_confOverride;
}  // namespace

void SetInstallConfigPath(const QString& path) {
  std::lock_guard l(g_confLock);
  g_confOverride = path;
}

QString InstallConfigPath() {
  {
    std::lock_guard l(g_confLock);
    if (!g_confOverride.isEmpty()) return g_confOverride;
  }
  QDir dir(ProgramFolder());
  // A program in /opt/x/bin gets /opt/x/etc/k7tool.conf; one in /opt/x gets the same path.
  if (dir.dirName() == QLatin1String("bin")) dir.cdUp();
  return dir.filePath(QStringLiteral("etc/k7tool.conf"));
}

QString UserDataFolder() {
  const QString dir = EnvPath("K7TOOL_DATA");
  if (!dir.isEmpty()) return Ensure(dir, 0700);
  QString base = EnvPath("XDG_DATA_HOME");
  if (base.isEmpty()) base = QDir::homePath() + QStringLiteral("/.local/share");
  return Ensure(base + QStringLiteral("/k7tool"), 0700);
}

QString ServerDataFolder() {
  const QString env = EnvPath("K7TOOL_DATA");
  if (!env.isEmpty()) return Ensure(env, 0700);
  const QString conf = InstallConfigPath();
  struct stat st {};
  if (::stat(QFile::encodeName(conf).constData(), &st) == 0) {
    // The folder a file names that someone else could have written is no server's folder.
    if ((st.st_uid == 0 || st.st_uid == ::geteuid()) && !(st.st_mode & (S_IWGRP | S_IWOTH))) {
      QSettings s(conf, QSettings::IniFormat);
      const QString dir = QDir::cleanPath(s.value(QStringLiteral("DataDir")).toString());
      // A missing, empty or relative DataDir falls through to the user's folder, so the result
      // never depends on the working directory.
      if (!dir.isEmpty() && QDir::isAbsolutePath(dir)) return Ensure(dir, 0750);
    } else {
      qWarning("%s may be written by others; its DataDir is ignored", QFile::encodeName(conf).constData());
    }
  }
  return UserDataFolder();
}

namespace {
std::atomic<bool> g_serverFolder{false};
}

void UseServerDataFolder(bool server) { g_serverFolder = server; }

QString DataFolder() { return g_serverFolder ? ServerDataFolder() : UserDataFolder(); }

QString RuntimeFolder() {
  QString dir = EnvPath("K7TOOL_RUNTIME");
  if (!dir.isEmpty()) return Ensure(dir, 0700);
  const QString xdg = EnvPath("XDG_RUNTIME_DIR");
  if (!xdg.isEmpty()) return Ensure(xdg + QStringLiteral("/k7tool"), 0700);
  return PrivateFolder(QDir::tempPath() + QStringLiteral("/k7tool-%1").arg(::getuid()));
}

QString ServerRuntimeFolder() {
  const QString dir = EnvPath("K7TOOL_RUNTIME");
  if (!dir.isEmpty()) return Ensure(dir, 0700);
  // For a folder X_OK asks for the right to enter it. An account without that right goes on to its
  // own runtime folder.
  if (::access("/run/k7tool", X_OK) == 0) return QStringLiteral("/run/k7tool");
  return RuntimeFolder();
}

QString CurrentUserName() {
  struct passwd pw;
  struct passwd* res = nullptr;
  char buf[4096];
  // getpwuid_r also returns 0 when there is no entry, so res must be tested too. The name points
  // into buf and has to be converted before returning.
  if (::getpwuid_r(::geteuid(), &pw, buf, sizeof buf, &res) == 0 && res && res->pw_name)
    return QString::fromLocal8Bit(res->pw_name);
  return QString::fromLocal8Bit(qgetenv("USER"));
}

QString ComputerName() {
  char buf[256] = {};
  // The last byte of the zeroed buffer is never offered to gethostname, so even a cut-off name
  // ends in a zero.
  if (::gethostname(buf, sizeof buf - 1) != 0) return QString();
  return QString::fromLocal8Bit(buf);
}

}  // namespace k7
