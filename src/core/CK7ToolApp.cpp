/*
 * Gives the program its settings, data file paths and material table through one shared
 * application object. Each settings call resolves the profile path and opens the INI file afresh,
 * so changes by other processes are seen at once and nothing is cached. Integers and binary data
 * are converted to text and pass through the string functions. The material table, in contrast, is
 * loaded on first use and then kept, under a mutex separate from the one that guards the profile
 * path.
 */
#include "core/CK7ToolApp.h"

#include "core/CFileObject.h"
#include "core/CFileOpDlg.h"
#include "core/K7BuiltInTables.h"
#include "core/CIniFile.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "platform/K7Paths.h"

#include <QCoreApplication>
#include <QDir>
#include <QThread>
#include <QFile>
#include <QFileInfo>

#include <atomic>
#include <cerrno>

namespace {

std::atomic<CK7ToolApp*> g_app{nullptr};

// Like strtol with base 0 restricted to decimal and "0x" hex: what the classic integer
// profile read accepted.
int ParseProfileInt(QStringView s) {
  // Parsing stops at the first character that is no digit of the base: "0x1F" gives 31, "12abc"
  // gives 12, "abc" gives 0. A leading zero does not mean octal, so "010" gives 10.
  qsizetype i = 0;
  while (i < s.size() && (s[i] == u' ' || s[i] == u'\t')) ++i;
  bool negative = false;
  if (i < s.size() && (s[i] == u'-' || s[i] == u'+')) negative = s[i++] == u'-';
  int base = 10;
  if (i + 1 < s.size() && s[i] == u'0' && (s[i + 1] == u'x' || s[i + 1] == u'X')) {
    base = 16;
    i += 2;
  }
  quint32 v = 0;
  for (; i < s.size(); ++i) {
    const int d = s[i].isDigit() ? s[i].digitValue()
                  : (base == 16 && QStringLiteral("abcdef").contains(s[i].toLower()))
                      ? 10 + (s[i].toLower().unicode() - u'a')
                      : -1;
    if (d < 0 || d >= base) break;
    v = v * quint32(base) + quint32(d);  // wraps like the 32-bit original
  }
  return negative ? -int(v) : int(v);
}

}  // namespace

CK7ToolApp::CK7ToolApp() {
  CK7ToolApp* expected = nullptr;
  // Only the first living instance registers; a later one leaves the pointer alone.
  g_app.compare_exchange_strong(expected, this);
}

CK7ToolApp::~CK7ToolApp() {
  CK7ToolApp* self = this;
  // Clears the pointer only if it refers to this object, so destroying a second instance does not
  // unregister the first.
  g_app.compare_exchange_strong(self, nullptr);
}

CK7ToolApp* K7App() {
  if (CK7ToolApp* app = g_app.load()) return app;
  // The fallback registers itself through its constructor, and an application object built
  // afterwards does not replace it. The real object must therefore exist before the first call of
  // this function.
  static CK7ToolApp fallback;
  // Loaded again because another thread may have registered its object before the fallback was
  // built; that object then wins.
  CK7ToolApp* app = g_app.load();
  return app ? app : &fallback;
}

// ---- Settings ----------------------------------------------------------------------------

QString CK7ToolApp::ProfilePath() const {
  {
    QMutexLocker lock(&m_mutex);
    if (!m_profilePath.isEmpty()) return m_profilePath;
  }
  // Reached with the mutex released; it protects only the explicit path, which takes precedence
  // over the per-user default.
  return GetDataFilePath(QString(), QString(), GetLocalUserName() + QStringLiteral(".INI"));
}

void CK7ToolApp::SetProfilePath(const QString& path) {
  QMutexLocker lock(&m_mutex);
  m_profilePath = path;
}

