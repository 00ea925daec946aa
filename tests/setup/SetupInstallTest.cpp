// The built installer and uninstaller on a staging root: what K7Setup /Q installs, what the
// outside checkers say about it, and that K7Remove takes back exactly that.
#include "support/TestSupport.h"

#include "setup/CK7RemoveApp.h"
#include "setup/CK7RemoveEngine.h"
#include "setup/K7SetupArchive.h"
#include "setup/K7SetupLog.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QAbstractButton>
#include <QSignalSpy>
#include <QProcess>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>
#include <sys/stat.h>

using namespace k7setup;

namespace {

const QString kPrefix = QStringLiteral("/opt/k7tool");

// "path type mode" of everything below `root`, one a line, sorted, as find prints it.
std::string Listing(const QString& root) {
  QByteArray out;
  EXPECT_EQ(k7test::RunTool(QStringLiteral("find"), {root, QStringLiteral("-mindepth"), QStringLiteral("1"),
                                                     QStringLiteral("-printf"), QStringLiteral("%P %y %m\\n")},
                            &out),
            0);
  QStringList lines = QString::fromUtf8(out).split(u'\n', Qt::SkipEmptyParts);
  lines.sort();
  return lines.join(u'\n').toStdString();
}

std::string Joined(QStringList lines) {
  lines.sort();
  return lines.join(u'\n').toStdString();
}

void WriteFile(const QString& path, const QByteArray& data) {
  QDir().mkpath(QFileInfo(path).path());
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly)) << path.toStdString();
  f.write(data);
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// A temporary folder with a staging root in it and a systemctl stand-in that writes each call
// into calls.txt; the programs run with that stand-in first on PATH.
class StagedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);  // the modes of the folders and files the test itself makes
    ASSERT_TRUE(m_dir.isValid());
    m_root = m_dir.filePath(QStringLiteral("root"));
    ASSERT_TRUE(QDir().mkpath(m_root + QStringLiteral("/etc")));  // folders the installer did not make
    ASSERT_TRUE(QDir().mkpath(m_root + QStringLiteral("/opt")));
    const QString bin = m_dir.filePath(QStringLiteral("bin"));
    QDir().mkpath(bin);
    WriteFile(bin + QStringLiteral("/systemctl"),
              "#!/bin/sh\nprintf '%s\\n' \"$*\" >> \"" + QFile::encodeName(Calls()) + "\"\n");
    QFile::setPermissions(bin + QStringLiteral("/systemctl"), QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    m_env = QProcessEnvironment::systemEnvironment();
    m_env.insert(QStringLiteral("PATH"), bin + u':' + m_env.value(QStringLiteral("PATH")));
    m_before = Listing(m_root);
  }

  QString Calls() const { return m_dir.filePath(QStringLiteral("calls.txt")); }
  QString Host(const QString& p) const { return m_root + p; }

  int Run(const QString& program, const QStringList& args, QByteArray* err = nullptr) {
    QProcess p;
    p.setProcessEnvironment(m_env);
    p.start(program, args);
    if (!p.waitForStarted() || !p.waitForFinished(120000)) return -1;
    if (err) *err = p.readAllStandardError();
    return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
  }

  int Install(QByteArray* err = nullptr, const QString& mode = QStringLiteral("/Q")) {
    return Run(k7test::BuiltProgram(QStringLiteral("K7Setup")),
               {QStringLiteral("--root"), m_root, QStringLiteral("--prefix"), kPrefix, mode}, err);
  }

  std::vector<LogEntry> StoredLog() {
    QByteArray text;
    EXPECT_TRUE(ReadAppendedEntry(Host(kPrefix + QStringLiteral("/bin/K7Remove")), QStringLiteral("K7Setup.LOG"), &text));
    return ParseSetupLog(text);
  }

  // Data a user and the server leave: kept unless everything is removed, except the *.bak
  // and *.cnt files directly in a folder the installer made.
  void AddUserData() {
    WriteFile(Host(QStringLiteral("/var/lib/k7tool/SYSTEM.ini")), "[Network]\nPort=5551\n");
    WriteFile(Host(QStringLiteral("/var/lib/k7tool/SYSTEM.bak")), "old");
    WriteFile(Host(QStringLiteral("/var/lib/k7tool/Pro2Log/job.bak")), "log");
    WriteFile(Host(QStringLiteral("/etc/foreign.bak")), "not ours");
  }

  QTemporaryDir m_dir;
  QString m_root;
  QProcessEnvironment m_env;
  std::string m_before;
};

