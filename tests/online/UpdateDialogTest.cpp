// The update dialog against a real web server (HTTP and HTTPS) serving the update site: it
// must offer only a newer version, save the installer under the user's cache folder, start it
// (an installer stub that records its arguments) only after the published SHA-256 matched and
// the user agreed, and fail cleanly, starting nothing, on every broken or hostile answer.
#include "online/CK7ToolUpdDlg.h"

#include "core/CK7ToolApp.h"
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "core/K7Utilities.h"
#include "platform/K7Paths.h"
#include "WebRig.h"

#include <QCheckBox>
#include <QCryptographicHash>
#include <QKeyEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QApplication>

using k7test::CWebRig;
using k7test::PumpUntil;
using State = CK7ToolUpdDlg::State;

namespace {

int g_answer = kIdYes;
int g_questions = 0;
QString g_lastText;
int Answer(const QString& text, unsigned style) {
  g_lastText = text;
  if ((style & 0xF) == kMbOk) return kIdOk;
  ++g_questions;
  return g_answer;
}

// A version after this program's own ("5.0.0.0" gives "5.0.1.0").
QString NewerVersion() {
  QString v = GetProgramVersion();
  v[4] = QChar(u'0' + (v[4].digitValue() + 1) % 10);
  return v;
}

class UpdateDialogTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    K7_REQUIRE_TOOL("python3");
    if (GetParam()) K7_REQUIRE_TOOL("openssl");
    QString why;
    ASSERT_TRUE(rig.Start(GetParam(), &why)) << why.toStdString();
    // The site comes from the computer-wide settings file, as an installation has it.
    const QString conf = QDir(env.Root()).filePath(QStringLiteral("k7tool.conf"));
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Online]\nSite=" + rig.Address().toUtf8() + "\n");
    f.close();
    k7::SetInstallConfigPath(conf);
    m_oldCache = qgetenv("XDG_CACHE_HOME");
    cache = QDir(env.Root()).filePath(QStringLiteral("cache"));
    qputenv("XDG_CACHE_HOME", QFile::encodeName(cache));
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) qunsetenv(v);
    record = QDir(env.Root()).filePath(QStringLiteral("installer-args.txt"));
    installer = "#!/bin/sh\nprintf '%s\\n' \"$0\" \"$@\" > '" + QFile::encodeName(record) + "'\n";
    installer += QByteArray(20000, '#') + '\n';  // a body of several pieces
    SetMessageBoxHandler(&Answer);
    g_answer = kIdYes;
    g_questions = 0;
  }
  void TearDown() override {
    SetMessageBoxHandler(nullptr);
    k7::SetInstallConfigPath(QString());
    qputenv("XDG_CACHE_HOME", m_oldCache);
    delete dlg;
  }

  // The whole update site: the folder "/upd" with the offered version and the installer.
  void PutSite(const QByteArray& version, const QByteArray& checksumOverride = {}) {
    rig.Put(QStringLiteral("/k7tool/k7toolurl.txt"), rig.Address(QStringLiteral("/upd")).toUtf8());
    rig.Put(QStringLiteral("/upd/version.txt"), version);
    rig.Put(QStringLiteral("/upd/k7setup.exe"), installer);
    const QByteArray sha = QCryptographicHash::hash(installer, QCryptographicHash::Sha256).toHex();
    rig.Put(QStringLiteral("/upd/k7setup.exe.sha256"),
            checksumOverride.isEmpty() ? sha + "  k7setup.exe\n" : checksumOverride);
  }

  // Opens the dialog and waits until the check has ended.
  State Check() {
    dlg = StartUpdateCheck();
    EXPECT_TRUE(PumpUntil([&] { return !dlg || dlg->GetState() != State::kChecking; }));
    return dlg ? dlg->GetState() : State::kChecking;
  }
  QPushButton* Button(const char* name) { return dlg->findChild<QPushButton*>(QString::fromLatin1(name)); }
  // Clicks "Install" and waits for the download to end.
  State Install() {
    Button("button1")->click();
    EXPECT_TRUE(PumpUntil([&] { return !dlg || (dlg->GetState() != State::kDownloading && dlg->GetState() != State::kConfirm); }));
    return dlg ? dlg->GetState() : State::kStarted;
  }
  QStringList CacheFiles() const { return QDir(cache + QStringLiteral("/k7tool")).entryList(QDir::Files); }
  QString Text(unsigned id) const { return LoadK7String(id); }

  k7test::ScopedK7Env env;
  CWebRig rig;
  QPointer<CK7ToolUpdDlg> dlg;
  QString cache, record;
  QByteArray installer;
  QByteArray m_oldCache;
};

