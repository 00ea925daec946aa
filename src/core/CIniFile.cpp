#include "core/CIniFile.h"

#include "platform/SafeFiles.h"

#include <QFile>
#include <QFileInfo>
#include <QLoggingCategory>
#include <QStringDecoder>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <functional>
#include <optional>

Q_DECLARE_LOGGING_CATEGORY(lcCoreSettings)
Q_LOGGING_CATEGORY(lcCoreSettings, "core.settings")

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

QByteArray Trimmed(const QByteArray& s) {
  qsizetype b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.mid(b, e - b);
}

// UTF-8 to text keeping a leading U+FEFF: QString::fromUtf8 drops it as a byte-order mark,
// but inside a line it is part of a name or value (the file's own mark is removed on reading).
QString FromUtf8(const QByteArray& utf8) {
  QStringDecoder decode(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless | QStringDecoder::Flag::ConvertInitialBom);
  return decode(utf8);
}

bool SameName(const QByteArray& utf8, QStringView name) {
  return FromUtf8(utf8).compare(name, Qt::CaseInsensitive) == 0;
}

// One parsed line. kind: 0 other (blank, comment, junk), 1 section header, 2 key line.
struct Line {
  int kind = 0;
  QByteArray name;   // section name or key, trimmed
  QByteArray value;  // key lines: trimmed value
};

Line ParseLine(const QByteArray& raw) {
  Line l;
  const QByteArray t = Trimmed(raw);
  if (t.isEmpty() || t[0] == ';' || t[0] == '#') return l;
  if (t[0] == '[') {
    qsizetype end = t.indexOf(']');
    if (end < 0) end = t.size();
    l.kind = 1;
    l.name = Trimmed(t.mid(1, end - 1));
    return l;
  }
  const qsizetype eq = t.indexOf('=');
  if (eq <= 0) return l;
  l.kind = 2;
  l.name = Trimmed(t.left(eq));
  l.value = Trimmed(t.mid(eq + 1));
  return l;
}

// Lines of the file without their line ends (LF or CRLF); a UTF-8 byte-order mark is dropped.
QList<QByteArray> SplitLines(QByteArray data) {
  if (data.startsWith("\xEF\xBB\xBF")) data.remove(0, 3);
  QList<QByteArray> lines = data.split('\n');
  if (!lines.isEmpty() && lines.last().isEmpty()) lines.removeLast();
  for (QByteArray& l : lines)
    if (l.endsWith('\r')) l.chop(1);
  return lines;
}

// The file's bytes; a missing file, a link or anything but a regular file reads as empty.
QByteArray ReadAll(const QString& path) {
  QByteArray data;
  k7::ReadFileNoFollow(path, &data);
  return data;
}

// Index range [begin, end) of the lines of the first section matching `section` (begin is
// the header line), or begin = -1.
struct Range {
  qsizetype begin = -1, end = -1;
};

Range FindSection(const QList<QByteArray>& lines, QStringView section) {
  Range r;
  for (qsizetype i = 0; i < lines.size(); ++i) {
    const Line l = ParseLine(lines[i]);
    if (l.kind != 1) continue;
    if (r.begin >= 0) {
      r.end = i;
      return r;
    }
    if (SameName(l.name, section)) r.begin = i;
  }
  if (r.begin >= 0) r.end = lines.size();
  return r;
}

qsizetype FindKey(const QList<QByteArray>& lines, const Range& r, QStringView key) {
  for (qsizetype i = r.begin + 1; i < r.end; ++i) {
    const Line l = ParseLine(lines[i]);
    if (l.kind == 2 && SameName(l.name, key)) return i;
  }
  return -1;
}

bool ValidSection(QStringView s) {
  return !s.contains(u']') && !s.contains(u'\n') && !s.contains(u'\r');
}

bool ValidKey(QStringView k) {
  const QString t = k.trimmed().toString();
  return !t.isEmpty() && !t.contains(u'=') && !t.contains(u'\n') && !t.contains(u'\r') &&
         !t.startsWith(u'[') && !t.startsWith(u';') && !t.startsWith(u'#');
}

// Settings files get this mode whatever mode an older file had: the writer reads and writes,
// its group reads (the server's "SYSTEM.ini" in the server's folder is read by the members'
// GUIs); a user's own files are kept private by their folder (0700).
constexpr mode_t kSettingsMode = 0640;

