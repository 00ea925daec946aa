// Language modules built from tests/core/lang: the module of this version loads and its texts
// replace the English ones, except a translated printf format whose conversions differ; a
// module of another version is skipped; a module that another account could have planted
// (writable folder, foreign owner, symbolic link) is never loaded.
#include "support/TestSupport.h"

#include "core/CK7ToolApp.h"
#include "core/K7AppServices.h"
#include "core/K7LanguageModule.h"
#include "core/K7MessageBox.h"
#include "platform/K7Paths.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"

#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <QFile>

#include <clocale>
#include <cstdio>
#include <locale.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A program folder holding copies of the built modules (mode 0755, owned by this account).
QString MakeProgramFolder(const QString& root, const QStringList& modules = {QStringLiteral("K7_Tst.lng"),
                                                                              QStringLiteral("K7_Old.lng")}) {
  const QString dir = root + QStringLiteral("/bin");
  // Builds the missing parents too, so a root such as ".../case1" need not exist beforehand. The
  // mode is then set explicitly because a folder made under a loose umask could be group-writable,
  // which the loader would refuse.
  QDir().mkpath(dir);
  ::chmod(QFile::encodeName(dir).constData(), 0755);
  for (const QString& m : modules) {
    const QString to = dir + u'/' + m;
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value. QFile::copy
    // does not overwrite, so a second call with the same root fails here; callers need a fresh
    // root for each folder.
    EXPECT_TRUE(QFile::copy(QStringLiteral(K7_TESTLANG_DIR "/") + m, to)) << m.toStdString();
    ::chmod(QFile::encodeName(to).constData(), 0755);
  }
  return dir;
}

// The nine modules as the build puts them beside the program.
const QStringList kNineModules = {
    QStringLiteral("K7_CZ.lng"), QStringLiteral("K7_ES.lng"), QStringLiteral("K7_FR.lng"),
    QStringLiteral("K7_Ger.lng"), QStringLiteral("K7_IT.lng"), QStringLiteral("K7_PT.lng"),
    QStringLiteral("K7_Pol.lng"), QStringLiteral("K7_SE.lng"), QStringLiteral("K7_TR.lng")};

// Does the same as MakeProgramFolder, but takes the modules from a folder the caller names, so
// that real build output can be tried under known folder and file modes.
QString CopyModules(const QString& root, const QString& from, const QStringList& modules) {
  const QString dir = root + QStringLiteral("/bin");
  QDir().mkpath(dir);
  ::chmod(QFile::encodeName(dir).constData(), 0755);
  for (const QString& m : modules) {
    EXPECT_TRUE(QFile::copy(from + u'/' + m, dir + u'/' + m)) << m.toStdString();
    ::chmod(QFile::encodeName(dir + u'/' + m).constData(), 0755);
  }
  return dir;
}

// Flattens the items to text so that one comparison covers ids, names, order and the check mark:
// id 33001, "Testish", checked gives "33001 Testish *". Name and mark go in through one
// two-argument arg() call, so a percent sign in a name is not expanded again.
QStringList Names(const std::vector<CLanguageItem>& items) {
  QStringList out;
  for (const auto& i : items) out << QStringLiteral("%1 %2%3").arg(i.commandId).arg(i.name, i.checked ? QStringLiteral(" *") : QString());
  return out;
}

}  // namespace