INSTANTIATE_TEST_SUITE_P(Transport, UpdateDialogTest, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Https" : "Http"; });

// The program's own version on the site: nothing to do, only "Cancel".
TEST_P(UpdateDialogTest, SameVersionNeedsNoUpdate) {
  PutSite(GetProgramVersion().toLatin1());
  ASSERT_EQ(Check(), State::kUpToDate);
  EXPECT_TRUE(dlg->InfoText().contains(GetProgramVersion()));
  EXPECT_FALSE(Button("button1")->isEnabled());
  EXPECT_TRUE(Button("button2")->isDefault());
  // A second command brings the same dialog forward.
  EXPECT_EQ(StartUpdateCheck(), dlg.data());
  // "Cancel" clicked from the event loop, as a user does: the dialog goes away for good, and the
  // command opens a new one.
  QTimer::singleShot(0, Button("button2"), &QPushButton::click);
  EXPECT_TRUE(PumpUntil([&] { return !dlg; }));
  dlg = StartUpdateCheck();
  EXPECT_TRUE(dlg->isVisible());
}

// A newer version: offered with its size; "Install" downloads into the cache folder, asks,
// and starts the installer with "/autoupdate" (no shell: the blank in the name arrives intact).
TEST_P(UpdateDialogTest, NewerVersionIsDownloadedCheckedAndStarted) {
  PutSite(NewerVersion().toLatin1());
  ASSERT_EQ(Check(), State::kOffer);
  EXPECT_TRUE(dlg->InfoText().contains(NewerVersion()));
  EXPECT_TRUE(dlg->InfoText().contains(QStringLiteral(" %1 kBytes").arg(installer.size() / 1024)));
  EXPECT_TRUE(Button("button1")->isEnabled());
  EXPECT_TRUE(Button("button1")->isDefault());
  ASSERT_EQ(Install(), State::kStarted);
  EXPECT_EQ(g_questions, 1);
  const QString saved = QDir(cache).filePath(QStringLiteral("k7tool/Setup %1.exe").arg(NewerVersion()));
  ASSERT_TRUE(PumpUntil([&] { return QFileInfo(record).size() > 0; }));
  QFile f(record);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(QString::fromUtf8(f.readAll()), saved + QStringLiteral("\n/autoupdate\n"));
  EXPECT_EQ(CacheFiles(), QStringList{QFileInfo(saved).fileName()});
  EXPECT_TRUE(PumpUntil([&] { return !dlg || !dlg->isVisible(); }));
}

// An installer that cannot be started is reported with the path it was saved under (for a
// start by hand), and the dialog closes; the program stays.
TEST_P(UpdateDialogTest, InstallerThatDoesNotStartIsReported) {
  installer = "this is no program\n";
  PutSite(NewerVersion().toLatin1());
  ASSERT_EQ(Check(), State::kOffer);
  QPointer<CK7ToolUpdDlg> watched = dlg;
  State last = State::kOffer;
  QObject::connect(dlg, &CK7ToolUpdDlg::StateChanged, [&](State s) { last = s; });
  Install();
  EXPECT_EQ(last, State::kNotStarted);
  const QString saved = QDir(cache).filePath(QStringLiteral("k7tool/Setup %1.exe").arg(NewerVersion()));
  EXPECT_EQ(g_lastText, K7Format(Text(62086), saved));
  EXPECT_TRUE(QFile::exists(saved));
  EXPECT_TRUE(PumpUntil([&] { return !watched || !watched->isVisible(); }));
}

// Saying no keeps the checked file and the dialog, and starts nothing.
TEST_P(UpdateDialogTest, DecliningStartsNothing) {
  PutSite(NewerVersion().toLatin1());
  g_answer = kIdNo;
  ASSERT_EQ(Check(), State::kOffer);
  ASSERT_EQ(Install(), State::kDeclined);
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_FALSE(Button("button1")->isEnabled());
  EXPECT_EQ(CacheFiles().size(), 1);
  EXPECT_FALSE(QFile::exists(record));
}

// Line breaks after the texts (as an editor leaves them) and a server that sends no
// Content-Length at all: the update still works; the size is given as not known.
TEST_P(UpdateDialogTest, TrailingLineBreaksAndNoContentLength) {
  PutSite(NewerVersion().toLatin1() + "\r\n");
  rig.Put(QStringLiteral("/k7tool/k7toolurl.txt"), rig.Address(QStringLiteral("/upd")).toUtf8() + "\n");
  rig.Rules(R"({"/k7tool/k7toolurl.txt": {"nolength": true}, "/upd/version.txt": {"nolength": true},
               "/upd/k7setup.exe.sha256": {"nolength": true}, "/upd/k7setup.exe": {"nolength": true}})");
  ASSERT_EQ(Check(), State::kOffer);
  EXPECT_EQ(dlg->OfferedVersion(), NewerVersion());
  EXPECT_EQ(dlg->InfoText(), K7Format(Text(64606), NewerVersion()));
  ASSERT_EQ(Install(), State::kStarted);
  EXPECT_TRUE(PumpUntil([&] { return QFileInfo(record).size() > 0; }));
}

