#include "setup/K7SetupArchive.h"
#include "setup/K7SetupFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7setup {

namespace {

constexpr int kEndRecordSize = 22;
constexpr int kMaxCommentSize = 65535;

quint32 Le32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return quint32(u[0]) | quint32(u[1]) << 8 | quint32(u[2]) << 16 | quint32(u[3]) << 24;
}
quint16 Le16(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return quint16(u[0] | u[1] << 8);
}

QString ZipError(zip_error_t* e) { return QString::fromUtf8(zip_error_strerror(e)); }

// Opens the archive that starts at `offset` of `path`, read-only.
zip_t* OpenAt(const QString& path, qint64 offset, QString* error) {
  const qint64 size = QFileInfo(path).size();
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_file_create(QFile::encodeName(path).constData(), zip_uint64_t(offset),
                                             zip_int64_t(size - offset), &ze);
  zip_t* za = src ? zip_open_from_source(src, ZIP_RDONLY, &ze) : nullptr;
  if (!za) {
    if (error) *error = QStringLiteral("%1: %2").arg(path, ZipError(&ze));
    if (src) zip_source_free(src);
  }
  zip_error_fini(&ze);
  return za;
}

QString Errno(const QString& what) { return QStringLiteral("%1: %2").arg(what, QString::fromLocal8Bit(::strerror(errno))); }

}  // namespace

qint64 FindAppendedArchive(const QString& path) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const qint64 size = f.size();
  if (size < kEndRecordSize) return -1;
  const qint64 tailSize = std::min<qint64>(size, kEndRecordSize + kMaxCommentSize);
  if (!f.seek(size - tailSize)) return -1;
  const QByteArray tail = f.read(tailSize);
  if (tail.size() != tailSize) return -1;
  // The end record is the last "PK\5\6" whose comment reaches exactly to the end of the file.
  for (qsizetype i = tail.size() - kEndRecordSize; i >= 0; --i) {
    if (tail[i] != 'P' || tail[i + 1] != 'K' || tail[i + 2] != 5 || tail[i + 3] != 6) continue;
    const char* rec = tail.constData() + i;
    if (i + kEndRecordSize + Le16(rec + 20) != tail.size()) continue;
    const qint64 endPos = size - tailSize + i;
    const qint64 start = endPos - qint64(Le32(rec + 12)) - qint64(Le32(rec + 16));
    if (start < 0) return -1;
    // The central directory must start where the record says.
    if (!f.seek(start + qint64(Le32(rec + 16)))) return -1;
    const QByteArray sig = f.read(4);
    if (Le32(rec + 12) != 0 && sig != QByteArray("PK\1\2", 4)) return -1;
    return start;
  }
  return -1;
}

bool IsSafeEntryName(const QString& name) {
  if (name.isEmpty() || name.startsWith(u'/') || name.contains(u'\\') || name.contains(QChar(0))) return false;
  QString body = name;
  if (body.endsWith(u'/')) body.chop(1);
  if (body.isEmpty()) return false;
  for (const QString& part : body.split(u'/')) {
    if (part.isEmpty() || part == u"." || part == u"..") return false;
  }
  return true;
}

CPayloadArchive::~CPayloadArchive() { Close(); }

void CPayloadArchive::Close() {
  if (m_zip) zip_discard(m_zip);
  m_zip = nullptr;
  m_entries.clear();
  m_indexes.clear();
}

