/*
 * Finds the *.lng shared libraries in a folder, checks the file and its ELF note before loading
 * it, and makes one of them the source of the program's texts. Load begins with Unload, so English
 * is in force while the module's texts are compared with the English ones; the filtered table then
 * goes into one process-wide string source guarded by a lock, and Qt's translation and the locale
 * follow. The library stays loaded until the next Unload, because its functions are called later.
 * The functions at the end keep the chosen language in the profile and open the PDF manual.
 */
#include "core/K7LanguageModule.h"

#include "core/CK7ToolApp.h"
#include "core/CProgramSecurity.h"
#include "core/K7AppServices.h"
#include "core/K7CommandIds.h"
#include "core/K7Elevation.h"
#include "core/K7Format.h"
#include "core/K7LanguageNote.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "platform/K7Paths.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <QFileInfo>
#include <QHash>
#include <QLibrary>
#include <QLibraryInfo>
#include <QLocale>
#include <QLoggingCategory>
#include <QProcess>
#include <QReadWriteLock>
#include <QRegularExpression>
#include <QTranslator>

#include <elf.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <clocale>
#include <cstring>
#include <memory>

Q_LOGGING_CATEGORY(lcLanguage, "core.language")

namespace {
// The manual's file is missing; no program could show it.
constexpr unsigned kIdsNoManualFile = 64711;
// The manual exists, but neither a configured viewer nor the desktop could open it.
constexpr unsigned kIdsNoPdfViewer = 64712;
}  // namespace

namespace {

using GetLangNamesFn = int (*)(const char16_t**, const char16_t**, const char16_t**);
using GetTextFn = const char16_t* (*)();
using SetLocaleFn = int (*)();
using GetTopicIdFn = int (*)(const char*);
using GetNarrowFn = const char* (*)();


// The built-in home page and news feed: the maker's site, the same one the update check asks
// ("Online"/"Site" of the installation's k7tool.conf, so that a relocated site needs no new
// build; never the user's own settings, which would let anyone point the GUI elsewhere).
QString MakerSite() {
  // Callers append paths that begin with '/', so all trailing slashes are cut. A value made of
  // slashes alone ends up empty and takes the default like a missing one.
  QString s = ComputerSetting(QStringLiteral("Online"), QStringLiteral("Site")).trimmed();
  while (s.endsWith(u'/')) s.chop(1);
  return s.isEmpty() ? QStringLiteral("https://www.torvane.example") : s;
}

// The installed translation: one object for the life of the process, so that a reader on
// another thread never sees it disappear; its table is swapped under the lock.
class CLanguageStrings : public IK7StringSource {
 public:
  // On false, *text is left untouched. The text is copied while the read lock is held, so a Set on
  // another thread cannot replace the table during the copy.
  bool Lookup(unsigned id, QString* text) const override {
    QReadLocker l(&m_lock);
    const auto it = m_table.constFind(id);
    if (it == m_table.constEnd()) return false;
    *text = *it;
    return true;
  }
  // The caller builds the table before the lock is taken, so readers do not wait for parsing or
  // checking.
  void Set(QHash<unsigned, QString> table) {
    QWriteLocker l(&m_lock);
    m_table = std::move(table);
  }

