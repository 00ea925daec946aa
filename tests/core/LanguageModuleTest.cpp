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

#include <QDesktopServices>
#include <QDir>
#include <QUrl>
#include <QFile>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A program folder holding copies of the built modules (mode 0755, owned by this account).
QString MakeProgramFolder(const QString& root, const QStringList& modules = {QStringLiteral("K7_Tst.lng"),
                                                                              QStringLiteral("K7_Old.lng")}) {
  const QString dir = root + QStringLiteral("/bin");
  QDir().mkpath(dir);
  ::chmod(QFile::encodeName(dir).constData(), 0755);
  for (const QString& m : modules) {
    const QString to = dir + u'/' + m;
    EXPECT_TRUE(QFile::copy(QStringLiteral(K7_TESTLANG_DIR "/") + m, to)) << m.toStdString();
    ::chmod(QFile::encodeName(to).constData(), 0755);
  }
  return dir;
}

QStringList Names(const std::vector<CLanguageItem>& items) {
  QStringList out;
  for (const auto& i : items) out << QStringLiteral("%1 %2%3").arg(i.commandId).arg(i.name, i.checked ? QStringLiteral(" *") : QString());
  return out;
}

}  // namespace

TEST(LanguageModule, TheTestModuleTranslatesAndAWrongFormatFallsBackToEnglish) {
  k7test::ScopedK7Env env;
  QStringList logged;
  K7AppServices().writeLog = [&](const QString& type, const QString& text) { logged << type + u' ' + text; };
  CLanguageLoader loader(MakeProgramFolder(env.Root()));

  EXPECT_EQ(Names(loader.AvailableLanguages()), (QStringList{QStringLiteral("33001 Testish"), QStringLiteral("33002 English *")}))
      << "the module of another version is not listed";

  loader.Load(QStringLiteral("TESTISH"));
  EXPECT_EQ(loader.LanguageName(), QStringLiteral("Testish"));
  EXPECT_EQ(LoadK7String(62098), QStringLiteral("Sicherheit bearbeiten"));
  EXPECT_EQ(LoadK7String(62101), QStringLiteral("Protokolleinstellungen ändern"));
  EXPECT_EQ(LoadK7String(62130), QStringLiteral("Naht %04d"));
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
    loader.Load(QString::fromLatin1(name));
    EXPECT_EQ(loader.LanguageName(), QStringLiteral("English")) << name;
    EXPECT_EQ(LoadK7String(62098), QStringLiteral("Edit security")) << name;
    EXPECT_EQ(loader.ManualFile(), QStringLiteral("K7_ENG.PDF"));
    EXPECT_EQ(loader.ManualPage("3.1.1"), 9);
  }
  K7AppServices().writeLog = nullptr;
}

TEST(LanguageModule, APlantedModuleIsNeverLoaded) {
  k7test::ScopedK7Env env;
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
         ASSERT_EQ(::chown(QFile::encodeName(dir + QStringLiteral("/K7_Tst.lng")).constData(), nobody->pw_uid, uid_t(-1)), 0);
       },
       true},
      {"symbolic link to a module elsewhere",
       [&](const QString& dir) {
         const QString elsewhere = dir + QStringLiteral("/../K7_Tst.elsewhere");
         QFile::rename(dir + QStringLiteral("/K7_Tst.lng"), elsewhere);
         QFile::link(elsewhere, dir + QStringLiteral("/K7_Tst.lng"));
       },
       false},
  };
  int n = 0;
  for (const Case& c : cases) {
    if (c.needsRoot && (::geteuid() != 0 || !nobody)) {
      GTEST_LOG_(INFO) << c.name << ": needs root and the account nobody";
      continue;
    }
    const QString dir = MakeProgramFolder(env.Root() + QStringLiteral("/case") + QString::number(++n),
                                          {QStringLiteral("K7_Tst.lng")});
    c.plant(dir);
    CLanguageLoader loader(dir);
    loader.Load(QStringLiteral("Testish"));
    EXPECT_EQ(loader.LanguageName(), QStringLiteral("English")) << c.name;
    EXPECT_EQ(LoadK7String(62098), QStringLiteral("Edit security")) << c.name;
    EXPECT_EQ(loader.AvailableLanguages().size(), 1u) << c.name;
    EXPECT_FALSE(loader.UntrustedReason(dir + QStringLiteral("/K7_Tst.lng")).isEmpty()) << c.name;
  }
}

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
  EXPECT_EQ(BuiltInManualPage("3.1.1 "), 0);
  EXPECT_EQ(BuiltInManualPage("8"), 71);
  EXPECT_EQ(BuiltInManualPage("5.1.1.8.4"), 24);
}

TEST(LanguageModule, TheManualViewerIsAnArgumentVector) {
  k7test::ScopedK7Env env;
  const QString manual = QStringLiteral("/opt/k7 tool/K7_ENG.PDF");
  EXPECT_EQ(ManualViewerCommand(manual, 9), (QStringList{QStringLiteral("xdg-open"), manual}));
  K7App()->WriteProfileString(QStringLiteral("Manual"), QStringLiteral("Viewer"),
                              QStringLiteral("\"/usr/bin/my viewer\" --page=%p %f"));
  EXPECT_EQ(ManualViewerCommand(manual, 12),
            (QStringList{QStringLiteral("/usr/bin/my viewer"), QStringLiteral("--page=12"), manual}));
  K7App()->WriteProfileString(QStringLiteral("Manual"), QStringLiteral("Viewer"), QStringLiteral("okular -p %p"));
  EXPECT_EQ(ManualViewerCommand(manual, 3), (QStringList{QStringLiteral("okular"), QStringLiteral("-p"), QStringLiteral("3"), manual}));
}

namespace {
QStringList g_manualBoxes;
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
  const bool opened = OpenManualSection(QStringLiteral("3"));
  QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
  QFile::remove(manual);
  SetMessageBoxHandler(nullptr);
  EXPECT_TRUE(opened);
  EXPECT_EQ(opener.opened, QList<QUrl>{QUrl::fromLocalFile(manual)});
  EXPECT_EQ(g_manualBoxes.size(), 1);
}

#include "LanguageModuleTest.moc"