bool CPayloadArchive::Open(const QString& path) {
  Close();
  m_error.clear();
  const qint64 offset = FindAppendedArchive(path);
  if (offset < 0) {
    m_error = QStringLiteral("%1: no payload archive").arg(path);
    return false;
  }
  m_zip = OpenAt(path, offset, &m_error);
  if (!m_zip) return false;
  const zip_int64_t count = zip_get_num_entries(m_zip, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(m_zip, zip_uint64_t(i), 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME)) {
      m_error = QStringLiteral("payload entry %1 cannot be read").arg(i);
      Close();
      return false;
    }
    PayloadEntry e;
    e.name = QString::fromUtf8(st.name);
    e.size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    e.isFolder = e.name.endsWith(u'/');
    if (!IsSafeEntryName(e.name)) {
      m_error = QStringLiteral("payload entry \"%1\" refused: not a plain relative path").arg(e.name);
      Close();
      return false;
    }
    zip_uint8_t opsys = 0;
    zip_uint32_t attr = 0;
    mode_t mode = e.isFolder ? (S_IFDIR | 0755) : (S_IFREG | 0644);
    if (zip_file_get_external_attributes(m_zip, zip_uint64_t(i), 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX &&
        (attr >> 16) != 0)
      mode = mode_t(attr >> 16);
    const mode_t type = mode & S_IFMT;
    if (type != 0 && type != (e.isFolder ? S_IFDIR : S_IFREG)) {
      m_error = QStringLiteral("payload entry \"%1\" refused: neither a file nor a folder").arg(e.name);
      Close();
      return false;
    }
    // The program folder is root's: no set-id bits, nobody else may write.
    e.mode = mode & 0755;
    m_entries.push_back(e);
    m_indexes.push_back(zip_uint64_t(i));
  }
  return true;
}

int CPayloadArchive::SizeMB() const {
  quint64 sum = 0;
  for (const PayloadEntry& e : m_entries) sum += (e.size + 32767) / 32768 * 32768;
  return int(sum >> 20) + 1;
}

bool CPayloadArchive::ExtractTo(size_t index, const QString& target) {
  if (!m_zip || index >= m_entries.size()) return false;
  const QByteArray path = QFile::encodeName(target);
  if (::unlink(path.constData()) != 0 && errno != ENOENT) {
    m_error = Errno(target);
    return false;
  }
  const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    m_error = Errno(target);
    return false;
  }
  zip_file_t* zf = zip_fopen_index(m_zip, m_indexes[index], 0);
  bool ok = zf != nullptr;
  if (!zf) m_error = QStringLiteral("%1: %2").arg(m_entries[index].name, QString::fromUtf8(zip_strerror(m_zip)));
  static thread_local char buf[65536];
  quint64 total = 0;
  while (ok) {
    const zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      m_error = QStringLiteral("%1: %2").arg(m_entries[index].name, QString::fromUtf8(zip_file_strerror(zf)));
      ok = false;
      break;
    }
    if (!WriteAllFd(fd, buf, size_t(n))) {
      m_error = Errno(target);
      ok = false;
    }
    total += quint64(n);
  }
  if (zf && zip_fclose(zf) != 0 && ok) {
    m_error = QStringLiteral("%1: damaged entry").arg(m_entries[index].name);
    ok = false;
  }
  if (ok && total != m_entries[index].size) {
    m_error = QStringLiteral("%1: short entry").arg(m_entries[index].name);
    ok = false;
  }
  if (ok && ::fchmod(fd, m_entries[index].mode) != 0) {
    m_error = Errno(target);
    ok = false;
  }
  if (::close(fd) != 0 && ok) {
    m_error = Errno(target);
    ok = false;
  }
  if (!ok) ::unlink(path.constData());
  return ok;
}

bool ReadAppendedEntry(const QString& path, const QString& entry, QByteArray* data) {
  const qint64 offset = FindAppendedArchive(path);
  if (offset < 0) return false;
  zip_t* za = OpenAt(path, offset, nullptr);
  if (!za) return false;
  bool ok = false;
  const QByteArray name = entry.toUtf8();
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(za, name.constData(), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size < (1u << 30)) {
    if (zip_file_t* zf = zip_fopen(za, name.constData(), 0)) {
      QByteArray bytes(qsizetype(st.size), Qt::Uninitialized);
      const zip_int64_t n = bytes.isEmpty() ? 0 : zip_fread(zf, bytes.data(), st.size);
      char probe;
      ok = n == zip_int64_t(st.size) && zip_fread(zf, &probe, 1) == 0;
      ok = zip_fclose(zf) == 0 && ok;
      if (ok) *data = bytes;
    }
  }
  zip_discard(za);
  return ok;
}