// Runs `change` on the file's lines under the writers' lock and replaces the file by the
// result. `change` returns false to refuse; true with `*dirty` false leaves the file as it is.
// Lock file, old file and new file are opened inside the folder's descriptor without following
// links: a link or a file of another account planted under one of the names is refused.
bool Modify(const QString& path, const std::function<bool(QList<QByteArray>&, bool*)>& change) {
  const QFileInfo fi(path);
  const k7::CFd dir = k7::OpenFolder(fi.absolutePath());
  if (!dir.Valid()) {
    qCWarning(lcCoreSettings) << "cannot open folder of" << path << strerror(errno);
    return false;
  }
  const QByteArray name = QFile::encodeName(fi.fileName());
  const k7::CFd lock = k7::OpenFileIn(dir.Get(), "." + name + ".lock", O_RDWR | O_CREAT, 0600, true);
  if (!lock.Valid()) {
    qCWarning(lcCoreSettings) << "cannot open lock of" << path << strerror(errno);
    return false;
  }
  int rc;
  do rc = ::flock(lock.Get(), LOCK_EX); while (rc != 0 && errno == EINTR);
  if (rc != 0) return false;  // closing the descriptor releases the flock
  // The file's bytes for a change: empty when it does not exist yet; nothing when it exists but
  // cannot be read or is not this writer's to change (a change made on nothing would replace
  // the whole file by its own line).
  std::optional<QByteArray> before;
  {
    k7::CFd old = k7::OpenFileIn(dir.Get(), name, O_RDONLY, 0, true);
    if (!old.Valid() && errno == ENOENT) {
      before = QByteArray();
    } else if (old.Valid()) {
      QFile f;
      if (f.open(old.Get(), QIODevice::ReadOnly, QFileDevice::DontCloseHandle)) {
        QByteArray data = f.readAll();
        if (f.error() == QFileDevice::NoError) before = std::move(data);
      }
    }
  }
  if (!before) {
    qCWarning(lcCoreSettings) << "cannot read" << path << "- not changed";
    return false;
  }
  QList<QByteArray> lines = SplitLines(*before);
  bool dirty = true;
  if (!change(lines, &dirty)) return false;
  if (!dirty) return true;
  QByteArray out;
  for (const QByteArray& l : lines) {
    out += l;
    out += '\n';
  }
  if (!k7::ReplaceFileIn(dir.Get(), name, out, kSettingsMode)) {
    qCWarning(lcCoreSettings) << "cannot write" << path << strerror(errno);
    return false;
  }
  return true;
}

}  // namespace

std::optional<QByteArray> CIniFile::ReadValue(QStringView section, QStringView key) const {
  const QList<QByteArray> lines = SplitLines(ReadAll(m_path));
  const Range r = FindSection(lines, section);
  if (r.begin < 0) return std::nullopt;
  const qsizetype i = FindKey(lines, r, key);
  if (i < 0) return std::nullopt;
  return ParseLine(lines[i]).value;
}

std::optional<QString> CIniFile::ReadString(QStringView section, QStringView key) const {
  const auto v = ReadValue(section, key);
  if (!v) return std::nullopt;
  return FromUtf8(*v);
}

QStringList CIniFile::KeyNames(QStringView section) const {
  QStringList names;
  const QList<QByteArray> lines = SplitLines(ReadAll(m_path));
  const Range r = FindSection(lines, section);
  for (qsizetype i = r.begin + 1; r.begin >= 0 && i < r.end; ++i) {
    const Line l = ParseLine(lines[i]);
    if (l.kind == 2) names << FromUtf8(l.name);
  }
  return names;
}

QStringList CIniFile::SectionNames() const {
  QStringList names;
  for (const QByteArray& raw : SplitLines(ReadAll(m_path))) {
    const Line l = ParseLine(raw);
    if (l.kind != 1) continue;
    const QString n = FromUtf8(l.name);
    if (!names.contains(n, Qt::CaseInsensitive)) names << n;
  }
  return names;
}

bool CIniFile::WriteString(QStringView section, QStringView key, QStringView value) {
  return WriteValue(section, key, value.toUtf8());
}

bool CIniFile::WriteValue(QStringView section, QStringView key, const QByteArray& utf8Value) {
  if (!ValidSection(section) || !ValidKey(key) || utf8Value.contains('\n') ||
      utf8Value.contains('\r'))
    return false;
  const QByteArray keyUtf8 = key.trimmed().toUtf8();
  return Modify(m_path, [&](QList<QByteArray>& lines, bool*) {
    const Range r = FindSection(lines, section);
    if (r.begin < 0) {
      if (!lines.isEmpty() && !Trimmed(lines.last()).isEmpty()) lines << QByteArray();
      lines << "[" + section.trimmed().toUtf8() + "]";
      lines << keyUtf8 + "=" + utf8Value;
      return true;
    }
    const qsizetype i = FindKey(lines, r, key.trimmed());
    if (i >= 0) {
      // Keep the key as it is spelt in the file.
      lines[i] = ParseLine(lines[i]).name + "=" + utf8Value;
      return true;
    }
    qsizetype at = r.begin + 1;
    for (qsizetype j = r.begin + 1; j < r.end; ++j)
      if (ParseLine(lines[j]).kind == 2) at = j + 1;
    lines.insert(at, keyUtf8 + "=" + utf8Value);
    return true;
  });
}

bool CIniFile::DeleteKey(QStringView section, QStringView key) {
  return Modify(m_path, [&](QList<QByteArray>& lines, bool* dirty) {
    const Range r = FindSection(lines, section);
    const qsizetype i = r.begin < 0 ? -1 : FindKey(lines, r, key.trimmed());
    if (i < 0) {
      *dirty = false;
      return true;
    }
    lines.removeAt(i);
    return true;
  });
}

bool CIniFile::DeleteSection(QStringView section) {
  return Modify(m_path, [&](QList<QByteArray>& lines, bool* dirty) {
    const Range r = FindSection(lines, section);
    if (r.begin < 0) {
      *dirty = false;
      return true;
    }
    lines.remove(r.begin, r.end - r.begin);
    return true;
  });
}