TEST(LanguageModule, TheTestModuleTranslatesAndAWrongFormatFallsBackToEnglish) {
  k7test::ScopedK7Env env;
  QStringList logged;
  // The hook holds a reference to the local list, so it has to be cleared before this test ends.
  K7AppServices().writeLog = [&](const QString& type, const QString& text) { logged << type + u' ' + text; };
  CLanguageLoader loader(MakeProgramFolder(env.Root()));

  // Before any Load, English carries the check mark. It is also listed last, with the id after
  // that of the last module.
  EXPECT_EQ(Names(loader.AvailableLanguages()), (QStringList{QStringLiteral("33001 Testish"), QStringLiteral("33002 English *")}))
      << "the module of another version is not listed";

  // Asked for in capitals on purpose: the match ignores case, and LanguageName() then gives the
  // module's own spelling.
  loader.Load(QStringLiteral("TESTISH"));
  EXPECT_EQ(loader.LanguageName(), QStringLiteral("Testish"));
  EXPECT_EQ(LoadK7String(62098), QStringLiteral("Sicherheit bearbeiten"));
  EXPECT_EQ(LoadK7String(62101), QStringLiteral("Protokolleinstellungen ändern"));
  EXPECT_EQ(LoadK7String(62130), QStringLiteral("Naht %04d"));
  // A number passed to a translated %s would be read as a pointer, so this one text stays English
  // while the rest of the module remains in use. The refused id is kept in RejectedFormats().
  EXPECT_EQ(LoadK7String(62036), QStringLiteral("G%dP%02d")) << "%s where the English has %d";
  EXPECT_EQ(loader.RejectedFormats(), QList<unsigned>{62036});
  EXPECT_EQ(LoadK7String(62099), QStringLiteral("Change Write Protection")) << "untranslated texts stay English";
  EXPECT_EQ(loader.HomePage(), QStringLiteral("https://lang.example/k7tool-test"));
  EXPECT_EQ(loader.ManualFile(), QStringLiteral("K7_TST.PDF"));
  EXPECT_EQ(loader.ManualPage("3.1.1"), 11) << "the module's own topic table";
  EXPECT_EQ(Names(loader.AvailableLanguages()), (QStringList{QStringLiteral("33001 Testish *"), QStringLiteral("33002 English")}));
  ASSERT_FALSE(logged.isEmpty());
  EXPECT_EQ(logged.last(), QStringLiteral("MSG 0001 - Sprachdatei %1 geladen").arg(loader.ModulePath()));

  // A name that no module has, and the outdated module's name, give English.
  for (const char* name : {"default", "Oldish"}) {
    // On the first pass Testish is still loaded, so a failed request must also drop the current
    // module, with its texts, manual name and topic table; keeping the old language would fail
    // here.
    loader.Load(QString::fromLatin1(name));
    EXPECT_EQ(loader.LanguageName(), QStringLiteral("English")) << name;
    EXPECT_EQ(LoadK7String(62098), QStringLiteral("Edit security")) << name;
    EXPECT_EQ(loader.ManualFile(), QStringLiteral("K7_ENG.PDF"));
    EXPECT_EQ(loader.ManualPage("3.1.1"), 9);
  }
  // The hook outlives the test, and a later log call would otherwise write into the destroyed
  // list.
  K7AppServices().writeLog = nullptr;
}