 private:
  mutable QReadWriteLock m_lock;
  QHash<unsigned, QString> m_table;
};

// The first call creates the object and registers it. The initialisation of a local static runs
// once even when several threads arrive together, so there is no second registration.
CLanguageStrings& Strings() {
  static CLanguageStrings* s = [] {
    auto* p = new CLanguageStrings;  // never freed: installed as the string source for good
    SetK7StringSource(p);
    return p;
  }();
  return *s;
}

// Qt's own dialogs and widgets (the file dialogs, an edit field's context menu) follow the
// module's language where Qt ships a translation for it; the module's language code comes
// from its home page ("/de/k7tool/..."). An empty code returns them to English.
void SetQtTranslation(const QString& homePage) {
  static QTranslator* installed = nullptr;
  // Without an application object no translator can be installed or removed. This happens when the
  // loader is destroyed at process exit, after the application object.
  if (!QCoreApplication::instance()) return;
  if (installed) {
    QCoreApplication::removeTranslator(installed);
    delete installed;
    installed = nullptr;
  }
  // A home page containing "/de/k7tool/" gives "de". An empty page or one of another form gives an
  // empty code, which leaves Qt in English.
  static const QRegularExpression codeRx(QStringLiteral("/([a-z]{2})/k7tool/"));
  QString code = codeRx.match(homePage).captured(1);
  if (code.isEmpty()) return;
  if (code == QLatin1String("cz")) code = QStringLiteral("cs");  // the codes of the product's site
  if (code == QLatin1String("se")) code = QStringLiteral("sv");  // are country codes
  auto* t = new QTranslator;
  // For "de" this looks for qtbase_de.qm in Qt's translations folder. Only a translator that
  // loaded is remembered in `installed`; otherwise Qt's own texts stay English.
  if (t->load(QLocale(code), QStringLiteral("qtbase"), QStringLiteral("_"),
              QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QCoreApplication::installTranslator(t);
    installed = t;
  } else {
    delete t;
  }
}

QString WideText(const char16_t* t) { return t ? QString::fromUtf16(t) : QString(); }

struct PageRow {
  const char* section;
  int page;
};
// Serves when no module is in use or the module exports no GETTOPICID. Sections are matched as
// whole strings, so the order of the rows does not matter and a new subsection needs a row of its
// own.
constexpr PageRow kManualPages[] = {
    {"1", 5}, {"1.1", 5}, {"1.2", 5}, {"1.3", 6}, {"1.4", 6}, {"2", 7}, {"2.1", 7}, {"2.2", 7}, {"2.3", 7},
    {"2.4", 8}, {"3", 9}, {"3.1", 9}, {"3.1.1", 9}, {"3.1.2", 10}, {"3.1.3", 10}, {"3.1.4", 10}, {"3.1.5", 10},
    {"3.2", 11}, {"3.2.1", 11}, {"3.2.2", 11}, {"3.2.3", 11}, {"3.2.4", 11}, {"3.2.5", 11}, {"3.2.6", 11},
    {"3.2.7", 12}, {"3.2.8", 12}, {"3.2.9", 12}, {"3.3", 12}, {"3.3.1", 12}, {"3.3.2", 13}, {"3.3.3", 13},
    {"3.3.4", 14}, {"3.3.4.1", 14}, {"3.3.4.2", 16}, {"3.3.5", 17}, {"4", 18}, {"4.1", 18}, {"4.2", 19},
    {"4.3", 20}, {"4.4", 21}, {"5", 22}, {"5.1", 22}, {"5.1.1", 22}, {"5.1.1.1", 22}, {"5.1.1.2", 23},
    {"5.1.1.3", 23}, {"5.1.1.4", 23}, {"5.1.1.5", 23}, {"5.1.1.6", 23}, {"5.1.1.7", 24}, {"5.1.1.8", 24},
    {"5.1.1.8.1", 24}, {"5.1.1.8.2", 24}, {"5.1.1.8.3", 24}, {"5.1.1.8.4", 24}, {"5.1.1.9", 25}, {"5.1.2", 25},
    {"5.1.2.1", 25}, {"5.1.2.2", 25}, {"5.1.2.3", 25}, {"5.1.2.4", 26}, {"5.1.2.5", 26}, {"5.1.2.6", 26},
    {"5.1.2.7", 26}, {"5.1.2.8", 26}, {"5.1.3", 27}, {"5.1.3.1", 27}, {"5.1.3.2", 27}, {"5.1.3.3", 27},
    {"5.1.3.4", 27}, {"5.1.3.5", 27}, {"5.1.4", 28}, {"5.1.4.1", 28}, {"5.1.4.2", 28}, {"5.1.4.3", 28},
    {"5.1.4.4", 28}, {"5.1.5", 28}, {"5.1.5.1", 28}, {"5.1.5.2", 28}, {"5.2", 29}, {"5.3", 29}, {"5.4", 30},
    {"5.4.1", 30}, {"5.4.2", 31}, {"5.4.3", 32}, {"5.4.4", 32}, {"5.5", 32}, {"6", 34}, {"7", 47}, {"8", 71},
};

// The program's own SETLOCALE: English collation and messages. Like a module's, it touches
// only those two categories: numbers, character classes and dates keep their shape while other
// threads write files and telegrams.
void BuiltInSetLocale() {
  for (const char* name : {"en_US.UTF-8", "C.UTF-8", "C"}) {
    // setlocale gives null for a locale that is not installed, and the next name is tried. "C"
    // exists on every system, so the loop ends with a valid collation.
    if (std::setlocale(LC_COLLATE, name)) {
      std::setlocale(LC_MESSAGES, name);
      break;
    }
  }
}

QString FieldText(const char* field, std::size_t size) {
  // strnlen stops at the end of the field, so a text that fills it completely needs no terminating
  // zero.
  return QString::fromUtf8(field, qsizetype(::strnlen(field, size)));
}

void WriteAppLog(const QString& text) {
  if (const auto& log = K7AppServices().writeLog) log(QStringLiteral("MSG"), text);
}

}  // namespace

// A module's library with what was read from it. The texts are copies and outlast the library, but
// topicId and setLocale point into its code and are valid only while it is loaded. The destructor
// of QLibrary does not unload, so whoever drops a loaded Module has to call lib->unload() first.
struct CLanguageLoader::Module {
  std::unique_ptr<QLibrary> lib;
  QString name, help, manual, homePage, feedUrl;
  GetTopicIdFn topicId = nullptr;
  SetLocaleFn setLocale = nullptr;
};

// Reduces a format to the list of arguments it would read, so that Load can compare two texts.
// "%5.2f of %d%%" gives {"f", "d"}, "%*d" gives {"*", "d"} and "%1$s" gives {"1$s"}. Flags and
// plain widths are dropped, so a translation may change them.
QStringList PrintfConversions(const QString& text) {
  QStringList out;
  const qsizetype n = text.size();
  for (qsizetype i = 0; i < n; ++i) {
    if (text[i] != u'%') continue;
    qsizetype j = i + 1;
    if (j < n && text[j] == u'%') {
      i = j;
      continue;
    }
    // Argument position (%1$d), flags, width, precision: a '*' takes an int argument.
    qsizetype k = j;
    while (k < n && text[k].isDigit()) ++k;
    QString position;
    // Digits are a position only when a '$' follows. Otherwise j has not moved and they are read
    // again below: in "%08X" the 0 is a flag and the 8 a width.
    if (k < n && k > j && text[k] == u'$') {
      position = text.mid(j, k - j + 1);
      j = k + 1;
    }
    while (j < n && QStringView(u"-+ #0'").contains(text[j])) ++j;
    if (j < n && text[j] == u'*') {
      out << QStringLiteral("*");
      ++j;
    }
    while (j < n && text[j].isDigit()) ++j;
    if (j < n && text[j] == u'.') {
      ++j;
      if (j < n && text[j] == u'*') {
        out << QStringLiteral("*");
        ++j;
      }
      while (j < n && text[j].isDigit()) ++j;
    }
    QString length;
    while (j < n && QStringView(u"hlLqjztI").contains(text[j])) length += text[j++];
    // "I64" (the classic 64-bit length) keeps its digits.
    if (length.endsWith(u'I'))
      while (j < n && (text[j] == u'6' || text[j] == u'4' || text[j] == u'3' || text[j] == u'2')) length += text[j++];
    if (j >= n) {
      out << QStringLiteral("?");  // a lone '%' at the end
      break;
    }
    QChar conv = text[j];
    // Conversions that read the same argument type count as one kind.
    if (conv == u'i') conv = u'd';
    if (QStringView(u"EFGaAe").contains(conv) || conv == u'f' || conv == u'g') conv = u'f';
    if (QStringView(u"xXou").contains(conv)) conv = u'u';
    // The length stays part of the entry: "%ld" gives "ld", which does not match the "d" of "%d".
    out << position + length + conv;
    i = j;
  }
  return out;
}

int BuiltInManualPage(const QByteArray& section) {
  for (const PageRow& r : kManualPages)
    if (section == r.section) return r.page;
  return 0;
}

// An empty folder means the program folder. No module is looked for until Load is called.
CLanguageLoader::CLanguageLoader(QString folder)
    : m_folder(folder.isEmpty() ? k7::ProgramFolder() : std::move(folder)) {
  m_homePage = MakerSite() + QStringLiteral("/k7tool");
  m_feedUrl = MakerSite() + QStringLiteral("/k7tool/feed");
}

// The loader of K7Languages is a static, so this can run at process exit. Unload can still empty
// the string table then, because that object is never freed.
CLanguageLoader::~CLanguageLoader() { Unload(); }

// Gives an empty string when the file passes, otherwise the end of a log sentence that begins with
// the path. The folder is checked as well as the file, because whoever can write to the folder can
// replace the file whatever its own mode is.
QString CLanguageLoader::UntrustedReason(const QString& path) const {
  const uid_t me = ::geteuid();
  struct stat st {};
  const QByteArray file = QFile::encodeName(path);
  // lstat does not follow a symbolic link, so a link is refused below as not being a regular file,
  // even if its target would pass.
  if (::lstat(file.constData(), &st) != 0) return QStringLiteral("cannot be examined");
  if (!S_ISREG(st.st_mode)) return QStringLiteral("is not a regular file");
  if (st.st_uid != 0 && st.st_uid != me) return QStringLiteral("belongs to another account");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return QStringLiteral("is writable by others");
  const QString dir = QFileInfo(path).absolutePath();
  // Canonical paths are compared so that a program folder reached through a symbolic link still
  // counts as the same folder.
  if (QFileInfo(dir).canonicalFilePath() != QFileInfo(m_folder).canonicalFilePath())
    return QStringLiteral("is not in the program folder");
  // From here on st describes the folder and no longer the file. With mode 0755 it passes the test
  // for other writers, with 0775 it does not.
  if (::stat(QFile::encodeName(dir).constData(), &st) != 0) return QStringLiteral("has a folder that cannot be examined");
  if (st.st_uid != 0 && st.st_uid != me) return QStringLiteral("lies in a folder of another account");
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return QStringLiteral("lies in a folder writable by others");
  return {};
}

// Finds the identity note by reading the file as plain bytes, so none of the module's code runs.
// Gives an empty string on success, otherwise the reason; *note is filled only on success. Offsets
// and sizes come from the file itself and have to pass `fits` before they are used.
QString ReadLanguageNote(const QString& path, CLanguageNote* note) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return QStringLiteral("cannot be read");
  // A module is a few hundred kilobytes; anything far larger is no module of ours.
  if (file.size() > 64 * 1024 * 1024) return QStringLiteral("is too large for a language module");
  const QByteArray elf = file.readAll();
  // Subtracting instead of adding keeps a huge offset or size from wrapping round. In a file of
  // 100 bytes, offset 90 with size 20 fails because 20 is more than the 10 bytes left.
  const auto fits = [&](quint64 offset, quint64 size) {
    return offset <= quint64(elf.size()) && size <= quint64(elf.size()) - offset;
  };
  ElfW(Ehdr) eh;
  if (!fits(0, sizeof eh)) return QStringLiteral("is no shared library");
  // Headers are copied out of the buffer, because an offset in the file need not be aligned for
  // the structure.
  std::memcpy(&eh, elf.constData(), sizeof eh);
  // After these tests the whole section table lies in the file and e_shstrndx is a valid index. A
  // file without sections fails too, since any index is then at or beyond e_shnum.
  if (std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != (sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32) ||
      eh.e_type != ET_DYN || eh.e_shentsize != sizeof(ElfW(Shdr)) || eh.e_shstrndx >= eh.e_shnum ||
      !fits(eh.e_shoff, quint64(eh.e_shnum) * sizeof(ElfW(Shdr))))
    return QStringLiteral("is no shared library of this platform");
  // Valid only for i below e_shnum; the checks above cover just that range.
  const auto section = [&](unsigned i) {
    ElfW(Shdr) sh;
    std::memcpy(&sh, elf.constData() + eh.e_shoff + quint64(i) * sizeof sh, sizeof sh);
    return sh;
  };
  const ElfW(Shdr) names = section(eh.e_shstrndx);
  if (!fits(names.sh_offset, names.sh_size)) return QStringLiteral("has a damaged section table");
  for (unsigned i = 0; i < eh.e_shnum; ++i) {
    const ElfW(Shdr) sh = section(i);
    // Requiring sh_name to lie below names.sh_size keeps the remaining length in the strnlen below
    // above zero.
    if (sh.sh_type != SHT_NOTE || sh.sh_name >= names.sh_size || !fits(sh.sh_offset, sh.sh_size)) continue;
    const char* name = elf.constData() + names.sh_offset + sh.sh_name;
    // sizeof counts the terminating zero, hence the -1. Equal lengths are required first, so a
    // longer name with the same beginning does not match and memcmp stays inside the name table.
    if (::strnlen(name, names.sh_size - sh.sh_name) != sizeof kK7LangNoteSection - 1 ||
        std::memcmp(name, kK7LangNoteSection, sizeof kK7LangNoteSection - 1) != 0)
      continue;
    // The first section of this name decides: if its note is damaged, no later section is tried.
    if (sh.sh_size < sizeof(K7LangNote)) return QStringLiteral("has a damaged identity note");
    K7LangNote n;
    std::memcpy(&n, elf.constData() + sh.sh_offset, sizeof n);
    // An ELF note counts the terminating zero of its owner name in namesz, so sizeof is used here
    // without the -1.
    if (n.namesz != sizeof kK7LangNoteOwner || std::memcmp(n.name, kK7LangNoteOwner, sizeof kK7LangNoteOwner) != 0 ||
        n.type != kK7LangNoteType || n.descsz != sizeof(K7LangNoteDesc))
      return QStringLiteral("has a damaged identity note");
    note->product = FieldText(n.desc.product, sizeof n.desc.product);
    note->company = FieldText(n.desc.company, sizeof n.desc.company);
    note->version = FieldText(n.desc.version, sizeof n.desc.version);
    note->library = FieldText(n.desc.library, sizeof n.desc.library);
    note->language = FieldText(n.desc.language, sizeof n.desc.language);
    return {};
  }
  return QStringLiteral("carries no identity note");
}

