#pragma once
// Opening files where another account might have placed a name first.
//
// Every open here goes through a folder descriptor and never follows a symbolic link at the
// name it opens (O_NOFOLLOW), so a link planted in a folder cannot redirect a write or a read of
// a privileged process. A name that exists but is a link, is not a regular file, or belongs to
// an account other than the expected ones (this process's, root's or the folder's owner's) is
// refused and the refusal is logged (category "platform.files"). Files that are created get the
// fixed mode passed in, whatever the umask and whatever mode an old file had.
#include <QByteArray>
#include <QString>

#include <sys/stat.h>
#include <sys/types.h>

namespace k7 {

// An owned file descriptor (closed on destruction). -1 is "none".
class CFd {
 public:
  CFd() = default;
  explicit CFd(int fd) : m_fd(fd) {}
  CFd(CFd&& o) noexcept : m_fd(o.Release()) {}
  CFd& operator=(CFd&& o) noexcept;
  CFd(const CFd&) = delete;
  CFd& operator=(const CFd&) = delete;
  ~CFd();
  int Get() const { return m_fd; }
  bool Valid() const { return m_fd >= 0; }
  int Release() {
    const int fd = m_fd;
    m_fd = -1;
    return fd;
  }

 private:
  int m_fd = -1;
};

// Opens a folder (read-only, O_DIRECTORY) without following a link at its last component.
// An invalid descriptor with errno set when it is no folder or cannot be opened.
CFd OpenFolder(const QString& path);

// True when `st` belongs to this process's effective account, to root, or to `folderOwner`
// (the owner of the folder that holds it; pass uid_t(-1) for none).
bool ExpectedOwner(const struct stat& st, uid_t folderOwner);

// Opens `name` (one plain file name, no '/') inside the folder `dirFd`.
//  flags: O_RDONLY / O_WRONLY / O_RDWR, optionally O_CREAT, O_EXCL, O_TRUNC, O_APPEND;
//         O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK are added (O_NONBLOCK is cleared again after the
//         open, it only keeps a planted FIFO from blocking the open).
//  mode:  the mode a created file gets (set with fchmod, so the umask does not matter).
//  checkOwner: refuse a file of an unexpected owner (see ExpectedOwner).
// The result is a regular file, or invalid with errno set (ELOOP for a link, EPERM for a
// wrong owner, EINVAL for something that is not a regular file or a bad name); a refusal
// other than ENOENT is logged with the path for the reader.
CFd OpenFileIn(int dirFd, const QByteArray& name, int flags, mode_t mode, bool checkOwner);

// The same for a whole path: its folder is opened with OpenFolder, its file with OpenFileIn.
CFd OpenFileNoFollow(const QString& path, int flags, mode_t mode, bool checkOwner);

// Reads a whole regular file opened with OpenFileNoFollow (no owner check). False when it
// cannot be opened or read; *missing tells a file that does not exist.
bool ReadFileNoFollow(const QString& path, QByteArray* out, bool* missing = nullptr, qint64 maxBytes = 64 << 20);

// Replaces `name` in the folder `dirFd` by `bytes`: a new temporary file (O_CREAT|O_EXCL,
// never through a link) with `mode`, written, synced and renamed over the name. False with
// errno set when it failed; the temporary file is then removed.
bool ReplaceFileIn(int dirFd, const QByteArray& name, const QByteArray& bytes, mode_t mode);
// The same for a whole path.
bool ReplaceFileNoFollow(const QString& path, const QByteArray& bytes, mode_t mode);

// Opens the folder `relative` below the folder `rootFd` one component at a time, never
// following a link and never leaving the root ("..", an absolute path and links are refused).
// With `create`, missing folders are made with `mode`. Each folder on the way must belong to
// an expected owner (see ExpectedOwner, with the root folder's owner). Invalid with errno set
// on refusal (logged).
CFd OpenFolderBelow(int rootFd, const QString& relative, bool create, mode_t mode);

// A folder that only its owner may change: it is a real folder (not a link), belongs to this
// process's account or to root (for root also to the server's account "k7tool"), and neither
// its group nor others may write it. A folder of
// this process's account that others may write is tightened (its group and other write bits
// are removed, and the change logged). Returns the open folder, or invalid (logged) when the
// folder cannot be made private.
CFd OpenPrivateFolder(const QString& path);

}  // namespace k7