// A body shorter than its Content-Length fails; nothing is kept or started.
TEST_P(UpdateDialogTest, ShortBodyFails) {
  PutSite(NewerVersion().toLatin1());
  rig.Rules(R"({"/upd/k7setup.exe": {"short": 5000}})");
  ASSERT_EQ(Check(), State::kOffer);
  ASSERT_EQ(Install(), State::kFailed);
  EXPECT_EQ(dlg->InfoText(), Text(62087));
  EXPECT_TRUE(CacheFiles().isEmpty());
  EXPECT_FALSE(QFile::exists(record));
}

// A slow download shows its progress; Escape and the close box do nothing meanwhile, "Cancel"
// stops it and closes the dialog, leaving no file.
TEST_P(UpdateDialogTest, SlowDownloadThenCancel) {
  PutSite(NewerVersion().toLatin1());
  rig.Rules(R"({"/upd/k7setup.exe": {"slow": true}})");
  ASSERT_EQ(Check(), State::kOffer);
  Button("button1")->click();
  auto* progress = dlg->findChild<QProgressBar*>(QStringLiteral("progress1045"));
  // The published checksum comes first and moves the bar too: wait for the installer's own
  // progress, which starts with its partial file.
  ASSERT_TRUE(PumpUntil([&] { return !CacheFiles().isEmpty() && progress->value() > 0; }));
  EXPECT_TRUE(dlg->TransferRunning());
  QKeyEvent escape(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
  QApplication::sendEvent(dlg, &escape);
  dlg->close();
  EXPECT_TRUE(dlg->isVisible());
  EXPECT_TRUE(dlg->TransferRunning());
  EXPECT_EQ(CacheFiles().size(), 1);  // the partial file
  Button("button2")->click();
  ASSERT_TRUE(PumpUntil([&] { return !dlg || !dlg->isVisible(); }));
  EXPECT_TRUE(PumpUntil([&] { return CacheFiles().isEmpty(); }));
  EXPECT_EQ(g_questions, 0);
  EXPECT_FALSE(QFile::exists(record));
}

// A download that does not match the published SHA-256, or no valid checksum published:
// nothing is asked, kept or started.
TEST_P(UpdateDialogTest, WrongOrMissingChecksumStartsNothing) {
  const struct {
    const char* name;
    QByteArray checksum;
    unsigned text;
  } rows[] = {
      {"wrong digest", QByteArray(64, 'a') + "  k7setup.exe\n", 64609},
      {"not a digest", "sha256 please\n", 64610},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PutSite(NewerVersion().toLatin1(), row.checksum);
    ASSERT_EQ(Check(), State::kOffer);
    ASSERT_EQ(Install(), State::kFailed);
    EXPECT_EQ(dlg->InfoText(), Text(row.text));
    EXPECT_TRUE(CacheFiles().isEmpty());
    EXPECT_EQ(g_questions, 0);
    dlg->reject();
    delete dlg;
  }
  EXPECT_FALSE(QFile::exists(record));
}

// Hostile or broken texts from the site never reach a file name or a command: the check ends
// with a message before the installer is even asked for.
TEST_P(UpdateDialogTest, HostileTextsAreRefused) {
  const struct {
    const char* name;
    QByteArray urlFile, version;
    unsigned text;
  } rows[] = {
      {"path in the version", {}, "../../x", 64608},
      {"shell text in the version", {}, "1;id #", 64608},
      {"two-digit part", {}, "5.0.10.0", 64608},
      {"letters", {}, "5.o.1.0", 64608},
      {"empty version", {}, "", 64608},
      {"local file as folder", "file:///etc", {}, 64608},
      {"blank inside the folder", "http://127.0.0.1/a b", {}, 64608},
      {"other scheme", "ftp://127.0.0.1/upd", {}, 64608},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    PutSite(row.version.isNull() ? NewerVersion().toLatin1() : row.version);
    if (!row.urlFile.isNull()) rig.Put(QStringLiteral("/k7tool/k7toolurl.txt"), row.urlFile);
    ASSERT_EQ(Check(), State::kFailed);
    EXPECT_EQ(dlg->InfoText(), K7Format(Text(row.text), row.urlFile.isNull() ? "version.txt" : "k7toolurl.txt"));
    EXPECT_FALSE(Button("button1")->isEnabled());
    dlg->reject();
    delete dlg;
  }
  for (const QString& r : rig.Requests()) EXPECT_FALSE(r.contains(QStringLiteral("k7setup"))) << r.toStdString();
}

// An update folder named by a site reached over https must be https too; a site reached over
// http may name an http folder.
TEST_P(UpdateDialogTest, HttpsSiteDoesNotSendTheDownloadOverHttp) {
  PutSite(NewerVersion().toLatin1());
  rig.Put(QStringLiteral("/k7tool/k7toolurl.txt"), "http://127.0.0.1:" + QByteArray::number(rig.Port()) + "/upd");
  if (GetParam()) {
    ASSERT_EQ(Check(), State::kFailed);
    EXPECT_EQ(dlg->InfoText(), K7Format(Text(64608), "k7toolurl.txt"));
  } else {
    EXPECT_EQ(Check(), State::kOffer);
  }
}

// No server at the site: the connection message.
TEST_P(UpdateDialogTest, NoSiteGivesTheConnectionMessage) {
  ASSERT_EQ(Check(), State::kFailed);
  EXPECT_EQ(dlg->InfoText(), Text(62087));
}

// "check automatically" is kept when the dialog closes.
TEST_P(UpdateDialogTest, CheckBoxIsKept) {
  PutSite(GetProgramVersion().toLatin1());
  ASSERT_EQ(Check(), State::kUpToDate);
  auto* box = dlg->findChild<QCheckBox*>(QStringLiteral("check1614"));
  ASSERT_TRUE(box->isChecked());
  box->setChecked(false);
  Button("button2")->click();
  EXPECT_EQ(K7App()->GetProfileInt(QStringLiteral("TorvaneNews"), QStringLiteral("AutoUpdate"), 1), 0);
}

}  // namespace