// Checks the file first and the loaded library second: the version and language its code reports
// must agree with the note. On true, out->lib holds the loaded library and the caller has to
// unload it. On false, out may already contain texts and function pointers of a library that was
// unloaded again, so it must not be used.
bool CLanguageLoader::ReadModule(const QString& path, Module* out) const {
  QString why = UntrustedReason(path);
  // Identity and version come from the file itself: a module of another product, maker or
  // version, or one renamed, is never loaded, so none of its code runs.
  CLanguageNote note;
  if (why.isEmpty()) why = ReadLanguageNote(path, &note);
  if (why.isEmpty()) {
    if (note.product != QLatin1String(kK7LangProduct) || note.company != QLatin1String(kK7LangCompany))
      why = QStringLiteral("is no language module of this program");
    else if (note.version.compare(GetProgramVersion(), Qt::CaseInsensitive) != 0)
      why = QStringLiteral("is for version %1").arg(note.version);
    else if (note.library.compare(QFileInfo(path).completeBaseName(), Qt::CaseInsensitive) != 0)
      why = QStringLiteral("was renamed from %1").arg(note.library);
  }
  if (!why.isEmpty()) {
    qCWarning(lcLanguage).noquote() << "language module" << path << why << "- not loaded";
    return false;
  }
  auto lib = std::make_unique<QLibrary>(path);
  // The module's own symbols stay local to it: two modules never mix their tables.
  lib->setLoadHints(QLibrary::ResolveAllSymbolsHint);  // and not ExportExternalSymbolsHint
  // All symbols are resolved during the load, so a module that lacks one fails here and not at a
  // later call.
  if (!lib->load()) return false;
  auto version = reinterpret_cast<GetNarrowFn>(lib->resolve("K7LNGVERSION"));
  if (!version || QString::fromUtf8(version()).compare(GetProgramVersion(), Qt::CaseInsensitive) != 0) {
    lib->unload();
    return false;
  }
  auto names = reinterpret_cast<GetLangNamesFn>(lib->resolve("GETLANGNAMES"));
  if (!names) {
    lib->unload();
    return false;
  }
  const char16_t *name = nullptr, *help = nullptr, *manual = nullptr;
  // The module sets the three pointers to texts of its own; they are copied at once, because they
  // would not outlive the library.
  names(&name, &help, &manual);
  out->name = WideText(name);
  out->help = WideText(help);
  out->manual = WideText(manual);
  // This function and the three below are optional. A missing one leaves an empty text or a null
  // pointer, and the users of these fields test for that.
  if (auto f = reinterpret_cast<GetTextFn>(lib->resolve("GETHOMEPAGE"))) out->homePage = WideText(f());
  if (auto f = reinterpret_cast<GetTextFn>(lib->resolve("GETFEEDURL"))) out->feedUrl = WideText(f());
  out->topicId = reinterpret_cast<GetTopicIdFn>(lib->resolve("GETTOPICID"));
  out->setLocale = reinterpret_cast<SetLocaleFn>(lib->resolve("SETLOCALE"));
  if (out->name.isEmpty() || out->name != note.language) {
    lib->unload();
    return false;
  }
  out->lib = std::move(lib);
  return true;
}

