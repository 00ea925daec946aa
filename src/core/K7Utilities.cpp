/*
 * Turns error codes, version parts and IPv4 addresses into text, guards windows during long work,
 * and reads and writes data files with an optional check trailer. Tagged files meet in
 * TaggedFileTrailer: the writer appends what For and Encode produce, and the reader decodes the
 * same twelve bytes and compares them with the data it read. Output goes through QSaveFile, so a
 * target changes only when the commit succeeds.
 */
#include "core/K7Utilities.h"

#include "core/K7PathText.h"
#include "core/K7ServerControl.h"
#include "platform/K7Paths.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>

// ---- Error texts ---------------------------------------------------------------------------

QString FormatErrorText(int code) {
  char buf[256];
  // GNU strerror_r returns the text (possibly a static one), not an error code.
  const char* text = strerror_r(code, buf, sizeof buf);
  // fromLocal8Bit copies the text before buf goes out of scope. Code 2 starts with "2(0x00000002):
  // ".
  return QString::asprintf("%d(0x%08X): ", code, unsigned(code)) +
         QString::fromLocal8Bit(text ? text : "(null)");
}

QString GetLastErrorText() { return FormatErrorText(errno); }

// ---- Wait-cursor guards ----------------------------------------------------------------------

namespace {

// The cast yields null both with no application object and with a plain QCoreApplication.
bool HaveGui() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

QWidget* MainWindowOfApp() {
  if (!HaveGui()) return nullptr;
  // The active window can be a dialog, which the guards then act on.
  if (QWidget* w = QApplication::activeWindow()) return w->window();
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->isVisible()) return w;
  return nullptr;
}

}  // namespace

