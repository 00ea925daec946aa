/*
 * Wraps a POSIX file descriptor and turns errno values into exceptions that carry a coarse cause,
 * the errno and the path. The constructor opens the file from the stored path, access, share mode,
 * disposition and flags; Open reads the same members whenever it runs again. CopyTo and MoveTo
 * therefore close the descriptor, work on the file by name and then reopen it. While the object is
 * closed m_fd is negative, and reading, writing, seeking and asking for the length throw EBADF.
 */
#include "core/CFileObject.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

Q_LOGGING_CATEGORY(lcK7File, "core.file")

namespace {

QByteArray Native(const QString& path) { return QFile::encodeName(path); }

int CauseOf(int error, const QString& path) {
  switch (error) {
    // A missing file and a missing folder give the same errno, so the parent is looked at: for
    // /data/a.txt the cause is kFileNotFound if /data is a folder, else kBadPath.
    case ENOENT: {
      const QFileInfo info(path);
      return QFileInfo(info.absolutePath()).isDir() ? CFileException::kFileNotFound
                                                    : CFileException::kBadPath;
    }
    case ENOTDIR:
    case ENAMETOOLONG:
    // Also what O_NOFOLLOW reports when the name itself is a symbolic link.
    case ELOOP:
      return CFileException::kBadPath;
    case EMFILE:
    case ENFILE:
      return CFileException::kTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR:
    case EEXIST:
    case ETXTBSY:
      return CFileException::kAccessDenied;
    case EBADF:
      return CFileException::kInvalidFile;
    case ESPIPE:
    case EINVAL:
    case EOVERFLOW:
      return CFileException::kBadSeek;
    case EIO:
      return CFileException::kHardIO;
    // Comes from the non-blocking flock in Open when another open file holds a conflicting lock.
    case EWOULDBLOCK:
      return CFileException::kSharingViolation;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return CFileException::kDiskFull;
    default:
      return CFileException::kGeneric;
  }
}

// fsync on devices and pipes is "not supported" (EINVAL, EROFS): nothing to sync there.
bool SyncFailed(int fd) {
  return ::fsync(fd) != 0 && errno != EINVAL && errno != EROFS;
}

// A single write may take fewer bytes than asked, so it loops until all are out. On -1 errno is
// set, and part of the data may already be written.
ssize_t WriteAll(int fd, const char* p, size_t n) {
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    done += static_cast<size_t>(w);
  }
  return static_cast<ssize_t>(done);
}

}  // namespace

CFileException CFileException::FromErrno(int error, const QString& path) {
  return CFileException(CauseOf(error, path), error, path);
}

// The id travels in the osError field and the flag marks it as such, so it is never passed to
// strerror.
CFileException CFileException::FromStringId(unsigned stringId, const QString& path) {
  return CFileException(kGeneric, static_cast<int>(stringId), path, true);
}

CFileException::CFileException(int cause, int osError, QString fileName, bool stringId)
    : m_cause(cause), m_osError(osError), m_fileName(std::move(fileName)), m_stringId(stringId) {
  // The fileName parameter has been moved from by now, so the members are read.
  m_what = m_stringId ? (m_fileName + QStringLiteral(": text %1").arg(m_osError)).toLocal8Bit()
                      : GetErrorMessage().toLocal8Bit();
}

QString CFileException::GetErrorMessage() const {
  if (m_stringId) return m_fileName;
  return QStringLiteral("%1\n\n%2 (errno %3)")
      .arg(m_fileName, QString::fromLocal8Bit(std::strerror(m_osError)))
      .arg(m_osError);
}

CFileObject::CFileObject(QString path, uint32_t access, uint32_t shareMode, uint32_t disposition,
                         uint32_t flags)
    : m_path(std::move(path)),
      m_access(access),
      m_shareMode(shareMode),
      m_disposition(disposition),
      m_flags(flags) {
  Open();
}

CFileObject::~CFileObject() {
  try {
    // Close can throw, and an exception leaving a destructor would end the program.
    Close();
  } catch (const CFileException& e) {
    qCWarning(lcK7File) << "closing failed:" << e.what();
  }
}

void CFileObject::Throw(int error) const { throw CFileException::FromErrno(error, m_path); }

