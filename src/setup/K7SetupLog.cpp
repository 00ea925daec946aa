/*
 * Formats and parses the lines of the install log and owns the temporary file that collects them.
 * One tag table serves both directions: FormatLogLine looks up the text for a tag, ParseSetupLog
 * looks for that text at the start of a line. CSetupLogFile needs a successful Open before Write
 * or Reset can work. Its lines pass through FormatLogLine and WriteAllFd to the descriptor,
 * Contents reads them back, and Remove or the destructor deletes the file.
 */
#include "setup/K7SetupLog.h"
#include "setup/K7SetupFiles.h"

#include <QDir>
#include <QFile>

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace k7setup {

namespace {

struct TagName {
  LogTag tag;
  const char* text;
};
// A new LogTag needs a row here; without one it would be written with an empty tag and not be
// recognised when read back.
constexpr TagName kTags[] = {
    {LogTag::kDelDir, "[DEL_DIR]"},         {LogTag::kDelFile, "[DEL_FILE]"},
    {LogTag::kDelLnk, "[DEL_LNK]"},         {LogTag::kDelService, "[DEL_SERVICE]"},
    {LogTag::kRunProgram, "[RUN_PROGRAM]"}, {LogTag::kDelRegKey, "[DEL_REGKEY]"},
    {LogTag::kDelRegVal, "[DEL_REGVAL]"},
};

}  // namespace

const char* LogTagText(LogTag tag) {
  for (const TagName& t : kTags)
    if (t.tag == tag) return t.text;
  return "";
}

QByteArray FormatLogLine(LogTag tag, const QString& argument) {
  QByteArray line(LogTagText(tag));
  line += ' ';
  line += argument.toUtf8();
  line += "\r\n";
  return line;
}

std::vector<LogEntry> ParseSetupLog(const QByteArray& text) {
  std::vector<LogEntry> entries;
  qsizetype start = 0;
  while (start < text.size()) {
    qsizetype end = text.indexOf('\n', start);
    // A last line without a line end still counts: it runs to the end of the text, and start then
    // lies past the size, which ends the loop.
    if (end < 0) end = text.size();
    QByteArray line = text.mid(start, end - start);
    start = end + 1;
    if (line.endsWith('\r')) line.chop(1);
    for (const TagName& t : kTags) {
      const QByteArray prefix = QByteArray(t.text) + ' ';
      if (!line.startsWith(prefix)) continue;
      // The argument is what follows the first "] ".
      entries.push_back({t.tag, QString::fromUtf8(line.mid(line.indexOf("] ") + 2))});
      break;
    }
  }
  return entries;
}

QString FormatCommandLine(const QString& program, const QStringList& arguments) {
  const auto quote = [](const QString& s) {
    QString q = s;
    // Backslashes must be doubled before quotes are escaped; the other way round, the backslashes
    // added for the quotes would be doubled too. a"b becomes "a\"b".
    q.replace(u'\\', QStringLiteral("\\\\")).replace(u'"', QStringLiteral("\\\""));
    return u'"' + q + u'"';
  };
  QString line = quote(program);
  for (const QString& a : arguments) {
    line += u' ';
    // An empty argument has to be quoted, or it would vanish when the line is split again.
    const bool plain = !a.isEmpty() && !a.contains(u' ') && !a.contains(u'"') && !a.contains(u'\\') &&
                       !a.contains(u'\t');
    line += plain ? a : quote(a);
  }
  return line;
}

QStringList SplitCommandLine(const QString& commandLine) {
  QStringList parts;
  QString current;
  // `have` tells an empty quoted argument from a mere gap: "" between blanks yields an empty part,
  // while two blanks in a row yield nothing.
  bool inQuotes = false, have = false;
  for (qsizetype i = 0; i < commandLine.size(); ++i) {
    const QChar c = commandLine[i];
    if (c == u'\\' && i + 1 < commandLine.size() && (commandLine[i + 1] == u'"' || commandLine[i + 1] == u'\\')) {
      // Stepping over the escaped character keeps an escaped quote from opening or closing a
      // group.
      current += commandLine[++i];
      have = true;
    } else if (c == u'"') {
      inQuotes = !inQuotes;
      have = true;
    } else if (!inQuotes && (c == u' ' || c == u'\t')) {
      if (have) parts << current;
      current.clear();
      have = false;
    } else {
      current += c;
      have = true;
    }
  }
  if (inQuotes) return {};
  if (have) parts << current;
  return parts;
}

bool SplitRegValue(const QString& argument, QString* manifest, QString* key) {
  const qsizetype slash = argument.lastIndexOf(u'\\');
  // Both sides must be non-empty: "/a/m\Key" gives "/a/m" and "Key", while "\Key" and "/a/m\" are
  // refused and leave the outputs untouched.
  if (slash <= 0 || slash + 1 >= argument.size()) return false;
  *manifest = argument.left(slash);
  *key = argument.mid(slash + 1);
  return true;
}

CSetupLogFile::~CSetupLogFile() { Remove(); }

bool CSetupLogFile::Open(const QString& folder) {
  // Drops a file that is still open, so a second Open leaks neither its descriptor nor the file.
  Remove();
  const QString dir = folder.isEmpty() ? QDir::tempPath() : folder;
  QByteArray name = QFile::encodeName(dir + QStringLiteral("/K7S-XXXXXX"));
  // mkstemp creates the file with O_EXCL and mode 0600 under a random name.
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  m_fd = fd;
  // mkostemp has replaced the X characters in `name` by now, so the real path can only be taken
  // after the call.
  m_path = QFile::decodeName(name);
  return true;
}

bool CSetupLogFile::Reset() {
  if (m_fd < 0) return false;
  // Truncating does not move the write position; without the seek the next line would land behind
  // a gap of zero bytes.
  return ::ftruncate(m_fd, 0) == 0 && ::lseek(m_fd, 0, SEEK_SET) == 0;
}

bool CSetupLogFile::Write(LogTag tag, const QString& argument) {
  if (m_fd < 0) return false;
  const QByteArray line = FormatLogLine(tag, argument);
  return WriteAllFd(m_fd, line.constData(), size_t(line.size()));
}

QByteArray CSetupLogFile::Contents() const {
  QByteArray all;
  if (m_fd < 0) return all;
  char buf[65536];
  off_t pos = 0;
  for (;;) {
    // pread leaves the descriptor's position alone, so later writes still append at the end.
    const ssize_t n = ::pread(m_fd, buf, sizeof buf, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    all.append(buf, n);
    pos += n;
  }
  return all;
}

void CSetupLogFile::Remove() {
  if (m_fd < 0) return;
  ::unlink(QFile::encodeName(m_path).constData());
  ::close(m_fd);
  // Makes a second call, such as the one from the destructor, return at once.
  m_fd = -1;
  m_path.clear();
}

}  // namespace k7setup
