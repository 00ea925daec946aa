#pragma once
// Reading the archives that carry controller files: backups, data archives of the D7ar and the
// Ferlo unit, and the update programs whose images are an archive appended to the program. An
// archive appended without adjusted offsets is found through its end record and opened at its
// own offset. Every entry is checked against its expected size before anything is read, so a
// hostile archive cannot make us inflate more than the caller asked for.
#include <QByteArray>
#include <QString>

#include <cstdint>
#include <memory>

enum class ArchiveEntryStatus {
  Ok,
  NoEntry,        // the archive has no entry of that index
  NotEncrypted,   // the entry is stored without a password
  WrongSize,      // the entry's size is outside what the caller accepts
  ReadFailed,     // wrong password, damaged data or CRC error
};

class CDataArchive {
 public:
  CDataArchive();
  ~CDataArchive();
  CDataArchive(const CDataArchive&) = delete;
  CDataArchive& operator=(const CDataArchive&) = delete;

  // Opens the file as an archive (also one appended to a program). False when it is none.
  bool Open(const QString& path, const QByteArray& password);
  bool IsOpen() const { return m_zip != nullptr; }
  void Close();

  // The archive's global comment as 8-bit text (empty when there is none).
  QString Comment() const;
  std::int64_t EntryCount() const;

  // Extracts an encrypted entry whose uncompressed size lies within [minSize, maxSize].
  ArchiveEntryStatus Extract(int index, std::uint64_t minSize, std::uint64_t maxSize, QByteArray* out) const;
  // Shorthand for an exact size.
  ArchiveEntryStatus ExtractExact(int index, std::uint64_t size, QByteArray* out) const {
    return Extract(index, size, size, out);
  }

 private:
  struct Zip;
  Zip* m_zip = nullptr;
  QByteArray m_password;
};

// The offset at which an archive appended to other data starts (0 for a plain archive or one
// whose offsets were adjusted to the whole file); -1 when the file holds no end record.
qint64 FindArchiveStart(const QString& path);