// Lists the modules that pass ReadModule, in file-name order, with English last. Command ids count
// accepted modules only and so have no gaps: with two modules they are kCmdLanguageFirst + 1 and +
// 2, and English gets + 3.
std::vector<CLanguageItem> CLanguageLoader::AvailableLanguages() const {
  std::vector<CLanguageItem> items;
  const QStringList files = QDir(m_folder).entryList({QStringLiteral("*.lng")}, QDir::Files | QDir::System, QDir::Name);
  for (const QString& f : files) {
    Module m;
    const QString path = QDir(m_folder).filePath(f);
    if (!ReadModule(path, &m)) continue;
    // The module in use stays loaded; a second handle of it only drops a reference.
    m.lib->unload();
    items.push_back({unsigned(kCmdLanguageFirst) + unsigned(items.size() + 1), m.name, path,
                     m.name.compare(m_language, Qt::CaseInsensitive) == 0});
  }
  // The built-in English has no file, hence the empty path; it is the current language whenever no
  // module is in use.
  items.push_back({unsigned(kCmdLanguageFirst) + unsigned(items.size() + 1), QStringLiteral("English"), QString(),
                   m_module == nullptr});
  return items;
}

// Puts the language members back to the English defaults. It also works with no module loaded, as
// at the start of the first Load. The process locale is not changed here; Load sets it.
void CLanguageLoader::Unload() {
  Strings().Set({});
  SetQtTranslation({});
  if (m_module) {
    // The explicit unload is needed before the delete, because the destructor of QLibrary would
    // leave the library in memory.
    if (m_module->lib) m_module->lib->unload();
    delete m_module;
    m_module = nullptr;
  }
  m_modulePath.clear();
  m_rejected.clear();
  m_language = QStringLiteral("English");
  m_homePage = MakerSite() + QStringLiteral("/k7tool");
  m_feedUrl = MakerSite() + QStringLiteral("/k7tool/feed");
  m_manualFile = QStringLiteral("K7_ENG.PDF");
}