const QStringList kInstalledTree = {
    "etc d 755",
    "etc/pam.d d 755",
    "etc/pam.d/k7tool f 644",
    "etc/systemd d 755",
    "etc/systemd/system d 755",
    "etc/systemd/system/k7tool-server.service f 644",
    "etc/udev d 755",
    "etc/udev/rules.d d 755",
    "etc/udev/rules.d/60-k7tool.rules f 644",
    "etc/xdg d 755",
    "etc/xdg/autostart d 755",
    "etc/xdg/autostart/k7tool-monitor.desktop f 644",
    "opt d 755",
    "opt/k7tool d 755",
    "opt/k7tool/bin d 755",
    "opt/k7tool/bin/K7Remove f 755",
    "opt/k7tool/bin/K7Tool f 755",
    "opt/k7tool/bin/K7_CZ.lng f 755",
    "opt/k7tool/bin/K7_ES.lng f 755",
    "opt/k7tool/bin/K7_FR.lng f 755",
    "opt/k7tool/bin/K7_Ger.lng f 755",
    "opt/k7tool/bin/K7_IT.lng f 755",
    "opt/k7tool/bin/K7_PT.lng f 755",
    "opt/k7tool/bin/K7_Pol.lng f 755",
    "opt/k7tool/bin/K7_SE.lng f 755",
    "opt/k7tool/bin/K7_TR.lng f 755",
    "opt/k7tool/etc d 755",
    "opt/k7tool/etc/k7tool.conf f 644",
    "opt/k7tool/share d 755",
    "opt/k7tool/share/k7tool d 755",
    "opt/k7tool/share/k7tool/k7tool.png f 644",
    "usr d 755",
    "usr/local d 755",
    "usr/local/share d 755",
    "usr/local/share/applications d 755",
    "usr/local/share/applications/k7tool-logview.desktop f 644",
    "usr/local/share/applications/k7tool-monitor.desktop f 644",
    "usr/local/share/applications/k7tool-remove.desktop f 644",
    "usr/local/share/applications/k7tool.desktop f 644",
    "usr/share d 755",
    "usr/share/dbus-1 d 755",
    "usr/share/dbus-1/system.d d 755",
    "usr/share/dbus-1/system.d/org.k7tool.K7Tool.conf f 644",
    "var d 755",
    "var/lib d 755",
    "var/lib/k7setup d 755",
    "var/lib/k7setup/Ostrel_K7Tool.manifest f 644",
    "var/lib/k7tool d 750",
};

}  // namespace

