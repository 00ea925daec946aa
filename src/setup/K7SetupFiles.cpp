/*
 * Does the disk work of setup and removal: makes folder chains, writes files and the manifest,
 * deletes files and trees, and measures free space. CreateFolders takes real target paths and maps
 * every level through CStagingRoot just before the system call. The other functions that touch the
 * disk work on host paths exactly as given, so mapping has to happen before they are called.
 * WriteManifest builds its text in memory and hands it to WriteNewFile, which sends the bytes
 * through WriteAllFd.
 */
#include "setup/K7SetupFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

namespace k7setup {

namespace {

// Reads errno when called, so it must run before a cleanup call such as close or unlink can
// overwrite the value.
QString Errno(const QString& what) { return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(::strerror(errno))); }

// Empties the folder open at `dirFd` (which it closes). No link is followed: every entry is
// looked at with AT_SYMLINK_NOFOLLOW and every folder opened with O_NOFOLLOW from its parent.
bool EmptyFolderAt(int dirFd) {
  // On success the stream owns dirFd and closedir closes it; only after a failure does the
  // descriptor have to be closed by hand.
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return false;
  }
  bool ok = true;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      const int sub = ::openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      // Only an empty folder can be removed, so the contents go first. The recursive call closes
      // `sub`. A failure is remembered in ok, but the loop goes on and deletes whatever else it
      // can.
      if (sub < 0 || !EmptyFolderAt(sub) || ::unlinkat(dirFd, e->d_name, AT_REMOVEDIR) != 0) ok = false;
    } else if (::unlinkat(dirFd, e->d_name, 0) != 0) {
      ok = false;
    }
  }
  ::closedir(d);
  return ok;
}

}  // namespace

bool WriteAllFd(int fd, const char* data, size_t size) {
  while (size > 0) {
    // write may take only part of the data: of 10 bytes it may accept 4, then data moves on by 4
    // and the next round offers the remaining 6.
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= size_t(n);
  }
  return true;
}

CStagingRoot::CStagingRoot(QString root) {
  if (!root.isEmpty()) {
    // "/tmp/stage/" becomes "/tmp/stage", so Host("/opt/x") gives "/tmp/stage/opt/x" without a
    // double slash. A root of "/" is the live system and is stored as empty.
    m_root = QDir::cleanPath(QDir(root).absolutePath());
    if (m_root == u"/") m_root.clear();
  }
}

QString CStagingRoot::Host(const QString& path) const { return m_root.isEmpty() ? path : m_root + path; }

QByteArray CStagingRoot::HostBytes(const QString& path) const { return QFile::encodeName(Host(path)); }