int CK7ToolApp::GetProfileInt(const QString& section, const QString& key, int defaultValue) const {
  const auto v = CIniFile(ProfilePath()).ReadString(section, key);
  // The default stands in for a missing or empty value only; text without a leading number yields
  // 0.
  if (!v || v->isEmpty()) return defaultValue;
  return ParseProfileInt(*v);
}

bool CK7ToolApp::WriteProfileInt(const QString& section, const QString& key, int value) {
  return WriteProfileString(section, key, QString::number(value));
}

bool CK7ToolApp::ReadProfileStringUtf8(const QString& section, const QString& key,
                                       QString* value) const {
  if (!value) return false;
  const auto v = CIniFile(ProfilePath()).ReadString(section, key);
  *value = v.value_or(QString());
  // An empty value counts as absent, so the string getters return their default for "key=" too.
  // The output is overwritten in either case, with an empty string on failure.
  return !value->isEmpty();
}

QString CK7ToolApp::GetProfileString(const QString& section, const QString& key,
                                     const QString& defaultValue) const {
  QString v;
  return ReadProfileStringUtf8(section, key, &v) ? v : defaultValue;
}

QString CK7ToolApp::GetProfileStringRes(const QString& section, const QString& key,
                                        unsigned defaultStringId) const {
  QString v;
  return ReadProfileStringUtf8(section, key, &v) ? v : LoadK7String(defaultStringId);
}

bool CK7ToolApp::WriteProfileString(const QString& section, const QString& key,
                                    const QString& value) {
  CIniFile ini(ProfilePath());
  // A null string removes the key, while an empty but non-null one is stored as "key=".
  if (value.isNull()) return ini.DeleteKey(section, key);
  return ini.WriteString(section, key, value);
}

bool CK7ToolApp::DeleteProfileSection(const QString& section) {
  return CIniFile(ProfilePath()).DeleteSection(section);
}

QString CK7ToolApp::EncodeProfileBinary(QByteArrayView data) {
  QString s;
  s.reserve(data.size() * 2);
  for (char c : data) {
    const auto b = static_cast<unsigned char>(c);
    // The low half of the byte comes first, each half as a letter from A to P: 0x1F becomes "PB".
    // Decoding relies on this order, and stored values depend on it.
    s += QChar(u'A' + (b & 0x0F));
    s += QChar(u'A' + (b >> 4));
  }
  return s;
}

QByteArray CK7ToolApp::DecodeProfileBinary(QStringView letters) {
  // Two letters make one byte, so an odd last letter is ignored. Letters outside A to P are not
  // rejected; the result is merely cut to 8 bits.
  QByteArray out(letters.size() / 2, '\0');
  for (qsizetype i = 0; i < out.size(); ++i) {
    const int lo = letters[2 * i].unicode() - u'A';
    const int hi = letters[2 * i + 1].unicode() - u'A';
    out[i] = static_cast<char>((hi * 16 + lo) & 0xFF);
  }
  return out;
}

bool CK7ToolApp::GetProfileBinary(const QString& section, const QString& key,
                                  QByteArray* data) const {
  QString text;
  if (!ReadProfileStringUtf8(section, key, &text)) return false;
  if (data) *data = DecodeProfileBinary(text);
  return true;
}

bool CK7ToolApp::WriteProfileBinary(const QString& section, const QString& key,
                                    QByteArrayView data) {
  return WriteProfileString(section, key, EncodeProfileBinary(data));
}

int CK7ToolApp::ReadProfileBinary(const QString& section, const QString& key, void* buf,
                                  int capacity) const {
  QByteArray data;
  // Data larger than the buffer is not copied in part; the caller gets 0, the same as for a
  // missing key.
  if (!GetProfileBinary(section, key, &data) || data.size() > capacity || !buf) return 0;
  memcpy(buf, data.constData(), size_t(data.size()));
  return int(data.size());
}

QStringList CK7ToolApp::GetProfileKeyNames(const QString& section) const {
  return CIniFile(ProfilePath()).KeyNames(section);
}