// K7Setup /Q on a staging root installs the expected tree with the build's files, passes the
// desktop-entry and unit checkers, enables the unit through systemctl, and stores a log that
// lists every change in the installer's order.
TEST_F(StagedInstall, QuietInstallWritesTheExpectedTree) {
  QByteArray err;
  ASSERT_EQ(Install(&err), 0) << err.toStdString();
  EXPECT_EQ(Listing(m_root), Joined(kInstalledTree));
  EXPECT_EQ(ReadFile(Calls()), "--root=" + QFile::encodeName(m_root) + " enable k7tool-server.service\n");

  // The payload is the build's install tree, file for file (K7Remove carries the log behind it).
  const QString stage = k7test::BuiltProgram(QStringLiteral("setup/stage"));
  QDirIterator it(stage, QDir::Files, QDirIterator::Subdirectories);
  int files = 0;
  while (it.hasNext()) {
    const QString rel = QDir(stage).relativeFilePath(it.next());
    const QString installed = Host(kPrefix + u'/' + rel);
    ++files;
    if (rel == u"bin/K7Remove") {
      EXPECT_TRUE(ReadFile(installed).startsWith(ReadFile(it.filePath())));
      continue;
    }
    QByteArray a, b;
    ASSERT_EQ(k7test::RunTool(QStringLiteral("md5sum"), {it.filePath()}, &a), 0);
    ASSERT_EQ(k7test::RunTool(QStringLiteral("md5sum"), {installed}, &b), 0);
    EXPECT_EQ(a.left(32), b.left(32)) << rel.toStdString();
  }
  EXPECT_EQ(files, 13);  // the programs, the nine language modules, the settings and the icon

  const QByteArray unit = ReadFile(Host(QStringLiteral("/etc/systemd/system/k7tool-server.service")));
  EXPECT_TRUE(unit.contains("\nExecStart=/opt/k7tool/bin/K7Tool /SERVICE\n")) << unit.toStdString();
  const QByteArray manifest = ReadFile(Host(QStringLiteral("/var/lib/k7setup/Ostrel_K7Tool.manifest")));
  EXPECT_TRUE(manifest.contains("\nInstallLocation=/opt/k7tool\n"));
  EXPECT_TRUE(manifest.contains("\nQuietUninstall=\"/opt/k7tool/bin/K7Remove\" /Q\n"));

  if (!k7test::FindTool(QStringLiteral("desktop-file-validate")).isEmpty()) {
    QDirIterator d(m_root, {QStringLiteral("*.desktop")}, QDir::Files, QDirIterator::Subdirectories);
    int entries = 0;
    while (d.hasNext()) {
      QByteArray out;
      EXPECT_EQ(k7test::RunTool(QStringLiteral("desktop-file-validate"), {d.next()}, &out, &out), 0) << out.toStdString();
      EXPECT_TRUE(out.isEmpty()) << d.filePath().toStdString() << ": " << out.toStdString();
      ++entries;
    }
    EXPECT_EQ(entries, 5);
  } else {
    std::printf("desktop-file-validate not installed: the menu entries are not checked\n");
  }
  if (!k7test::FindTool(QStringLiteral("systemd-analyze")).isEmpty()) {
    // A staging root has none of the system's units (sysinit.target and the like) for the
    // checker, so the unit is checked on this system, its program named by where it is
    // staged; the line itself is compared above.
    const QString copy = m_dir.filePath(QStringLiteral("k7tool-server.service"));
    WriteFile(copy, QByteArray(unit).replace("\nExecStart=/opt/k7tool/bin/K7Tool ",
                                             "\nExecStart=" + QFile::encodeName(Host(kPrefix)) + "/bin/K7Tool "));
    QByteArray out;
    EXPECT_EQ(k7test::RunTool(QStringLiteral("systemd-analyze"), {QStringLiteral("verify"), copy}, &out, &out), 0)
        << out.toStdString();
    EXPECT_TRUE(out.isEmpty()) << out.toStdString();
  } else {
    std::printf("systemd-analyze not installed: the unit is not checked\n");
  }

  // The stored log, read by an outside ZIP reader too.
  QByteArray py;
  ASSERT_EQ(k7test::RunTool(QStringLiteral("python3"),
                            {QStringLiteral("-c"),
                             QStringLiteral("import sys,zipfile;sys.stdout.buffer.write(zipfile.ZipFile(sys.argv[1]).read('K7Setup.LOG'))"),
                             Host(kPrefix + QStringLiteral("/bin/K7Remove"))},
                            &py),
            0);
  EXPECT_TRUE(py.endsWith("\r\n"));
  EXPECT_EQ(py.count("\r\n"), py.count('\n'));
  const auto log = ParseSetupLog(py);
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(py.count('\n'), qsizetype(log.size()));
  // Install folder first, K7Remove the first file, the manifest last.
  EXPECT_EQ(log.front().tag, LogTag::kDelDir);
  EXPECT_EQ(log.front().argument, kPrefix);
  const auto firstFile = std::find_if(log.begin(), log.end(), [](const LogEntry& e) { return e.tag == LogTag::kDelFile; });
  ASSERT_NE(firstFile, log.end());
  EXPECT_EQ(firstFile->argument, kPrefix + QStringLiteral("/bin/K7Remove"));
  EXPECT_EQ(log.back().tag, LogTag::kDelRegVal);
  EXPECT_EQ(log.back().argument, QStringLiteral("/var/lib/k7setup/Ostrel_K7Tool.manifest\\UninstallString"));
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const LogEntry& e) { return e.tag == LogTag::kDelService; }), 1);
  // Every folder in the log was made by the installer, every file in it exists.
  for (const LogEntry& e : log) {
    if (e.tag == LogTag::kDelDir) {
      EXPECT_NE(e.argument, QStringLiteral("/etc"));
      EXPECT_NE(e.argument, QStringLiteral("/opt"));
      EXPECT_TRUE(QFileInfo(Host(e.argument)).isDir()) << e.argument.toStdString();
    }
    if (e.tag == LogTag::kDelFile || e.tag == LogTag::kDelLnk) {
      EXPECT_TRUE(QFileInfo(Host(e.argument)).isFile()) << e.argument.toStdString();
    }
  }
}