// Compares the requested name with the one the module reports, not with its file name, and ignores
// case. A name that no module carries, such as "default", leaves English in force.
void CLanguageLoader::Load(const QString& language) {
  Unload();
  const QString pattern = QDir(m_folder).filePath(QStringLiteral("*.lng"));
  // Used for the log line when nothing matches: the last file looked at, or the search pattern
  // when the folder holds no *.lng file.
  QString lastPath;
  // Allocated on its own because m_module takes it over on a match; without one it is deleted
  // below.
  auto* found = new Module;
  const QStringList files = QDir(m_folder).entryList({QStringLiteral("*.lng")}, QDir::Files | QDir::System, QDir::Name);
  bool match = false;
  for (const QString& f : files) {
    const QString path = QDir(m_folder).filePath(f);
    lastPath = path;
    Module m;
    if (!ReadModule(path, &m)) continue;
    if (m.name.compare(language, Qt::CaseInsensitive) == 0) {
      *found = std::move(m);
      m_modulePath = path;
      match = true;
      break;
    }
    m.lib->unload();
  }
  // found->lib is set only on a match, so the symbol must not be looked up otherwise.
  auto strings = match ? reinterpret_cast<GetNarrowFn>(found->lib->resolve("K7LNGSTRINGS")) : nullptr;
  if (!match) {
    delete found;
    BuiltInSetLocale();
    WriteAppLog(LoadK7String(63001).replace(QStringLiteral("%s"), lastPath.isEmpty() ? pattern : lastPath));
    return;
  }

  // The translated texts: each printf format must match the English one conversion for
  // conversion, or the English text serves.
  QHash<unsigned, QString> table;
  // A module without K7LNGSTRINGS leaves the table empty, so its lookups find nothing.
  if (strings) ParseK7StringFile(QByteArray(strings()), &table);
  for (auto it = table.begin(); it != table.end();) {
    const QString english = LoadK7String(it.key());  // no module is installed at this point
    const QStringList want = PrintfConversions(english);
    const QStringList got = PrintfConversions(it.value());
    // Order matters as well as kind: the English "%s: %d" gives {"s", "d"}, a translation "%d: %s"
    // gives {"d", "s"} and is dropped.
    if (want != got && (!want.isEmpty() || !got.isEmpty())) {
      qCWarning(lcLanguage).noquote() << "text" << it.key() << "of" << m_modulePath
                                      << "has other printf conversions than the English text; English is used";
      m_rejected << it.key();
      // erase already returns the following entry, so only the other branch moves on.
      it = table.erase(it);
    } else {
      ++it;
    }
  }
  // QHash hands out its entries in no fixed order; sorting makes the list the same from run to
  // run.
  std::sort(m_rejected.begin(), m_rejected.end());
  m_module = found;
  m_language = found->name;
  if (!found->homePage.isEmpty()) m_homePage = found->homePage;
  if (!found->feedUrl.isEmpty()) m_feedUrl = found->feedUrl;
  if (!found->manual.isEmpty()) m_manualFile = QFileInfo(found->manual).fileName();  // a plain name only
  // The finished table goes in as a whole, so a reader on another thread finds either no
  // translation or the complete checked set.
  Strings().Set(std::move(table));
  SetQtTranslation(found->homePage);
  if (found->setLocale)
    found->setLocale();
  // Written after the table is installed, so the message itself can appear in the new language.
  WriteAppLog(LoadK7String(63001).replace(QStringLiteral("%s"), m_modulePath));
}

