#pragma once
// ZIP archives appended to an executable: the installer's payload behind K7Setup, and the
// install log behind the installed K7Remove. Such an archive is an ordinary ZIP whose offsets
// count from its own first byte; it is found from its end record and opened as a libzip file
// source that starts there.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <sys/types.h>
#include <vector>

struct zip;

namespace k7setup {

// Offset of the archive appended to `path`, -1 when the file ends in no ZIP archive.
qint64 FindAppendedArchive(const QString& path);

// Whether a payload entry name may be extracted below the install folder: a relative path of
// plain components (no "..", no ".", no empty component, no backslash, no leading "/"), with
// an optional trailing "/" for a folder. Names are UTF-8 and kept as they are.
bool IsSafeEntryName(const QString& name);

struct PayloadEntry {
  QString name;        // relative path, "/" separated; a folder ends in "/"
  quint64 size = 0;    // uncompressed bytes
  mode_t mode = 0644;  // permission bits to give the extracted file
  bool isFolder = false;
};

// The payload archive of an installer, read-only.
class CPayloadArchive {
 public:
  CPayloadArchive() = default;
  ~CPayloadArchive();
  CPayloadArchive(const CPayloadArchive&) = delete;
  CPayloadArchive& operator=(const CPayloadArchive&) = delete;

  // Opens the archive appended to `path` (or `path` itself when it is a plain ZIP) and reads
  // its entry list. Refuses the whole archive when one entry has an unsafe name or is neither
  // a regular file nor a folder (a link could point anywhere). False with ErrorText() set.
  bool Open(const QString& path);
  void Close();
  const std::vector<PayloadEntry>& Entries() const { return m_entries; }
  QString ErrorText() const { return m_error; }

  // MB needed: each entry's size rounded up to 32768 bytes, summed, >> 20, + 1.
  int SizeMB() const;

  // Writes entry `index` to `target` as a new file (an existing file is unlinked first, so a
  // running program keeps its old copy and no link is followed) with the entry's mode. The
  // CRC is checked. False with ErrorText() set.
  bool ExtractTo(size_t index, const QString& target);

 private:
  zip* m_zip = nullptr;
  std::vector<PayloadEntry> m_entries;
  std::vector<quint64> m_indexes;  // libzip index of each entry
  QString m_error;
};

// The bytes of entry `entry` of the archive appended to `path`; false when there is none.
bool ReadAppendedEntry(const QString& path, const QString& entry, QByteArray* data);

// Appends a new archive with one entry to `path` (an archive already appended is cut off
// first). The file keeps its mode. False with *error set.
bool AppendArchiveWithEntry(const QString& path, const QString& entry, const QByteArray& data, QString* error);

// Writes the payload archive of folder `stage`: every file and folder below it, sorted by name
// but with the files named in `first` at the front, each file with its permission bits.
// Deflate level 1 keeps the build fast; the payload is not meant to be small.
bool WritePayloadArchive(const QString& stage, const QString& zipPath, const QStringList& first, QString* error);

}  // namespace k7setup