// K7Remove /Q after the user worked: the tree before the install comes back, with the user's
// data and the foreign *.bak kept; only the *.bak directly in the installer's own folder goes.
TEST_F(StagedInstall, QuietRemoveLeavesTheTreeBeforePlusTheData) {
  ASSERT_EQ(Install(), 0);
  AddUserData();
  QByteArray err;
  ASSERT_EQ(Run(Host(kPrefix + QStringLiteral("/bin/K7Remove")), {QStringLiteral("/Q"), QStringLiteral("--root"), m_root}, &err), 0)
      << err.toStdString();
  QStringList expected = QString::fromStdString(m_before).split(u'\n');
  expected << "etc/foreign.bak f 644"
           << "var d 755"
           << "var/lib d 755"
           << "var/lib/k7tool d 750"
           << "var/lib/k7tool/Pro2Log d 755"
           << "var/lib/k7tool/Pro2Log/job.bak f 644"
           << "var/lib/k7tool/SYSTEM.ini f 644";
  EXPECT_EQ(Listing(m_root), Joined(expected));
  const QByteArray root = QFile::encodeName(m_root);
  EXPECT_EQ(ReadFile(Calls()), "--root=" + root + " enable k7tool-server.service\n--root=" + root + " disable k7tool-server.service\n");
}

// "Remove all" chosen in K7Remove's wizard: the data goes too, but nothing outside what the
// installer made, not even through a link in the data folder.
TEST_F(StagedInstall, RemoveAllTakesTheDataAndNothingOutside) {
  ASSERT_EQ(Install(), 0);
  AddUserData();
  const QString outside = m_dir.filePath(QStringLiteral("outside"));
  WriteFile(outside + QStringLiteral("/precious.txt"), "keep");
  ASSERT_TRUE(QFile::link(outside, Host(QStringLiteral("/var/lib/k7tool/Pro2Log/elsewhere"))));
  const auto log = StoredLog();
  ASSERT_FALSE(log.empty());
  const QByteArray oldPath = qgetenv("PATH");
  qputenv("PATH", m_env.value(QStringLiteral("PATH")).toLocal8Bit());
  CK7RemoveEngine engine{CStagingRoot(m_root), QString()};
  CK7RemoveSheet sheet(&engine, log);
  sheet.show();
  auto* all = sheet.findChild<QRadioButton*>(QStringLiteral("radio1005"));
  ASSERT_NE(all, nullptr);
  EXPECT_FALSE(all->isChecked());  // keeping the data is the default
  all->setChecked(true);
  QSignalSpy finished(&sheet, &QDialog::finished);
  sheet.button(QWizard::FinishButton)->click();
  EXPECT_TRUE(finished.wait(120000));  // a limit for a hang, not a timing
  qputenv("PATH", oldPath);
  ASSERT_FALSE(sheet.isVisible());
  EXPECT_EQ(sheet.result(), int(QDialog::Accepted));
  EXPECT_EQ(sheet.ReplayResult(), 1);
  QStringList expected = QString::fromStdString(m_before).split(u'\n');
  expected << "etc/foreign.bak f 644";
  EXPECT_EQ(Listing(m_root), Joined(expected));
  EXPECT_EQ(ReadFile(outside + QStringLiteral("/precious.txt")), "keep");
}