// A module in use answers for its own manual, whose pages can differ from those of the built-in
// table.
int CLanguageLoader::ManualPage(const QByteArray& section) const {
  if (m_module && m_module->topicId) return m_module->topicId(section.constData());
  return BuiltInManualPage(section);
}

CLanguageLoader& K7Languages() {
  static CLanguageLoader loader;
  return loader;
}

// `current` lives on between calls: if the profile gives no language, the name read last is loaded
// again.
void LoadLanguageLibrary() {
  // At start-up the name is "default", which names no module: English.
  static QString current = QStringLiteral("default");
  QString name;
  if (K7App() && K7App()->ReadProfileStringUtf8(QStringLiteral("MAIN_WINDOW"), QStringLiteral("language"), &name))
    current = name;
  K7Languages().Load(current);
}

void UnloadLanguageLibrary() { K7Languages().Unload(); }

// The name is stored before loading, even if no module carries it, and LoadLanguageLibrary reads
// the same entry.
void SwitchLanguage(const QString& language) {
  if (K7App()) K7App()->WriteProfileString(QStringLiteral("MAIN_WINDOW"), QStringLiteral("language"), language);
  K7Languages().Load(language);
}

// Splits the setting into arguments before the placeholders are filled, so a path with blanks
// stays one argument. "viewer -p %p %f" with page 14 gives "viewer", "-p", "14" and the path.
QStringList ManualViewerCommand(const QString& manualPath, int page) {
  QString setting = K7App() ? K7App()->GetProfileString(QStringLiteral("Manual"), QStringLiteral("Viewer")) : QString();
  if (setting.trimmed().isEmpty()) setting = QStringLiteral("xdg-open %f");
  QStringList args = QProcess::splitCommand(setting);
  bool hasFile = false;
  for (QString& a : args) {
    if (a.contains(QStringLiteral("%f"))) hasFile = true;
    a.replace(QStringLiteral("%f"), manualPath).replace(QStringLiteral("%p"), QString::number(page));
  }
  // A setting without %f, for example just a program name, gets the path as its last argument.
  if (!hasFile) args << manualPath;
  return args;
}