bool CreateFolders(const CStagingRoot& root, const QString& folder, mode_t mode,
                   const std::function<void(const QString&)>& created, QString* error) {
  const QString clean = QDir::cleanPath(folder);
  if (!clean.startsWith(u'/')) {
    *error = QStringLiteral("%1: not an absolute path").arg(folder);
    return false;
  }
  QString path;
  const QStringList parts = clean.split(u'/', Qt::SkipEmptyParts);
  // For "/opt/k7tool/bin" with mode 0700 the loop tries "/opt" and "/opt/k7tool" with 0755, then
  // "/opt/k7tool/bin" with 0700.
  for (qsizetype i = 0; i < parts.size(); ++i) {
    path += u'/' + parts[i];
    const QByteArray host = root.HostBytes(path);
    // Folders above the wanted one are ordinary system folders that everyone may enter.
    const mode_t levelMode = i + 1 == parts.size() ? mode : 0755;
    // Trying mkdir first, instead of testing for existence, tells apart the folders this call
    // made. Only those get the chmod and are reported through `created`, with the real path and
    // not the staged one.
    if (::mkdir(host.constData(), levelMode) == 0) {
      ::chmod(host.constData(), levelMode);  // the umask does not decide the folder's rights
      if (created) created(path);
      continue;
    }
    if (errno != EEXIST) {
      *error = Errno(root.Host(path));
      return false;
    }
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as a level.
    if (::stat(host.constData(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      *error = QStringLiteral("%1: exists and is no folder").arg(root.Host(path));
      return false;
    }
  }
  return true;
}

bool WriteNewFile(const QString& hostPath, const QByteArray& data, mode_t mode, QString* error) {
  const QByteArray path = QFile::encodeName(hostPath);
  if (::unlink(path.constData()) != 0 && errno != ENOENT) {
    *error = Errno(hostPath);
    return false;
  }
  // O_EXCL makes the open fail if something has taken the name since the unlink. The file stays at
  // 0600 until its content is complete; fchmod then sets the wanted mode regardless of the umask.
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    *error = Errno(hostPath);
    return false;
  }
  bool ok = WriteAllFd(fd, data.constData(), size_t(data.size())) && ::fchmod(fd, mode) == 0;
  if (!ok) *error = Errno(hostPath);
  // close can still report a write error. The test of ok keeps an earlier message from being
  // replaced.
  if (::close(fd) != 0 && ok) {
    *error = Errno(hostPath);
    ok = false;
  }
  if (!ok) ::unlink(path.constData());
  return ok;
}

bool ReadManifest(const QString& hostPath, ManifestValues* values) {
  values->clear();
  QFile f(hostPath);
  if (!f.open(QIODevice::ReadOnly)) return false;
  for (QByteArray line : f.readAll().split('\n')) {
    if (line.endsWith('\r')) line.chop(1);
    const qsizetype eq = line.indexOf('=');
    // Skips the header, lines without "=" and lines with an empty key. The first "=" splits, so
    // "Path=/a=b" gives the key "Path" and the value "/a=b".
    if (line.startsWith('[') || eq <= 0) continue;
    values->append({QString::fromUtf8(line.left(eq)), QString::fromUtf8(line.mid(eq + 1))});
  }
  return true;
}

bool WriteManifest(const QString& hostPath, const ManifestValues& values, QString* error) {
  QByteArray text("[Ostrel_K7Tool]\n");
  for (const auto& [k, v] : values) text += k.toUtf8() + '=' + v.toUtf8() + '\n';
  return WriteNewFile(hostPath, text, 0644, error);
}

QString ManifestValue(const ManifestValues& values, const QString& key) {
  // With duplicate keys the first one wins.
  for (const auto& [k, v] : values)
    if (k == key) return v;
  return QString();
}

void DeleteFilesBySuffix(const QString& hostFolder, const QStringList& suffixes) {
  const int dirFd = ::open(QFile::encodeName(hostFolder).constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dirFd < 0) return;
  DIR* d = ::fdopendir(dirFd);
  if (!d) {
    ::close(dirFd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    const QString name = QFile::decodeName(e->d_name);
    bool match = false;
    for (const QString& s : suffixes) match = match || name.endsWith(s, Qt::CaseInsensitive);
    if (!match) continue;
    struct stat st {};
    if (::fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    ::unlinkat(dirFd, e->d_name, 0);
  }
  ::closedir(d);
}

bool RemoveFolderTree(const QString& hostFolder) {
  const QByteArray path = QFile::encodeName(hostFolder);
  const int fd = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT;
  // The result can be ignored: rmdir fails on a folder that still has entries, so it decides the
  // answer.
  EmptyFolderAt(fd);
  return ::rmdir(path.constData()) == 0 || errno == ENOENT;
}

qint64 FreeDiskSpaceMB(const QString& hostPath) {
  QString p = QDir::cleanPath(hostPath);
  while (!p.isEmpty()) {
    // The product is formed in 64 bits before dividing, and the result is rounded down: 1000000
    // blocks of 4096 bytes give 3906 MB.
    struct statvfs vfs {};
    if (::statvfs(QFile::encodeName(p).constData(), &vfs) == 0)
      return qint64((unsigned long long)vfs.f_bavail * vfs.f_frsize / (1024 * 1024));
    if (errno != ENOENT && errno != ENOTDIR) return -1;
    // The parent of "/" is "/" again, so without this break the climb would not end.
    if (p == u"/") break;
    p = QFileInfo(p).path();
  }
  return -1;
}

}  // namespace k7setup