// An update (/AUTOUPDATE) finds the first installation by its manifest, removes it quietly
// (its K7Remove, keeping the data) and installs the same tree again.
TEST_F(StagedInstall, UpdateReplacesTheFirstInstallationByItsManifest) {
  ASSERT_EQ(Install(), 0);
  AddUserData();
  QByteArray err;
  ASSERT_EQ(Install(&err, QStringLiteral("/AUTOUPDATE")), 0) << err.toStdString();
  QStringList expected = kInstalledTree;
  expected << "etc/foreign.bak f 644"
           << "var/lib/k7tool/Pro2Log d 755"
           << "var/lib/k7tool/Pro2Log/job.bak f 644"
           << "var/lib/k7tool/SYSTEM.ini f 644";
  EXPECT_EQ(Listing(m_root), Joined(expected));
  const QByteArray root = QFile::encodeName(m_root);
  EXPECT_EQ(ReadFile(Calls()), "--root=" + root + " enable k7tool-server.service\n--root=" + root +
                                   " disable k7tool-server.service\n--root=" + root + " enable k7tool-server.service\n");
  // The data folder outlived the removal with the data in it: it was the earlier
  // installation's, so the new log claims it again ("remove all" still takes it).
  const auto log = StoredLog();
  EXPECT_EQ(std::count_if(log.begin(), log.end(), [](const LogEntry& e) {
              return e.tag == LogTag::kDelDir && e.argument == QStringLiteral("/var/lib/k7tool");
            }),
            1);
  EXPECT_TRUE(std::none_of(log.begin(), log.end(), [](const LogEntry& e) { return e.argument == QStringLiteral("/etc"); }));
}

// An installation that breaks off is reported as failed and can still be removed completely.
TEST_F(StagedInstall, FailedInstallIsReportedAndRemovable) {
  // A folder where the payload has a file: extracting it fails.
  ASSERT_TRUE(QDir().mkpath(Host(kPrefix + QStringLiteral("/etc/k7tool.conf"))));
  m_before = Listing(m_root);
  QByteArray err;
  EXPECT_EQ(Install(&err), 1);
  EXPECT_TRUE(err.contains("k7tool.conf")) << err.toStdString();
  EXPECT_TRUE(QFileInfo(Host(QStringLiteral("/var/lib/k7setup/Ostrel_K7Tool.manifest"))).isFile());
  ASSERT_FALSE(StoredLog().empty());
  ASSERT_EQ(Run(Host(kPrefix + QStringLiteral("/bin/K7Remove")), {QStringLiteral("/Q"), QStringLiteral("--root"), m_root}, &err), 0)
      << err.toStdString();
  EXPECT_EQ(Listing(m_root), m_before);
}

// Running K7Tool processes are found by their exact executable path: another program of the
// same name elsewhere is left alone.
TEST(SetupRemoveProcesses, OnlyTheInstalledExecutableIsEnded) {
  const QString sleep = k7test::FindTool(QStringLiteral("sleep"));
  ASSERT_FALSE(sleep.isEmpty());
  QTemporaryDir dir;
  const QString mine = dir.filePath(QStringLiteral("a/K7Tool")), other = dir.filePath(QStringLiteral("b/K7Tool"));
  for (const QString& p : {mine, other}) {
    QDir().mkpath(QFileInfo(p).path());
    ASSERT_TRUE(QFile::copy(sleep, p));
  }
  QProcess a, b;
  a.start(mine, {QStringLiteral("infinity")});
  b.start(other, {QStringLiteral("infinity")});
  ASSERT_TRUE(a.waitForStarted());
  ASSERT_TRUE(b.waitForStarted());
  CK7RemoveEngine engine{CStagingRoot(), mine};
  EXPECT_EQ(engine.StopRunningTool(), 2);
  EXPECT_TRUE(a.waitForFinished(30000));
  EXPECT_EQ(b.state(), QProcess::Running);
  EXPECT_EQ(engine.StopRunningTool(), 1);
  b.kill();
  b.waitForFinished();
}