// Each case starts from a folder that would load, spoils one property of it, and expects the
// loader to behave as if the module were absent.
TEST(LanguageModule, APlantedModuleIsNeverLoaded) {
  k7test::ScopedK7Env env;
  // Null when the system has no such account; the loop checks this before the case that reads it.
  const passwd* nobody = ::getpwnam("nobody");
  struct Case {
    const char* name;
    std::function<void(const QString& dir)> plant;
    bool needsRoot;
  };
  const Case cases[] = {
      {"folder writable by everybody", [](const QString& dir) { ::chmod(QFile::encodeName(dir).constData(), 0777); }, false},
      {"module writable by the group",
       [](const QString& dir) { ::chmod(QFile::encodeName(dir + QStringLiteral("/K7_Tst.lng")).constData(), 0775); }, false},
      {"module of another account",
       [&](const QString& dir) {
         // The -1 leaves the group as it is, so the owner is the only thing that changes.
         ASSERT_EQ(::chown(QFile::encodeName(dir + QStringLiteral("/K7_Tst.lng")).constData(), nobody->pw_uid, uid_t(-1)), 0);
       },
       true},
      {"symbolic link to a module elsewhere",
       [&](const QString& dir) {
         // One level above "bin", so the real module lies outside the program folder and is
         // reached through the link alone. The file itself stays unchanged, which leaves the link
         // as the reason for refusal.
         const QString elsewhere = dir + QStringLiteral("/../K7_Tst.elsewhere");
         QFile::rename(dir + QStringLiteral("/K7_Tst.lng"), elsewhere);
         QFile::link(elsewhere, dir + QStringLiteral("/K7_Tst.lng"));
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Giving a file to another account needs root, so an ordinary run logs this case and goes on
    // with the others.
    if (c.needsRoot && (::geteuid() != 0 || !nobody)) {
      GTEST_LOG_(INFO) << c.name << ": needs root and the account nobody";
      continue;
    }
    // A new number gives every case its own folder (case1/bin, case2/bin), so the modes, owner or
    // link left by one case cannot affect the next.
    const QString dir = MakeProgramFolder(env.Root() + QStringLiteral("/case") + QString::number(++n),
                                          {QStringLiteral("K7_Tst.lng")});
    // Has to follow MakeProgramFolder, whose chmod calls would undo the planted modes, and come
    // before the loader looks at the folder.
    c.plant(dir);
    CLanguageLoader loader(dir);
    loader.Load(QStringLiteral("Testish"));
    EXPECT_EQ(loader.LanguageName(), QStringLiteral("English")) << c.name;
    EXPECT_EQ(LoadK7String(62098), QStringLiteral("Edit security")) << c.name;
    EXPECT_EQ(loader.AvailableLanguages().size(), 1u) << c.name;
    // Shows that the module was refused for lack of trust; the checks above would also pass if it
    // had merely failed to load.
    EXPECT_FALSE(loader.UntrustedReason(dir + QStringLiteral("/K7_Tst.lng")).isEmpty()) << c.name;
  }
}

// A conversion is reduced to its length modifier and type; flags, width and precision are dropped,
// so "%04d" and "%d" compare equal. A "*" counts separately because it consumes an argument, "%x"
// is reported as "u", "%%" yields nothing, and a lone "%" at the end yields "?".
TEST(LanguageModule, PrintfConversionsAndTheBuiltInManualTable) {
  const struct {
    const char* text;
    QStringList conversions;
  } cases[] = {
      {"Seam %04d", {QStringLiteral("d")}},
      {"100%% done", {}},
      {"G%dP%02d", {QStringLiteral("d"), QStringLiteral("d")}},
      {"%-8s (%.1fmm)", {QStringLiteral("s"), QStringLiteral("f")}},
      {"%*d %ld %I64u %x", {QStringLiteral("*"), QStringLiteral("d"), QStringLiteral("ld"), QStringLiteral("I64u"), QStringLiteral("u")}},
      {"ends with %", {QStringLiteral("?")}},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintfConversions(QString::fromLatin1(c.text)), c.conversions) << c.text;

  EXPECT_EQ(BuiltInManualPage("3.1.1"), 9);
  // Sections are matched exactly: one trailing space is enough to find nothing, and 0 means no
  // page.
  EXPECT_EQ(BuiltInManualPage("3.1.1 "), 0);
  EXPECT_EQ(BuiltInManualPage("8"), 71);
  EXPECT_EQ(BuiltInManualPage("5.1.1.8.4"), 24);
}

TEST(LanguageModule, TheManualViewerIsAnArgumentVector) {
  k7test::ScopedK7Env env;
  // The space in the folder name shows that the path stays a single argument without any quoting.
  const QString manual = QStringLiteral("/opt/k7 tool/K7_ENG.PDF");
  // With no viewer configured, the page number has no place in the command and is dropped.
  EXPECT_EQ(ManualViewerCommand(manual, 9), (QStringList{QStringLiteral("xdg-open"), manual}));
  K7App()->WriteProfileString(QStringLiteral("Manual"), QStringLiteral("Viewer"),
                              QStringLiteral("\"/usr/bin/my viewer\" --page=%p %f"));
  // Quotes keep a program path with a space together and are removed; %p becomes the page and %f
  // the manual.
  EXPECT_EQ(ManualViewerCommand(manual, 12),
            (QStringList{QStringLiteral("/usr/bin/my viewer"), QStringLiteral("--page=12"), manual}));
  K7App()->WriteProfileString(QStringLiteral("Manual"), QStringLiteral("Viewer"), QStringLiteral("okular -p %p"));
  // A setting without %f still gets the manual, added as the last argument.
  EXPECT_EQ(ManualViewerCommand(manual, 3), (QStringList{QStringLiteral("okular"), QStringLiteral("-p"), QStringLiteral("3"), manual}));
}

namespace {
QStringList g_manualBoxes;
// Answers at once, so no box waits for a user.
int KeepManualBox(const QString& text, unsigned) {
  g_manualBoxes << text;
  return kIdOk;
}
// Records the files the desktop was asked to open.
class CFileOpener : public QObject {
  Q_OBJECT
 public:
  QList<QUrl> opened;
 public Q_SLOTS:
  // Called by name through Qt's meta-object system, so the string given to setUrlHandler must
  // match this slot's name; a mismatch shows up only at run time.
  void Open(const QUrl& url) { opened << url; }
};
}  // namespace

// "Help contents" without a manual says plainly that none is installed, naming the file; with
// the manual beside the program and no viewer configured, the desktop's viewer opens it.
TEST(LanguageModule, ManualMissingOrOpenedByTheDesktop) {
  k7test::ScopedK7Env env;
  g_manualBoxes.clear();
  SetMessageBoxHandler(&KeepManualBox);
  const QString manual = QDir(k7::ProgramFolder()).filePath(K7Languages().ManualFile());
  // The manual's path is in the real program folder, not in the test's temporary one. Stopping
  // here keeps the code below from overwriting and then deleting a manual that was already there.
  ASSERT_FALSE(QFile::exists(manual)) << "a manual lies in the test's program folder";
  EXPECT_FALSE(OpenManualSection(QStringLiteral("3")));
  ASSERT_EQ(g_manualBoxes.size(), 1);
  EXPECT_TRUE(g_manualBoxes.first().contains(QDir::toNativeSeparators(manual))) << g_manualBoxes.first().toStdString();
  EXPECT_FALSE(g_manualBoxes.first().contains(QLatin1String("Acrobat")));

  QFile pdf(manual);
  ASSERT_TRUE(pdf.open(QIODevice::WriteOnly));
  pdf.write("%PDF-1.4\n");
  pdf.close();
  CFileOpener opener;
  QDesktopServices::setUrlHandler(QStringLiteral("file"), &opener, "Open");
  // The result is kept and checked after the clean-up, so the handler, the file and the
  // message-box hook are gone by then.
  const bool opened = OpenManualSection(QStringLiteral("3"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  QFile::remove(manual);
  SetMessageBoxHandler(nullptr);
  EXPECT_TRUE(opened);
  EXPECT_EQ(opener.opened, QList<QUrl>{QUrl::fromLocalFile(manual)});
  // Still the one box from the first call: opening the manual showed no message.
  EXPECT_EQ(g_manualBoxes.size(), 1);
}

#include "LanguageModuleTest.moc"

// The identity is read from the file, so a module of another version, a renamed module and a
// file that is no module of ours are refused without running any of their code.
TEST(LanguageModule, IdentityIsCheckedBeforeAnyCodeRuns) {
  k7test::ScopedK7Env env;
  const QString dir = MakeProgramFolder(env.Root());
  CLanguageNote note;
  EXPECT_EQ(ReadLanguageNote(dir + QStringLiteral("/K7_Tst.lng"), &note), QString());
  EXPECT_EQ(note.product, QStringLiteral("ResLib"));
  EXPECT_EQ(note.version, GetProgramVersion());
  EXPECT_EQ(note.library, QStringLiteral("K7_Tst"));
  EXPECT_EQ(note.language, QStringLiteral("Testish"));

  // A renamed copy, a text file and a shared library without the note.
  ASSERT_TRUE(QFile::copy(dir + QStringLiteral("/K7_Tst.lng"), dir + QStringLiteral("/K7_Ren.lng")));
  QFile text(dir + QStringLiteral("/K7_Txt.lng"));
  ASSERT_TRUE(text.open(QIODevice::WriteOnly));
  text.write("GETLANGNAMES\n");
  text.close();
  ASSERT_TRUE(QFile::copy(QStringLiteral(K7_TESTLANG_DIR "/K7_Tst.lng"), dir + QStringLiteral("/K7_Raw.lng")));
  {
    // Strip the note's section name so that the copy is a library without identity.
    QFile raw(dir + QStringLiteral("/K7_Raw.lng"));
    ASSERT_TRUE(raw.open(QIODevice::ReadWrite));
    QByteArray bytes = raw.readAll();
    // The length 12 takes in the terminating zero, so the search finds the complete section name
    // and not the start of a longer one.
    const qsizetype at = bytes.indexOf(QByteArray(".note.k7lng\0", 12));
    // Without a match the index is -1, and the next line would damage byte 5 of the file header
    // instead.
    ASSERT_GE(at, 0);
    // Offset 6 is the "k", giving ".note.X7lng". The length stays the same, so nothing else in the
    // library moves.
    bytes[at + 6] = 'X';
    // readAll() left the position at the end; without the seek the changed bytes would be appended
    // to the old ones.
    raw.seek(0);
    raw.write(bytes);
  }
  // Gives the three files the mode of a good module, so that their permissions cannot be what gets
  // them refused.
  for (const char* f : {"K7_Ren.lng", "K7_Txt.lng", "K7_Raw.lng"})
    ::chmod(QFile::encodeName(dir + u'/' + QLatin1String(f)).constData(), 0755);
  EXPECT_NE(ReadLanguageNote(dir + QStringLiteral("/K7_Txt.lng"), &note), QString());
  EXPECT_EQ(ReadLanguageNote(dir + QStringLiteral("/K7_Raw.lng"), &note), QStringLiteral("carries no identity note"));

  const QString mark = env.Root() + QStringLiteral("/ran.txt");
  // A test module that runs adds a line with its name to this file, so the variable must be set
  // before the loader touches any module.
  qputenv("K7_TESTLANG_MARK", QFile::encodeName(mark));
  CLanguageLoader loader(dir);
  EXPECT_EQ(Names(loader.AvailableLanguages()), (QStringList{QStringLiteral("33001 Testish"), QStringLiteral("33002 English *")}));
  loader.Load(QStringLiteral("Oldish"));
  EXPECT_EQ(loader.LanguageName(), QStringLiteral("English"));
  qunsetenv("K7_TESTLANG_MARK");
  QFile ran(mark);
  // The file must exist: it proves that the marking works, without which the missing "K7_Old"
  // below would mean nothing.
  ASSERT_TRUE(ran.open(QIODevice::ReadOnly));
  const QByteArray loaded = ran.readAll();
  EXPECT_TRUE(loaded.contains("K7_Tst")) << loaded.constData();
  EXPECT_FALSE(loaded.contains("K7_Old")) << "the module of another version ran: " << loaded.constData();
  // A line from any other module raises the first count but not the second: two K7_Tst lines and
  // one other give 3 against 2.
  EXPECT_EQ(loaded.count('\n'), loaded.count("K7_Tst\n")) << "only the valid module ran: " << loaded.constData();
}

// The nine modules of the build: each is listed, loads with every translation accepted, and
// a module's locale change leaves numbers and character classes as they were.
TEST(LanguageModule, TheNineModulesLoadAndKeepNumbersLocaleFree) {
  k7test::ScopedK7Env env;
  const QString dir = CopyModules(env.Root(), QStringLiteral(K7_BINARY_DIR "/src/app"), kNineModules);
  CLanguageLoader loader(dir);
  QStringList names;
  for (const CLanguageItem& i : loader.AvailableLanguages()) names << i.name;
  // The order follows the module file names, not the language names: Deutsch comes fourth because
  // of "K7_Ger", and "K7_PT" precedes "K7_Pol" as capitals sort before small letters. English
  // closes the list.
  EXPECT_EQ(names, (QStringList{QStringLiteral("Cesky"), QStringLiteral("Español"), QStringLiteral("Français"),
                                QStringLiteral("Deutsch"), QStringLiteral("Italiano"), QStringLiteral("Português"),
                                QStringLiteral("Polski"), QStringLiteral("Svenska"), QStringLiteral("Türkçe"),
                                QStringLiteral("English")}));

  // Copied into a QByteArray because later setlocale calls may overwrite the string returned here.
  const QByteArray numeric = std::setlocale(LC_NUMERIC, nullptr);
  const QByteArray ctype = std::setlocale(LC_CTYPE, nullptr);
  // Leaves out English, the tenth name. The modules are loaded one after another without Unload,
  // so each Load also has to replace the one before it.
  for (const QString& name : names.mid(0, 9)) {
    loader.Load(name);
    EXPECT_EQ(loader.LanguageName(), name);
    EXPECT_EQ(loader.RejectedFormats(), QList<unsigned>{}) << name.toStdString();
    EXPECT_NE(LoadK7String(61263), QStringLiteral("Receive")) << name.toStdString();
    EXPECT_EQ(std::setlocale(LC_NUMERIC, nullptr), numeric) << name.toStdString();
    EXPECT_EQ(std::setlocale(LC_CTYPE, nullptr), ctype) << name.toStdString();
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f", 1234.5);
    // snprintf takes its decimal sign from LC_NUMERIC; under a German setting this would read
    // "1234,50".
    EXPECT_STREQ(buf, "1234.50") << name.toStdString();
  }
  loader.Load(QStringLiteral("Deutsch"));
  // Collation follows the language where the system has its locale.
  if (locale_t de = ::newlocale(LC_COLLATE_MASK, "de_DE.UTF-8", nullptr)) {
    ::freelocale(de);
    EXPECT_TRUE(QByteArray(std::setlocale(LC_COLLATE, nullptr)).startsWith("de_DE")) << std::setlocale(LC_COLLATE, nullptr);
  }
  EXPECT_EQ(loader.ManualFile(), QStringLiteral("K7_GER.PDF"));
  EXPECT_EQ(loader.ManualPage("3.2"), 26);
  // A section the module's own table lacks gives 0 and not the built-in page 9, which belongs to
  // the English manual.
  EXPECT_EQ(loader.ManualPage("3.1.1"), 0) << "the German manual has its own sections";
  EXPECT_TRUE(loader.HomePage().endsWith(QStringLiteral("/de/k7tool/index.html"))) << loader.HomePage().toStdString();
  EXPECT_EQ(LoadK7String(61263), QStringLiteral("Empfangen"));
  loader.Unload();
  EXPECT_EQ(LoadK7String(61263), QStringLiteral("Receive"));
}