CWaitDisableWnd::CWaitDisableWnd(QWidget* window) : m_window(window) {
  if (!HaveGui()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_cursor = true;
  if (m_window) {
    // Read before the change: of two nested guards on one window, the inner one finds it disabled
    // and leaves it so; the outer one enables it again.
    m_wasEnabled = m_window->isEnabled();
    m_window->setEnabled(false);
  }
}

CWaitDisableWnd::~CWaitDisableWnd() {
  if (m_window && m_wasEnabled) m_window->setEnabled(true);
  // Qt stacks override cursors, so a guard may pop only the one it pushed; m_cursor stays false
  // when the constructor returned early.
  if (m_cursor) QApplication::restoreOverrideCursor();
}

CWaitDisableMainWnd::CWaitDisableMainWnd() : CWaitDisableWnd(MainWindowOfApp()) {}

CWaitEnableMainWnd::CWaitEnableMainWnd() : m_window(MainWindowOfApp()) {
  if (!HaveGui()) return;
  QApplication::setOverrideCursor(Qt::WaitCursor);
  m_cursor = true;
  if (m_window) {
    m_wasEnabled = m_window->isEnabled();
    m_window->setEnabled(true);
  }
}

CWaitEnableMainWnd::~CWaitEnableMainWnd() {
  // Without a GUI m_wasEnabled is false too, but m_window is null then, so nothing gets disabled.
  if (m_window && !m_wasEnabled) m_window->setEnabled(false);
  if (m_cursor) QApplication::restoreOverrideCursor();
}

// ---- Program ---------------------------------------------------------------------------------

QString GetProgramCommandLine(const QString& arguments) {
  QString path = K7ProgramPath();
  PathQuoteIfBlanks(path);
  // Null means no arguments; an empty but non-null string still adds the blank.
  if (!arguments.isNull()) path += u' ' + arguments;
  return path;
}

QString GetProgramVersion() {
  static const QString version = QStringLiteral("%1.%2.%3.%4")
                                     .arg(K7TOOL_VERSION_MAJOR)
                                     .arg(K7TOOL_VERSION_MINOR)
                                     .arg(K7TOOL_VERSION_PATCH)
                                     .arg(0);
  return version;
}

int GetProgramVersionNumber() {
  // The mask keeps each part within 0 to 15, and a part above 9 carries into the next decimal
  // place: 1.12.0 gives 1000 + 1200 = 2200.
  return (K7TOOL_VERSION_MAJOR & 15) * 1000 + (K7TOOL_VERSION_MINOR & 15) * 100 +
         (K7TOOL_VERSION_PATCH & 15) * 10 + 0;
}

void SetTitleWithVersion(QWidget* window) {
  if (!window) return;
  const QString version = GetProgramVersion();
  if (version.isEmpty()) return;
  // 65222 is " - Build " with its blanks.
  window->setWindowTitle(window->windowTitle() + u' ' + version + LoadK7String(65222) + QString::number(5));
}

// ---- Files -------------------------------------------------------------------------------------

bool FileExists(const QString& path) {
  const QFileInfo fi(path);
  return fi.exists() && !fi.isDir();
}

QString GetBackupFileName(const QString& path) {
  QString bak = path;
  PathStripExtension(bak);
  if (!PathAppendExtension(bak, u".bak")) return QString();
  // Keeps a backup from landing on its own source: "x.BAK" becomes "x.bak", which is equal when
  // case is ignored.
  if (bak.compare(path, Qt::CaseInsensitive) == 0) return QString();
  return bak;
}

void MakeValidFileName(QString& name) {
  PathTrimBlanks(name);
  // Characters are replaced one for one, so " a/b?.txt" ends as "a_b_.txt"; a name left empty by
  // the trimming stays empty.
  for (QChar& c : name) {
    const unsigned cls = PathGetCharClass(c);
    if (c.unicode() == 0 || cls == kPathCharInvalid || (cls & (kPathCharWild | kPathCharSeparator)))
      c = u'_';
  }
  // "." and ".." name folders, not files.
  if (name == QLatin1String(".") || name == QLatin1String("..")) name.fill(u'_');
}

std::uint32_t TaggedFileTrailer::ByteSum(QByteArrayView data) {
  std::uint32_t sum = 0;
  // char may be signed; without the cast a byte FF would subtract 1 instead of adding 255. The
  // bytes FF 02 sum to 257.
  for (char c : data) sum += static_cast<unsigned char>(c);
  return sum;
}

TaggedFileTrailer TaggedFileTrailer::For(QByteArrayView data, std::int32_t tag) {
  TaggedFileTrailer t;
  t.tag = tag;
  t.length = std::uint32_t(data.size());
  t.sum = ByteSum(data);
  return t;
}

namespace {

void PutU32(QByteArray& b, std::uint32_t v) {
  // Low byte first whatever the host's byte order: 0x01020304 is stored as 04 03 02 01.
  for (int i = 0; i < 4; ++i) b += char((v >> (8 * i)) & 0xFF);
}

// The caller makes sure that four bytes exist from `at` on; nothing is checked here.
std::uint32_t GetU32(QByteArrayView b, qsizetype at) {
  std::uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= std::uint32_t(std::uint8_t(b[at + i])) << (8 * i);
  return v;
}

}  // namespace

QByteArray TaggedFileTrailer::Encode() const {
  // The order tag, length, sum must match the offsets 0, 4 and 8 in Decode.
  QByteArray b;
  PutU32(b, std::uint32_t(tag));
  PutU32(b, length);
  PutU32(b, sum);
  return b;
}

TaggedFileTrailer TaggedFileTrailer::Decode(QByteArrayView twelveBytes) {
  TaggedFileTrailer t;
  // Short input gives a trailer of zeros, which is no error mark; ReadTaggedFile therefore checks
  // the size before it calls this.
  if (twelveBytes.size() < kSize) return t;
  t.tag = std::int32_t(GetU32(twelveBytes, 0));
  t.length = GetU32(twelveBytes, 4);
  t.sum = GetU32(twelveBytes, 8);
  return t;
}

bool ReadTaggedFile(const QString& path, QByteArray* data, qint64 size, int tag) {
  QFile f(path);
  if (!f.open(QIODevice::ReadOnly)) return false;
  // A tagged file of 112 bytes holds 100 bytes of data. One shorter than the trailer gives a
  // negative size, which the next line rejects.
  if (size < 0) size = f.size() - (tag == kNoTag ? 0 : TaggedFileTrailer::kSize);
  if (size < 0 || size > 0xFFFFFFFFLL) return false;
  QByteArray bytes = f.read(size);
  if (bytes.size() != size) return false;
  if (tag != kNoTag) {
    // Read from where the data ended, so with an explicit size the trailer must follow directly
    // after that many bytes.
    const QByteArray raw = f.read(TaggedFileTrailer::kSize);
    if (raw.size() != TaggedFileTrailer::kSize) return false;
    const TaggedFileTrailer t = TaggedFileTrailer::Decode(raw);
    if (t.tag != tag || t.length != std::uint32_t(size) || t.sum != TaggedFileTrailer::ByteSum(bytes))
      return false;
  }
  // *data is touched only on success; a null pointer just checks the file.
  if (data) *data = std::move(bytes);
  return true;
}

std::optional<QByteArray> LoadTaggedFile(const QString& path, int tag) {
  QByteArray data;
  if (!ReadTaggedFile(path, &data, -1, tag)) return std::nullopt;
  return data;
}

bool WriteTaggedFile(const QString& path, QByteArrayView data, int tag) {
  if (data.size() > 0xFFFFFFFFLL) return false;
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  bool ok = f.write(data.data(), data.size()) == data.size();
  if (ok && tag != kNoTag) {
    const QByteArray trailer = TaggedFileTrailer::For(data, tag).Encode();
    ok = f.write(trailer) == trailer.size();
  }
  if (!ok) {
    // After cancelWriting, commit discards the temporary file and leaves the target as it was.
    f.cancelWriting();
    f.commit();
    return false;
  }
  // The commit itself can fail, so its result decides.
  return f.commit();
}

bool SaveResourceToFile(const QString& resourcePath, const QString& folder) {
  QFile res(resourcePath);
  if (!res.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = res.readAll();
  QString target = folder.isEmpty() ? k7::DataFolder() : folder;
  if (!PathAppendComponent(target, QFileInfo(resourcePath).fileName())) return false;
  QSaveFile out(target);
  if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size()) {
    out.cancelWriting();
    out.commit();
    return false;
  }
  return out.commit();
}

// ---- Names and addresses --------------------------------------------------------------------

QString GetLocalUserName() {
  const QString name = k7::CurrentUserName();
  return name.isEmpty() ? QStringLiteral("K7Tool user") : name;
}

QString GetLocalComputerName() {
  const QString name = k7::ComputerName();
  return name.isEmpty() ? QStringLiteral("local machine") : name;
}

QString IpAddressToText(std::uint32_t networkOrderAddress) {
  const std::uint32_t host = ntohl(networkOrderAddress);
  if (host == 0x7F000001u || host == 0xFFFFFFFFu) return QStringLiteral("localhost");
  return QStringLiteral("%1.%2.%3.%4")
      .arg(host >> 24)
      .arg((host >> 16) & 0xFF)
      .arg((host >> 8) & 0xFF)
      .arg(host & 0xFF);
}