int CK7ToolApp::GetProfileKeyCount(const QString& section) const {
  return int(GetProfileKeyNames(section).size());
}

bool CK7ToolApp::GetProfileKeyName(const QString& section, int index, QString* name) const {
  // The file is read again for every call, so an index is valid only as long as no key is added or
  // removed in between. To walk all keys, take the whole list once.
  const QStringList names = GetProfileKeyNames(section);
  if (index < 0 || index >= names.size()) return false;
  if (name) *name = names[index];
  return true;
}

// ---- Data files --------------------------------------------------------------------------

QString CK7ToolApp::GetDataFilePath(const QString&, const QString&, const QString& defaultName) {
  // The first two arguments have no effect. Backslashes separate folders as slashes do, and "."
  // and ".." parts are dropped, so "..\Sub\A.bin" becomes "Sub/A.bin" below the data folder.
  QString name = defaultName;
  name.replace(u'\\', u'/');
  QStringList parts;
  for (const QString& p : name.split(u'/', Qt::SkipEmptyParts))
    if (p != QLatin1String(".") && p != QLatin1String("..")) parts << p;
  const QString folder = k7::DataFolder();
  return parts.isEmpty() ? folder + u'/' : folder + u'/' + parts.join(u'/');
}

// ---- Tables ------------------------------------------------------------------------------

QByteArrayView CK7ToolApp::GetCharacteristicTable() const { return BuiltInCharacteristicTable(); }

QByteArray CK7ToolApp::LoadMaterialFile(const QString& path) {
  QFile f(path);
  // A missing file is not an error: the table is built from no records, and the user is not asked.
  if (!f.exists()) return MaterialTableFromRecords({});
  if (!f.open(QIODevice::ReadOnly)) throw CFileException::FromErrno(errno, path);
  const qint64 size = f.size();
  // The file must hold whole records; a remainder means it is cut off or of another kind, and is
  // reported before anything is read.
  if (size % kMaterialRecordSize != 0) throw CFileException::FromStringId(62048, path);
  const QByteArray records = f.read(size);
  if (records.size() != size) throw CFileException(CFileException::kEndOfFile, 0, path);
  return MaterialTableFromRecords(records);
}

QByteArray CK7ToolApp::GetMaterialTable() {
  // Held during loading and the user's decision, so other threads wait here for the outcome.
  QMutexLocker lock(&m_materialMutex);
  if (m_materialLoaded) return m_materialTable;
  QString path = GetDataFilePath(QStringLiteral("Paths"), QStringLiteral("K7DefMat.Bin"),
                                 QStringLiteral("K7DefMat.Bin"));
  for (;;) {
    try {
      // A throw leaves the stored table and the loaded flag as they were, because both are set
      // only after a successful load.
      m_materialTable = LoadMaterialFile(path);
      m_materialLoaded = true;
      return m_materialTable;
    } catch (const CFileException& e) {
      // The main window owns the dialog when the question comes from the GUI thread.
      QWidget* owner = QCoreApplication::instance() &&
                               QThread::currentThread() == QCoreApplication::instance()->thread()
                           ? m_mainWindow.data()
                           : nullptr;
      // Retry and backup go round the outer loop, the latter with a new path. Any other answer
      // returns an empty table without setting the loaded flag, so the next call starts over with
      // the default file.
      switch (AskFileLoadError(e, owner, false)) {
        case CFileOpDlg::kRetry: continue;
        case CFileOpDlg::kBackup:
          path = GetBackupFileName(path);
          if (path.isEmpty()) return {};
          continue;
        default: return {};
      }
    }
  }
}

void CK7ToolApp::SetMaterialTable(const QByteArray& table) {
  QMutexLocker lock(&m_materialMutex);
  m_materialTable = table;
  // Marks the table as loaded, so a table set before the first GetMaterialTable keeps the file
  // from being read.
  m_materialLoaded = true;
}