void CFileObject::Open() {
  Close();
  const bool reads = m_access & kGenericRead;
  const bool writes = m_access & kGenericWrite;
  // Never through a link at the name itself: data files live in folders where a link placed
  // by someone else would make this process read or truncate a file of its choosing.
  int oflags = O_CLOEXEC | O_NOFOLLOW | (writes ? (reads ? O_RDWR : O_WRONLY) : O_RDONLY);
  bool truncate = false;
  switch (m_disposition) {
    case kCreateNew:
      // An existing name fails with EEXIST, which callers see as kAccessDenied.
      oflags |= O_CREAT | O_EXCL;
      break;
    case kCreateAlways:
      oflags |= O_CREAT;
      truncate = true;
      break;
    case kOpenAlways:
      oflags |= O_CREAT;
      break;
    case kTruncateExisting:
      truncate = true;
      break;
    case kOpenExisting:
    default:
      break;
  }
  const QByteArray native = Native(m_path);
  int fd;
  do {
    fd = ::open(native.constData(), oflags, 0666);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) Throw(errno);

  // A folder is no file to read or write.
  struct stat st{};
  // Opening a folder for reading succeeds on POSIX, so it has to be refused here.
  if (::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode)) {
    ::close(fd);
    Throw(EISDIR);
  }
  // Sharing is checked before truncating, so a refused open changes nothing.
  if (!(m_shareMode & kShareWrite) && S_ISREG(st.st_mode) &&
      ::flock(fd, (writes ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0) {
    // Saved because close may overwrite errno. Writers ask for an exclusive lock and readers for a
    // shared one, so two readers can coexist, while a reader and a writer that both lock cannot.
    const int error = errno;
    ::close(fd);
    Throw(error);
  }
  if (truncate && ::ftruncate(fd, 0) != 0) {
    const int error = errno;
    ::close(fd);
    Throw(error);
  }
  // Set only after every check has passed, so a failed Open leaves the object closed.
  m_fd = fd;
}

void CFileObject::Close() {
  if (m_fd < 0) return;
  if (m_flags & kWriteThrough) Flush();
  const int fd = m_fd;
  // Cleared before closing, so a throw leaves no stale descriptor and a second Close does nothing.
  // The close is not retried on EINTR: Linux has released the number by then, and another thread
  // may already be using it.
  m_fd = -1;
  if (::close(fd) != 0 && errno != EINTR) Throw(errno);
}

// True only when all n bytes arrived. With 60 bytes left and n = 100, it returns false and sets
// got to 60; the end of the file is not an exception.
bool CFileObject::Read(void* buffer, size_t n, size_t* got) {
  if (got) *got = 0;
  if (m_fd < 0) Throw(EBADF);
  auto* p = static_cast<char*>(buffer);
  size_t done = 0;
  while (done < n) {
    const ssize_t r = ::read(m_fd, p + done, n - done);
    if (r < 0) {
      if (errno == EINTR) continue;
      if (got) *got = done;
      Throw(errno);
    }
    if (r == 0) break;  // end of file
    done += static_cast<size_t>(r);
  }
  if (got) *got = done;
  return done == n;
}

bool CFileObject::Write(const void* buffer, size_t n, size_t* written) {
  // Stays 0 if anything below throws, even though some bytes may have reached the file.
  if (written) *written = 0;
  if (m_fd < 0) Throw(EBADF);
  if (WriteAll(m_fd, static_cast<const char*>(buffer), n) < 0) Throw(errno);
  // For write-through files a failed sync is a failed write: the data is not on the disk.
  if ((m_flags & kWriteThrough) && SyncFailed(m_fd)) Throw(errno);
  if (written) *written = n;
  return true;
}

int64_t CFileObject::Seek(int64_t distance, SeekMethod method) {
  if (m_fd < 0) Throw(EBADF);
  const int whence = method == kBegin ? SEEK_SET : method == kCurrent ? SEEK_CUR : SEEK_END;
  const off_t pos = ::lseek(m_fd, static_cast<off_t>(distance), whence);
  // A position before the start of the file gives EINVAL and so kBadSeek.
  if (pos < 0) Throw(errno);
  return pos;
}

int64_t CFileObject::GetLength() const {
  if (m_fd < 0) Throw(EBADF);
  struct stat st{};
  // Asks the descriptor, so the current file position does not move.
  if (::fstat(m_fd, &st) != 0) Throw(errno);
  return st.st_size;
}

// Reports failure, or a closed file, by returning false instead of throwing.
bool CFileObject::Flush() { return m_fd >= 0 && !SyncFailed(m_fd); }

bool CFileObject::CopyTo(const QString& target, bool failIfExists) {
  // Also gives up the lock taken in Open; the source is then read through a descriptor of its own.
  Close();
  const int src = ::open(Native(m_path).constData(), O_RDONLY | O_CLOEXEC);
  if (src < 0) Throw(errno);
  struct stat st{};
  ::fstat(src, &st);
  const QByteArray dstPath = Native(target);
  const int dst = ::open(dstPath.constData(),
                         O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (failIfExists ? O_EXCL : O_TRUNC),
                         st.st_mode & 0777);
  if (dst < 0) {
    const int error = errno;
    ::close(src);
    Throw(error);
  }
  std::vector<char> buf(1 << 16);
  int error = 0;
  for (;;) {
    const ssize_t r = ::read(src, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      error = errno;
      break;
    }
    if (r == 0) break;
    if (WriteAll(dst, buf.data(), static_cast<size_t>(r)) < 0) {
      error = errno;
      break;
    }
  }
  ::close(src);
  // Closing can report a write error that was delayed until now. An earlier error is kept, as it
  // is the cause.
  if (::close(dst) != 0 && error == 0) error = errno;
  // A partly written target is removed, and the object stays closed when this throws.
  if (error != 0) {
    ::unlink(dstPath.constData());
    Throw(error);
  }
  Open();
  return true;
}

bool CFileObject::MoveTo(const QString& target) {
  Close();
  // Replaces an existing target in one step, but works only within one file system. On failure the
  // object stays closed and keeps its old path.
  if (::rename(Native(m_path).constData(), Native(target).constData()) != 0) Throw(errno);
  m_path = target;
  // The original options do not fit a moved file: kCreateNew would fail on the name that now
  // exists, and kCreateAlways would empty it. kOpenAlways keeps the contents.
  m_access = kGenericRead | kGenericWrite;
  m_shareMode = kShareRead;
  m_disposition = kOpenAlways;
  m_flags = 0;
  Open();
  return true;
}

void CFileObject::Delete() {
  // The object stays closed afterwards, though m_path is kept.
  Close();
  ::unlink(Native(m_path).constData());
}