// Tries the configured viewer first and the desktop's second. True means that a viewer was started
// or the desktop accepted the file, not that the page is shown; in the other cases the user has
// seen a message.
bool OpenManualSection(const QString& section) {
  const QString manual = QDir(k7::ProgramFolder()).filePath(K7Languages().ManualFile());
  if (!QFileInfo(manual).isFile()) {
    AppMessageBox(nullptr, K7Format(LoadK7String(kIdsNoManualFile), QDir::toNativeSeparators(manual)),
                  kMbOk | kMbIconInformation);
    return false;
  }
  // A viewer the user configured opens the manual at the section's page.
  const bool configured =
      K7App() && !K7App()->GetProfileString(QStringLiteral("Manual"), QStringLiteral("Viewer")).trimmed().isEmpty();
  if (configured) {
    const QStringList cmd = ManualViewerCommand(manual, K7Languages().ManualPage(section.toLocal8Bit()));
    // RunProgram gives 0 when the program could not be started; the desktop's viewer is then tried
    // instead of reporting an error.
    if (!cmd.isEmpty() && RunProgram(cmd.first(), cmd.mid(1)) != 0) return true;
  }
  // The desktop's own viewer for PDF files, at the first page.
  if (QDesktopServices::openUrl(QUrl::fromLocalFile(manual))) return true;
  AppMessageBox(nullptr, K7Format(LoadK7String(kIdsNoPdfViewer), QDir::toNativeSeparators(manual)),
                kMbOk | kMbIconWarning);
  return false;
}

// The string with this id has to hold the section number itself, such as "3.2".
bool OpenManualSection(unsigned stringId) { return OpenManualSection(LoadK7String(stringId)); }