bool AppendArchiveWithEntry(const QString& path, const QString& entry, const QByteArray& data, QString* error) {
  // The archive is made in memory, then written behind the program in one go.
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &ze);
  zip_t* za = buffer ? zip_open_from_source(buffer, ZIP_TRUNCATE, &ze) : nullptr;
  if (!za) {
    *error = QStringLiteral("archive: %1").arg(ZipError(&ze));
    if (buffer) zip_source_free(buffer);
    zip_error_fini(&ze);
    return false;
  }
  zip_error_fini(&ze);
  zip_source_keep(buffer);
  const QByteArray name = entry.toUtf8();
  zip_source_t* s = zip_source_buffer(za, data.constData(), zip_uint64_t(data.size()), 0);
  const zip_int64_t idx = s ? zip_file_add(za, name.constData(), s, ZIP_FL_ENC_UTF_8) : -1;
  if (idx < 0 && s) zip_source_free(s);
  bool ok = idx >= 0 && zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, (S_IFREG | 0644u) << 16) == 0;
  if (!ok) {
    *error = QStringLiteral("archive: %1").arg(QString::fromUtf8(zip_strerror(za)));
    zip_discard(za);
    zip_source_free(buffer);
    return false;
  }
  if (zip_close(za) != 0) {
    *error = QStringLiteral("archive: %1").arg(QString::fromUtf8(zip_strerror(za)));
    zip_discard(za);
    zip_source_free(buffer);
    return false;
  }
  QByteArray bytes;
  if (zip_source_open(buffer) == 0) {
    char buf[65536];
    for (;;) {
      const zip_int64_t n = zip_source_read(buffer, buf, sizeof buf);
      if (n <= 0) break;
      bytes.append(buf, qsizetype(n));
    }
    zip_source_close(buffer);
  }
  zip_source_free(buffer);
  if (bytes.isEmpty()) {
    *error = QStringLiteral("archive: empty result");
    return false;
  }

  const qint64 old = FindAppendedArchive(path);
  const QByteArray file = QFile::encodeName(path);
  const int fd = ::open(file.constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    *error = Errno(path);
    return false;
  }
  struct stat st {};
  ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  const off_t at = old >= 0 ? off_t(old) : st.st_size;
  ok = ok && ::ftruncate(fd, at) == 0 && ::lseek(fd, at, SEEK_SET) == at &&
       WriteAllFd(fd, bytes.constData(), size_t(bytes.size())) && ::fsync(fd) == 0;
  if (!ok) *error = Errno(path);
  if (::close(fd) != 0 && ok) {
    *error = Errno(path);
    ok = false;
  }
  return ok;
}

bool WritePayloadArchive(const QString& stage, const QString& zipPath, const QStringList& first, QString* error) {
  const QDir root(stage);
  QStringList names;
  QDirIterator it(stage, QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
  while (it.hasNext()) {
    const QString p = it.next();
    if (QFileInfo(p).isSymLink()) {
      *error = QStringLiteral("%1: links are not carried in the payload").arg(p);
      return false;
    }
    names << root.relativeFilePath(p);
  }
  std::sort(names.begin(), names.end());
  for (auto f = first.rbegin(); f != first.rend(); ++f) {
    if (names.removeAll(*f) > 0) names.prepend(*f);
  }

  const QByteArray out = QFile::encodeName(zipPath);
  int err = 0;
  zip_t* za = zip_open(out.constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) {
    *error = QStringLiteral("%1: cannot create").arg(zipPath);
    return false;
  }
  for (const QString& n : names) {
    const QString full = root.filePath(n);
    struct stat st {};
    if (::stat(QFile::encodeName(full).constData(), &st) != 0) {
      *error = Errno(full);
      zip_discard(za);
      return false;
    }
    zip_source_t* s = zip_source_file(za, QFile::encodeName(full).constData(), 0, 0);
    const QByteArray name = n.toUtf8();
    const zip_int64_t idx = s ? zip_file_add(za, name.constData(), s, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      if (s) zip_source_free(s);
      *error = QStringLiteral("%1: %2").arg(full, QString::fromUtf8(zip_strerror(za)));
      zip_discard(za);
      return false;
    }
    zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_DEFLATE, 1);
    zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX,
                                     zip_uint32_t(S_IFREG | (st.st_mode & 07777)) << 16);
  }
  if (zip_close(za) != 0) {
    *error = QStringLiteral("%1: %2").arg(zipPath, QString::fromUtf8(zip_strerror(za)));
    zip_discard(za);
    return false;
  }
  return true;
}

}  // namespace k7setup
