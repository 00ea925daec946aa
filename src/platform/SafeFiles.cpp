/*
 * Opens, reads and replaces files while refusing symbolic links, and checks type and owner on the
 * open descriptor instead of the path, so that nothing can be swapped between check and use. The
 * functions taking a path open the parent folder first and then work relative to its descriptor.
 * OpenFileIn() is the common way to a file, also for the temporary file of a replacement. Failures
 * come back as an invalid CFd or false with the cause in errno, which is why it is saved around
 * calls that may change it.
 */
#include "platform/SafeFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

Q_LOGGING_CATEGORY(lcFiles, "platform.files")

namespace k7 {
namespace {

std::atomic<unsigned> g_tempCounter{0};

bool PlainName(const QByteArray& name) {
  // A slash would lead out of the folder, and a zero byte would cut the name short in the system
  // call: "a", zero, "b" would open "a".
  return !name.isEmpty() && name != "." && name != ".." && !name.contains('/') && !name.contains('\0');
}

// "<folder>/<name>" for the log; the folder's path comes from /proc (it is only text).
QString Where(int dirFd, const QByteArray& name) {
  char buf[4096];
  const QByteArray link = "/proc/self/fd/" + QByteArray::number(dirFd);
  const ssize_t n = ::readlink(link.constData(), buf, sizeof buf - 1);
  const QString dir = n > 0 ? QString::fromLocal8Bit(buf, int(n)) : QStringLiteral("?");
  return name.isEmpty() ? dir : dir + u'/' + QString::fromLocal8Bit(name);
}

void Refuse(int dirFd, const QByteArray& name, const char* why, int err) {
  qCWarning(lcFiles).noquote() << Where(dirFd, name) << "refused:" << why;
  // Set last, because writing the log may change errno.
  errno = err;
}

uid_t FolderOwner(int dirFd) {
  struct stat st {};
  return ::fstat(dirFd, &st) == 0 ? st.st_uid : uid_t(-1);
}

bool WriteAllFd(int fd, const QByteArray& bytes) {
  qsizetype done = 0;
  while (done < bytes.size()) {
    // write may take only part of the data: if 4096 of 10000 bytes went out, the next round starts
    // at byte 4096.
    const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += n;
  }
  return true;
}

}  // namespace

CFd& CFd::operator=(CFd&& o) noexcept {
  // Without this test a move onto itself would close the descriptor that the object goes on
  // holding.
  if (this != &o) {
    if (m_fd >= 0) ::close(m_fd);
    m_fd = o.Release();
  }
  return *this;
}

CFd::~CFd() {
  if (m_fd >= 0) ::close(m_fd);
}

CFd OpenFolder(const QString& path) {
  const QByteArray p = QFile::encodeName(path);
  if (p.isEmpty()) {
    errno = ENOENT;
    return CFd();
  }
  // O_NOFOLLOW covers only the last component; links further up in the path are still followed.
  return CFd(::open(p.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool ExpectedOwner(const struct stat& st, uid_t folderOwner) {
  // uid_t(-1) stands for a folder owner that could not be read, and must not count as a match.
  return st.st_uid == ::geteuid() || st.st_uid == 0 || (folderOwner != uid_t(-1) && st.st_uid == folderOwner);
}

CFd OpenFileIn(int dirFd, const QByteArray& name, int flags, mode_t mode, bool checkOwner) {
  if (dirFd < 0) {
    errno = EBADF;
    return CFd();
  }
  if (!PlainName(name)) {
    Refuse(dirFd, name, "not a plain file name", EINVAL);
    return CFd();
  }
  const bool mayCreate = (flags & O_CREAT) != 0;
  // Tell a file this call creates (it gets `mode`) from one that was there.
  bool created = false;
  int fd = -1;
  if (mayCreate && !(flags & O_EXCL)) {
    // O_TRUNC is left out so that a file refused by the later checks keeps its content. O_NONBLOCK
    // keeps the open from hanging on a FIFO that has no partner.
    fd = ::openat(dirFd, name.constData(), (flags & ~(O_CREAT | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0 && errno == ENOENT) {
      // O_EXCL makes success here proof that this call created the file, which decides below
      // whether its mode is set.
      fd = ::openat(dirFd, name.constData(), flags | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode & 0777);
      created = fd >= 0;
      if (fd < 0 && errno == EEXIST)  // another process made it just now
        fd = ::openat(dirFd, name.constData(), (flags & ~(O_CREAT | O_TRUNC)) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    }
    // An existing file is truncated below, once it is known to be acceptable.
  } else {
    fd = ::openat(dirFd, name.constData(), (flags & ~O_TRUNC) | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, mode & 0777);
    created = fd >= 0 && (flags & O_EXCL);
  }
  if (fd < 0) {
    const int err = errno;
    if (err == ELOOP) Refuse(dirFd, name, "it is a symbolic link", ELOOP);
    else if (err == ENXIO || err == EWOULDBLOCK) Refuse(dirFd, name, "not a regular file", EINVAL);
    errno = err;
    return CFd();
  }
  // From here on the descriptor has an owner, so every early return closes it.
  CFd file(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return CFd();
  if (!S_ISREG(st.st_mode)) {
    Refuse(dirFd, name, "not a regular file", EINVAL);
    return CFd();
  }
  if (checkOwner && !ExpectedOwner(st, FolderOwner(dirFd))) {
    Refuse(dirFd, name, "it belongs to an unexpected account", EPERM);
    return CFd();
  }
  // The umask may have narrowed the mode at creation: 0644 under umask 077 gives 0600, and this
  // restores 0644. A file that was already there keeps its mode.
  if (created && ::fchmod(fd, mode & 07777) != 0) return CFd();
  if ((flags & O_TRUNC) && !created && ::ftruncate(fd, 0) != 0) return CFd();
  const int fl = ::fcntl(fd, F_GETFL);
  // Non-blocking mode was only wanted for the open itself, so it goes unless the caller asked for
  // it.
  if (fl >= 0 && !(flags & O_NONBLOCK)) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return file;
}

CFd OpenFileNoFollow(const QString& path, int flags, mode_t mode, bool checkOwner) {
  const QFileInfo fi(path);
  const CFd dir = OpenFolder(fi.absolutePath());
  if (!dir.Valid()) return CFd();
  // A path ending in a slash has an empty file name, which OpenFileIn() refuses.
  return OpenFileIn(dir.Get(), QFile::encodeName(fi.fileName()), flags, mode, checkOwner);
}

bool ReadFileNoFollow(const QString& path, QByteArray* out, bool* missing, qint64 maxBytes) {
  out->clear();
  if (missing) *missing = false;
  const CFd fd = OpenFileNoFollow(path, O_RDONLY, 0, false);
  if (!fd.Valid()) {
    // ENOENT also results when the parent folder does not exist, so that counts as missing too.
    if (missing) *missing = errno == ENOENT;
    return false;
  }
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.Get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    // Tested before appending, so the output never exceeds maxBytes: with a limit of 64, a file of
    // 64 bytes is read and one of 65 fails. After a failure the output may hold the part read so
    // far.
    if (out->size() + n > maxBytes) {
      errno = EFBIG;
      return false;
    }
    out->append(buf, n);
  }
}

bool ReplaceFileIn(int dirFd, const QByteArray& name, const QByteArray& bytes, mode_t mode) {
  if (!PlainName(name)) {
    Refuse(dirFd, name, "not a plain file name", EINVAL);
    return false;
  }
  // For "a.ini", process 812 and counter 3 this gives ".a.ini.812.3.tmp". The pid and the counter
  // keep processes and threads apart, and the same folder keeps the rename within one file system.
  const QByteArray temp = "." + name + "." + QByteArray::number(::getpid()) + "." +
                          QByteArray::number(g_tempCounter.fetch_add(1)) + ".tmp";
  CFd fd = OpenFileIn(dirFd, temp, O_WRONLY | O_CREAT | O_EXCL, mode, true);
  if (!fd.Valid()) return false;
  // The order matters: the data must be on disk before the rename, or a crash could leave the
  // final name on an incomplete file. Readers see either the old content or the new, never a
  // mixture.
  const bool ok = WriteAllFd(fd.Get(), bytes) && ::fsync(fd.Get()) == 0 &&
                  ::renameat(dirFd, temp.constData(), dirFd, name.constData()) == 0;
  if (!ok) {
    const int err = errno;
    ::unlinkat(dirFd, temp.constData(), 0);
    errno = err;
  }
  return ok;
}

bool ReplaceFileNoFollow(const QString& path, const QByteArray& bytes, mode_t mode) {
  const QFileInfo fi(path);
  const CFd dir = OpenFolder(fi.absolutePath());
  if (!dir.Valid()) return false;
  return ReplaceFileIn(dir.Get(), QFile::encodeName(fi.fileName()), bytes, mode);
}

CFd OpenFolderBelow(int rootFd, const QString& relative, bool create, mode_t mode) {
  const uid_t rootOwner = FolderOwner(rootFd);
  // Works on a duplicate, since cur closes its descriptor at each step down and the caller's
  // rootFd must stay open. An empty relative path returns this duplicate.
  CFd cur(::fcntl(rootFd, F_DUPFD_CLOEXEC, 0));
  if (!cur.Valid()) return CFd();
  const QByteArray rel = QFile::encodeName(relative);
  if (rel.startsWith('/')) {
    Refuse(rootFd, rel, "not a folder below the log root", EINVAL);
    return CFd();
  }
  for (const QByteArray& part : rel.split('/')) {
    // "a//./b" therefore opens a and then b. A ".." is refused even where the path would stay
    // below the root, as in "a/../b".
    if (part.isEmpty() || part == ".") continue;
    if (part == "..") {
      Refuse(rootFd, rel, "it leaves the log root", EINVAL);
      return CFd();
    }
    int fd = ::openat(cur.Get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      // EEXIST means that another process made the folder meanwhile; the open below treats it like
      // any existing one, owner check included.
      if (::mkdirat(cur.Get(), part.constData(), mode & 0777) != 0 && errno != EEXIST) return CFd();
      fd = ::openat(cur.Get(), part.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        struct stat st {};
        // Either error can come from a link, so this second look only chooses the wording of the
        // log.
        const bool link = ::fstatat(cur.Get(), part.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        Refuse(cur.Get(), part, link ? "it is a symbolic link" : "not a folder", err);
      }
      errno = err;
      return CFd();
    }
    CFd next(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return CFd();
    if (!ExpectedOwner(st, rootOwner)) {
      Refuse(cur.Get(), part, "it belongs to an unexpected account", EPERM);
      return CFd();
    }
    // The parent is closed only now, after the child has passed its checks.
    cur = std::move(next);
  }
  return cur;
}

CFd OpenPrivateFolder(const QString& path) {
  CFd dir = OpenFolder(path);
  if (!dir.Valid()) {
    const int err = errno;
    if (err == ELOOP || err == ENOTDIR)
      qCWarning(lcFiles).noquote() << path << "refused: it is a symbolic link or not a folder";
    errno = err;
    return CFd();
  }
  struct stat st {};
  if (::fstat(dir.Get(), &st) != 0) return CFd();
  // Root may also use the folder of the server's account (it runs the server by hand).
  const passwd* server = ::geteuid() == 0 ? ::getpwnam("k7tool") : nullptr;
  if (st.st_uid != ::geteuid() && st.st_uid != 0 && !(server && st.st_uid == server->pw_uid)) {
    Refuse(dir.Get(), {}, "the folder belongs to another account", EPERM);
    return CFd();
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    // Only the folder's own user repairs the rights; for other accepted owners the folder is
    // refused. The masks drop the write bits of group and others and the sticky bit: 0775 becomes
    // 0755, and so does 01777.
    if (st.st_uid != ::geteuid() || ::fchmod(dir.Get(), st.st_mode & 07755 & ~mode_t(S_ISVTX)) != 0) {
      Refuse(dir.Get(), {}, "others than its owner may write the folder", EPERM);
      return CFd();
    }
    qCWarning(lcFiles).noquote() << Where(dir.Get(), {}) << "was writable by others than its owner; now it is not";
  }
  return dir;
}

}  // namespace k7
