/*
 * Reads password-protected entries from a ZIP archive through libzip, including an archive
 * appended to another file. Open tries the file as a whole first and then from the position
 * FindArchiveStart works out from the end record. The libzip handle and the password are kept
 * until Close, which Open and the destructor also call. Extract hands out data only for an
 * encrypted entry of an accepted size that was read to its end without an error.
 */
#include "devicetree/CDataArchive.h"

#include "core/Cp1252.h"

#include <QFile>

#include <zip.h>

#include <algorithm>
#include <limits>

// Exists only while an archive is open; Open creates it once it has a handle, so za is not null
// when m_zip is set.
struct CDataArchive::Zip {
  zip_t* za = nullptr;
};

namespace {

constexpr qint64 kEndRecordSize = 22;
// The comment length is a 16-bit field, so the end record begins within the last 22 + 65535 bytes.
constexpr qint64 kMaxCommentSize = 65535;

std::uint32_t U32At(const QByteArray& b, qint64 at) {
  const auto* p = reinterpret_cast<const std::uint8_t*>(b.constData() + at);
  return std::uint32_t(p[0]) | std::uint32_t(p[1]) << 8 | std::uint32_t(p[2]) << 16 | std::uint32_t(p[3]) << 24;
}

zip_t* OpenAt(const QByteArray& file, qint64 start) {
  zip_error_t error;
  zip_error_init(&error);
  // Length -1 means up to the end of the file. Offsets inside the archive then count from start.
  zip_source_t* src = zip_source_file_create(file.constData(), zip_uint64_t(start), -1, &error);
  if (!src) {
    zip_error_fini(&error);
    return nullptr;
  }
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
  // libzip takes over the source only when the open succeeds; after a failure it still belongs to
  // this function.
  if (!za) zip_source_free(src);
  zip_error_fini(&error);
  return za;
}

}  // namespace

qint64 FindArchiveStart(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const qint64 size = f.size();
  if (size < kEndRecordSize) return -1;
  const qint64 tailStart = std::max<qint64>(0, size - kEndRecordSize - kMaxCommentSize);
  if (!f.seek(tailStart)) return -1;
  const QByteArray tail = f.readAll();
  // The last end record whose comment length reaches exactly to the end of the file.
  for (qint64 i = tail.size() - kEndRecordSize; i >= 0; --i) {
    if (tail.at(i) != 'P' || tail.at(i + 1) != 'K' || tail.at(i + 2) != 5 || tail.at(i + 3) != 6) continue;
    const qint64 commentLength = std::uint8_t(tail.at(i + 20)) | std::uint8_t(tail.at(i + 21)) << 8;
    // Rejects a signature that merely occurs inside a comment or other data.
    if (i + kEndRecordSize + commentLength != tail.size()) continue;
    const qint64 endRecord = tailStart + i;
    const qint64 dirSize = U32At(tail, i + 12);
    const qint64 dirOffset = U32At(tail, i + 16);
    // The directory ends where the end record begins, so the difference to its stored offset is
    // the length of whatever precedes the archive. End record at 1600, directory size 100 and
    // offset 500 give start 1000; an ordinary archive gives 0.
    const qint64 start = endRecord - dirSize - dirOffset;
    return start >= 0 ? start : -1;
  }
  return -1;
}

CDataArchive::CDataArchive() = default;

CDataArchive::~CDataArchive() { Close(); }

void CDataArchive::Close() {
  if (m_zip) {
    zip_discard(m_zip->za);
    delete m_zip;
    m_zip = nullptr;
  }
  m_password.fill('\0');
  m_password.clear();
}

bool CDataArchive::Open(const QString& path, const QByteArray& password) {
  // The previous archive is given up first, so a failed Open leaves the object closed.
  Close();
  const QByteArray file = QFile::encodeName(path);
  int err = 0;
  zip_t* za = zip_open(file.constData(), ZIP_RDONLY, &err);
  if (!za) {
    // An archive appended to a program without adjusted offsets: open it where it starts.
    const qint64 start = FindArchiveStart(path);
    // Start 0 would only repeat the open that just failed, and -1 means no usable end record.
    if (start > 0) za = OpenAt(file, start);
  }
  if (!za) return false;
  m_zip = new Zip{za};
  m_password = password;
  return true;
}

QString CDataArchive::Comment() const {
  if (!m_zip) return {};
  int length = 0;
  // Raw bytes are requested so that libzip does not convert the text before it is decoded as code
  // page 1252 here.
  const char* text = zip_get_archive_comment(m_zip->za, &length, ZIP_FL_ENC_RAW);
  return text && length > 0 ? FromCp1252(QByteArrayView(text, length)) : QString();
}

std::int64_t CDataArchive::EntryCount() const { return m_zip ? zip_get_num_entries(m_zip->za, 0) : 0; }

ArchiveEntryStatus CDataArchive::Extract(int index, std::uint64_t minSize, std::uint64_t maxSize,
                                         QByteArray* out) const {
  // Cleared before the checks, so every result except Ok leaves out empty.
  out->clear();
  if (!m_zip || index < 0 || index >= EntryCount()) return ArchiveEntryStatus::NoEntry;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(m_zip->za, zip_uint64_t(index), 0, &st) != 0) return ArchiveEntryStatus::NoEntry;
  if (!(st.valid & ZIP_STAT_ENCRYPTION_METHOD) || st.encryption_method == ZIP_EM_NONE)
    return ArchiveEntryStatus::NotEncrypted;
  // Both limits are inclusive and are checked before the buffer is allocated from the size in the
  // archive.
  if (!(st.valid & ZIP_STAT_SIZE) || st.size < minSize || st.size > maxSize ||
      st.size > std::uint64_t(std::numeric_limits<int>::max()))
    return ArchiveEntryStatus::WrongSize;
  zip_file_t* f = zip_fopen_index_encrypted(m_zip->za, zip_uint64_t(index), 0, m_password.constData());
  if (!f) return ArchiveEntryStatus::ReadFailed;
  QByteArray data(qsizetype(st.size), Qt::Uninitialized);
  zip_int64_t total = 0;
  while (total < zip_int64_t(st.size)) {
    // A single read may return less than requested, so reading goes on until the size is reached
    // or an error or early end occurs.
    const zip_int64_t n = zip_fread(f, data.data() + total, st.size - zip_uint64_t(total));
    if (n <= 0) break;
    total += n;
  }
  // One read past the end makes libzip check the CRC even when the loop ended exactly.
  char probe;
  const bool atEnd = total == zip_int64_t(st.size) && zip_fread(f, &probe, 1) == 0;
  // Closed before the results are judged, so the entry is released on failure as well.
  const bool closed = zip_fclose(f) == 0;
  if (!atEnd || !closed) return ArchiveEntryStatus::ReadFailed;
  *out = std::move(data);
  return ArchiveEntryStatus::Ok;
}
