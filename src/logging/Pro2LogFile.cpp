/*
 * Reads existing log files and works out names and files for new ones. For reading, CReader opens
 * a file, ReadHeader brings its header to one common image and leaves the position at the first
 * record, and Next steps on from there. For writing, ExpandLogFileSpec fills in a backslash
 * template, NativeLogPath turns the result into a file-system path and CreateLogFile claims a name
 * that is still free. Only CReader keeps state between calls.
 */
#include "logging/Pro2LogFile.h"

#include "core/ByteOrder.h"
#include "core/Cp1252.h"
#include "core/K7Utilities.h"

#include "platform/SafeFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <cstring>
#include <fcntl.h>

namespace pro2log {

namespace {

// Magics compared as two 32-bit words, as every reader of these files does.
bool MagicIs(const uint8_t* p, const char* magic) { return std::memcmp(p, magic, 8) == 0; }

QString Two(int v) { return QStringLiteral("%1").arg(v, 2, 10, QLatin1Char('0')); }

// A value from outside (controller, PLC, peer server) as one plain name part.
QString PlainPart(QString s) {
  for (QChar& c : s)
    if (c == u'/' || c == u'\\' || c == u':') c = u'_';
  return s;
}

// The text ends at the first NUL or after max bytes, so a completely filled field needs no
// terminator. With max 0 the pointer is not read and may be null.
QString TextOfBytes(const uint8_t* p, int max) {
  int n = 0;
  while (n < max && p[n] != 0) ++n;
  return FromCp1252(QByteArrayView(reinterpret_cast<const char*>(p), n));
}

}  // namespace

size_t HeaderSizeOfMagic(const uint8_t* first8) {
  if (MagicIs(first8, "PRO2LOG3")) return kHeaderSizeLong;
  if (MagicIs(first8, "K7PR2LOG")) return kHeaderSizeShort;
  if (MagicIs(first8, "K7TOOLOG")) return kHeaderSizeOld;
  return 0;
}

std::optional<Header> ReadHeader(QFile& file, size_t* headerSize) {
  // The image starts zeroed, so whatever a shorter form does not supply stays 0.
  Header h{};
  if (file.read(reinterpret_cast<char*>(h.data()), kHeaderSizeOld) != qint64(kHeaderSizeOld)) return std::nullopt;
  const size_t size = HeaderSizeOfMagic(h.data());
  if (size == 0) return std::nullopt;
  // Short forms carry their part number only at 48: it becomes the start of the area.
  std::memcpy(h.data() + kPartNumberAt, h.data() + kShortPartNumberAt, kShortPartNumberSize);
  // This read must follow the copy above. For the 2126-byte form it brings 2062 bytes from offset
  // 64 on and overwrites the copied part number with the real area at 78; for the 78-byte form it
  // brings 14 bytes, ends at 77 and leaves the copy in place.
  if (size > kHeaderSizeOld) {
    const qint64 more = qint64(size - kHeaderSizeOld);
    if (file.read(reinterpret_cast<char*>(h.data()) + kHeaderSizeOld, more) != more) return std::nullopt;
  }
  if (headerSize) *headerSize = size;
  return h;
}

// Defined here because the header only forward-declares QFile, and unique_ptr needs the complete
// type to destroy it.
CReader::CReader() = default;
CReader::~CReader() = default;

bool CReader::Open(const QString& path) {
  m_file = std::make_unique<QFile>(path);
  if (!m_file->open(QIODevice::ReadOnly)) return false;
  const auto h = ReadHeader(*m_file, &m_headerSize);
  if (!h) return false;
  m_header = *h;
  return true;
}

// Call it only after Open has returned true. The seam info is written for type 1 only, so an Entry
// used again still holds the previous seam's bytes after any other record.
bool CReader::Next(Entry* e, bool loadSamples) {
  if (!m_file || !m_file->isOpen()) return false;
  e->offset = m_file->pos();
  e->samples.clear();
  e->cut = false;
  if (m_file->read(reinterpret_cast<char*>(e->record.data()), kRecordSize) != qint64(kRecordSize)) return false;
  if (e->record[8] != kRecSeamData) return true;
  if (m_file->read(reinterpret_cast<char*>(e->seamInfo.data()), kSeamInfoSize) != qint64(kSeamInfoSize))
    return false;
  // The count is widened before the multiplication, so even the largest 32-bit count does not
  // overflow. The read below is limited to what the file still holds, whatever the count claims.
  const qint64 bytes = qint64(GetU32(e->seamInfo.data())) * qint64(kSampleSize);
  const qint64 left = m_file->size() - m_file->pos();
  if (loadSamples) {
    e->samples = m_file->read(std::min(bytes, std::max<qint64>(left, 0)));
    // Drops a partial sample at the end: with a count of 100 (800 bytes) and 500 bytes left, 496
    // bytes or 62 samples remain and the entry is marked cut.
    e->samples.truncate(e->samples.size() - e->samples.size() % qint64(kSampleSize));
  }
  e->cut = left < bytes;
  // A loading read has already moved the position, so only the skipping case advances here. A cut
  // entry goes to the end of the file, which makes the next call return false.
  m_file->seek(m_file->pos() + (loadSamples ? 0 : std::min(bytes, left)));
  if (e->cut) m_file->seek(m_file->size());
  return true;
}

// ---- File names ----------------------------------------------------------------------------

QString AppendLogPath(const QString& folder, const QString& spec) {
  QString f = folder;
  QString s = spec;
  while (f.endsWith(u'\\') || f.endsWith(u'/')) f.chop(1);
  while (s.startsWith(u'\\') || s.startsWith(u'/')) s.remove(0, 1);
  if (f.isEmpty()) return s;
  if (s.isEmpty()) return f + u'\\';
  return f + u'\\' + s;
}

QString ExpandLogFileSpec(const QString& tmpl, const SpecValues& v) {
  struct Tag {
    const char* name;
    int id;
  };
  // Longer tags before the ones they begin with.
  static const Tag kTags[] = {{"%%", 0},     {"%COM", 1},  {"%K7", 2},   {"%YYYY", 3}, {"%YY", 4},  {"%MON", 5},
                              {"%DD", 6},    {"%H24", 7},  {"%H12", 8},  {"%MIN", 9},  {"%SS", 10}, {"%AP", 11},
                              {"%PNS", 12},  {"%PNX", 13}, {"%PND", 14}, {"%IP", 15},  {"%PRT", 16}, {"%SVR", 17}};
  const QDate d = v.localTime.date();
  const QTime t = v.localTime.time();
  // Without a part-number pointer the count is 0, so the part-number tags below never touch a null
  // pointer.
  const int count = std::clamp(v.partNumber ? v.partNumberCount : 0, 0, int(kPartNumberSize));
  QString out;
  out.reserve(tmpl.size() + 64);
  for (qsizetype i = 0; i < tmpl.size();) {
    if (tmpl[i] != u'%') {
      out += tmpl[i++];
      continue;
    }
    const Tag* hit = nullptr;
    for (const Tag& tag : kTags) {
      const QLatin1StringView name(tag.name);
      // Near the end of the template mid() returns fewer characters, so a tag that is cut off does
      // not match. Inserted values are not scanned again: "%%COM" gives the plain text "%COM".
      if (QStringView(tmpl).mid(i, name.size()).compare(name, Qt::CaseInsensitive) == 0) {
        hit = &tag;
        break;
      }
    }
    if (!hit) {
      out += tmpl[i++];  // a '%' that starts no tag
      continue;
    }
    i += qsizetype(std::strlen(hit->name));
    switch (hit->id) {
      case 0: out += u'%'; break;
      case 1: out += QStringLiteral("COM") + Two(v.com); break;
      case 2: out += PlainPart(TextOfBytes(reinterpret_cast<const uint8_t*>(v.deviceName.constData()),
                                           int(v.deviceName.size())));
        break;
      case 3: out += QStringLiteral("%1").arg(d.year(), 4, 10, QLatin1Char('0')); break;
      case 4: out += Two(d.year() % 100); break;
      case 5: out += Two(d.month()); break;
      case 6: out += Two(d.day()); break;
      case 7: out += Two(t.hour()); break;
      case 8: out += Two((t.hour() - 1) % 12 + 1); break;  // truncating: hour 0 gives 00
      case 9: out += Two(t.minute()); break;
      case 10: out += Two(t.second()); break;
      case 11: out += t.hour() > 11 ? QStringLiteral("PM") : QStringLiteral("AM"); break;
      case 12: out += PlainPart(TextOfBytes(v.partNumber ? v.partNumber : nullptr, v.partNumber ? count : 0)); break;
      // Trailing zero bytes are dropped only when 16 or more bytes were fetched. Three bytes 01 A0
      // 00 give "01A000", while 16 bytes of 01 A0 and zeros give "01A0".
      case 13: {
        int n = count;
        if (count >= 16)
          while (n > 0 && v.partNumber[n - 1] == 0) --n;
        for (int k = 0; k < n; ++k) out += QStringLiteral("%1").arg(v.partNumber[k], 2, 16, QLatin1Char('0')).toUpper();
        break;
      }
      // Up to four bytes form a number, the first being the most significant: 00 00 01 02 gives
      // "0000000258". Ten digits hold every 32-bit value.
      case 14: {
        uint32_t number = 0;
        for (int k = 0; k < std::min(count, 4); ++k) number = number << 8 | v.partNumber[k];
        out += QStringLiteral("%1").arg(number, 10, 10, QLatin1Char('0'));
        break;
      }
      case 15: out += IpAddressToText(v.serverAddress); break;
      case 16: out += QString::number(v.serverPort); break;
      case 17: out += PlainPart(v.serverName); break;
      default: break;
    }
  }
  // Runs over the inserted values too. A ':' in the first two positions stays, so "C:\a 10:30"
  // becomes "C:\a 10.30" and keeps its drive.
  for (qsizetype i = 0; i < out.size(); ++i) {
    QChar& c = out[i];
    const char16_t u = c.unicode();
    if (u == u'/') c = u'\\';
    else if (u < 0x20 || u == u'"' || u == u'<' || u == u'>' || u == u'|' || u == u'*' || u == u'?') c = u'_';
    else if (u == u':' && i >= 2) c = u'.';
  }
  return out;
}

QString NativeLogPath(const QString& expanded, const QString& root) {
  const bool absolute = expanded.startsWith(u'\\');
  QStringList parts;
  for (QString part : expanded.split(u'\\', Qt::SkipEmptyParts)) {
    if (part == u"." || part == u"..") part = QStringLiteral("_");
    parts << part;
  }
  const QString joined = parts.join(u'/');
  if (absolute) return u'/' + joined;
  return QDir(root).filePath(joined);
}

void CreateLogFolders(const QString& nativePath) { QDir().mkpath(QFileInfo(nativePath).absolutePath()); }

// Only looks and creates nothing, so the name is not reserved. The number goes before the last
// dot: "a.b.log" becomes "a.b_0001.log". A name whose only dot comes first counts as all stem.
QString FreeLogFileName(const QString& nativePath) {
  if (!QFileInfo::exists(nativePath)) return nativePath;
  const QFileInfo fi(nativePath);
  const QString name = fi.fileName();
  const qsizetype dot = name.lastIndexOf(u'.');
  const QString stem = dot > 0 ? name.left(dot) : name;
  const QString ext = dot > 0 ? name.mid(dot) : QString();
  const QDir dir = fi.dir();
  for (int n = 1;; ++n) {
    const QString candidate = dir.filePath(QStringLiteral("%1_%2%3").arg(stem).arg(n, 4, 10, QLatin1Char('0')).arg(ext));
    if (!QFileInfo::exists(candidate)) return candidate;
  }
}

int CreateLogFile(const QString& nativePath, const QString& confinement, QString* created) {
  const QFileInfo fi(nativePath);
  const QString folder = QDir::cleanPath(fi.absolutePath());
  k7::CFd dir;
  if (!confinement.isEmpty()) {
    const QString root = QDir::cleanPath(QDir(confinement).absolutePath());
    // The added slash keeps a sibling such as "/logs2" from passing as a folder below "/logs".
    if (folder != root && !folder.startsWith(root + u'/')) {
      qWarning("log file %s refused: outside the log folder %s", QFile::encodeName(nativePath).constData(),
               QFile::encodeName(root).constData());
      return -1;
    }
    const k7::CFd rootFd = k7::OpenFolder(root);
    if (!rootFd.Valid()) return -1;
    dir = k7::OpenFolderBelow(rootFd.Get(), folder.mid(root.size()).mid(1), true, 0750);
  } else {
    QDir().mkpath(folder);
    dir = k7::OpenFolder(folder);
  }
  if (!dir.Valid()) return -1;
  const QString name = fi.fileName();
  const qsizetype dot = name.lastIndexOf(u'.');
  const QString stem = dot > 0 ? name.left(dot) : name;
  const QString ext = dot > 0 ? name.mid(dot) : QString();
  for (int n = 0; n < 100000; ++n) {
    const QString candidate = n == 0 ? name : QStringLiteral("%1_%2%3").arg(stem).arg(n, 4, 10, QLatin1Char('0')).arg(ext);
    // O_EXCL makes the check and the creation one step, so two writers that try the same name
    // cannot both get it; the loser moves on to the next number.
    k7::CFd fd = k7::OpenFileIn(dir.Get(), QFile::encodeName(candidate), O_WRONLY | O_CREAT | O_EXCL, 0640, true);
    if (fd.Valid()) {
      *created = QDir(folder).filePath(candidate);
      // The caller owns the descriptor from here and must close it.
      return fd.Release();
    }
    // Only a taken name is worth another try; any other error ends the search.
    if (errno != EEXIST) return -1;
  }
  return -1;
}

QDateTime LocalTimeOfFileTime(uint64_t fileTime) {
  // The number of 100 ns steps from 1601 to 1970. Earlier times give 1970 itself, since the
  // unsigned subtraction would wrap.
  constexpr uint64_t kUnixEpoch = 116444736000000000ull;
  const qint64 ms = fileTime >= kUnixEpoch ? qint64((fileTime - kUnixEpoch) / 10000) : 0;
  return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toLocalTime();
}

}  // namespace pro2log
