#pragma once
// Binary data files (pools, tables, surveillance files, files hashed for comparison) are
// read and written through CFileObject: a thin owner of a POSIX file descriptor that
// remembers how the file was opened and turns every failed system call into a
// CFileException carrying errno and the path. The code that started a load or save catches
// it and asks the user through AskFileLoadError / AskFileSaveError (CFileOpDlg.h).
#include <QString>

#include <cstddef>
#include <cstdint>
#include <exception>

class CFileException : public std::exception {
 public:
  // Causes, in the numbering callers and stored values rely on.
  enum Cause : int {
    kNone = 0,
    kGeneric = 1,
    kFileNotFound = 2,
    kBadPath = 3,
    kTooManyOpenFiles = 4,
    kAccessDenied = 5,
    kInvalidFile = 6,
    kRemoveCurrentDir = 7,
    kDirectoryFull = 8,
    kBadSeek = 9,
    kHardIO = 10,
    kSharingViolation = 11,
    kLockViolation = 12,
    kDiskFull = 13,
    kEndOfFile = 14,
  };

  // From a failed system call: the cause mapped from errno (ENOENT in an existing folder is
  // kFileNotFound, in a missing one kBadPath).
  static CFileException FromErrno(int error, const QString& path);
  // Raised by readers of this system for their own findings (a table of the wrong size...):
  // cause kGeneric with a string id in place of the system error; the dialog shows that text.
  static CFileException FromStringId(unsigned stringId, const QString& path);

  CFileException(int cause, int osError, QString fileName, bool stringId = false);

  int GetCause() const { return m_cause; }
  // errno of the failed call, or the string id when IsStringId().
  int GetOsError() const { return m_osError; }
  bool IsStringId() const { return m_stringId; }
  const QString& GetFileName() const { return m_fileName; }
  // The description of the failure with the file name (not for string-id exceptions).
  QString GetErrorMessage() const;
  const char* what() const noexcept override { return m_what.constData(); }

 private:
  int m_cause;
  int m_osError;
  QString m_fileName;
  bool m_stringId;
  QByteArray m_what;
};

class CFileObject {
 public:
  // Access bits.
  static constexpr uint32_t kGenericRead = 0x80000000u;
  static constexpr uint32_t kGenericWrite = 0x40000000u;
  // Share bits: what other openers may do meanwhile. Without kShareWrite the file is
  // flock()ed (shared when this object only reads, exclusive when it writes), so a
  // conflicting open by another CFileObject fails with EWOULDBLOCK (kSharingViolation).
  static constexpr uint32_t kShareRead = 0x1u;
  static constexpr uint32_t kShareWrite = 0x2u;
  static constexpr uint32_t kShareDelete = 0x4u;
  enum Disposition : uint32_t {
    kCreateNew = 1,         // fails when the file exists
    kCreateAlways = 2,      // creates or truncates
    kOpenExisting = 3,      // fails when missing
    kOpenAlways = 4,        // opens or creates
    kTruncateExisting = 5,  // fails when missing, else truncates
  };
  // Flag bit: fsync after every write and before closing.
  static constexpr uint32_t kWriteThrough = 0x80000000u;
  enum SeekMethod { kBegin = 0, kCurrent = 1, kEnd = 2 };

  // Opens at once; throws CFileException when that fails. A name that is a symbolic link is
  // never opened (kBadPath): the file object does not follow links.
  CFileObject(QString path, uint32_t access, uint32_t shareMode, uint32_t disposition,
              uint32_t flags = 0);
  // Closes; a failure to close is logged (a destructor cannot throw).
  virtual ~CFileObject();
  CFileObject(const CFileObject&) = delete;
  CFileObject& operator=(const CFileObject&) = delete;

  // (Re)opens with the stored path and parameters.
  void Open();
  void Close();
  bool IsOpen() const { return m_fd >= 0; }
  int Fd() const { return m_fd; }

  // True only when all n bytes came; a short read at the end of the file gives false
  // without an exception. The count read goes to *got.
  bool Read(void* buffer, size_t n, size_t* got = nullptr);
  // Writes all n bytes (or throws). Write-through files are synced afterwards.
  bool Write(const void* buffer, size_t n, size_t* written = nullptr);
  int64_t Seek(int64_t distance, SeekMethod method);
  int64_t GetLength() const;
  // fsync; never throws.
  bool Flush();

  // Closes, copies the file to `target` and reopens it. Throws (with the source path,
  // leaving the object closed) when the copy fails; a partial target is removed.
  bool CopyTo(const QString& target, bool failIfExists);
  // Closes and renames the file onto `target` (an existing target, read-only or not, is
  // replaced atomically, so a failed move loses nothing). Throws with the old path when the
  // move fails (the object stays closed). Afterwards the object is open on `target` for
  // reading and writing, share read, open-always, no flags.
  bool MoveTo(const QString& target);
  // Closes and deletes the file (the unlink result is not looked at).
  void Delete();

  const QString& GetFilePath() const { return m_path; }

 private:
  [[noreturn]] void Throw(int error) const;

  int m_fd = -1;
  QString m_path;
  uint32_t m_access;
  uint32_t m_shareMode;
  uint32_t m_disposition;
  uint32_t m_flags;
};
