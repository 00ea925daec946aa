// The automatic backup end to end: "K7Tool /SERVICE" (A) with a simulated controller on COM1
// (a socat pty pair, the k7sim program on its far end) and a second server (B) on 127.0.0.2
// with its own data, runtime folder and simulator. The backup is set in the dialog (offscreen,
// a client of A in this process): this PC's server and B added by hand, both ticked, a
// one-minute schedule (60 runs an hour) whose start lies in the past, so the first run comes at
// once. A's backup thread then writes one archive per server, named by the template, whose
// entry (Python's zipfile and unzip -P) equals the memory of that server's simulator. The last
// run stays in A's settings over a restart, and a server stopped in the middle of a slow backup
// ends within its shutdown limit.
#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/DeviceImage.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "online/AutoBackup.h"
#include "online/CDlgAutoBackup.h"
#include "server/K7ToolClient.h"
#include "support/PtyPairStart.h"
#include "support/SimBackupEntry.h"
#include "support/TestSupport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>
#include <QTreeWidget>

#include <gtest/gtest.h>

#include <csignal>

namespace {

using k7test::BuiltProgram;

// The server's shutdown limit for the backup thread, with room for the rest of the shutdown.
constexpr int kShutdownLimitMs = 15000 + 10000;
constexpr int kLongWaitMs = 180000;

QString Sim() { return BuiltProgram("tools/k7sim/k7sim"); }

bool WriteSettings(const QString& dataDir, int port, const QString& com1, const QString& listen) {
  QFile ini(dataDir + "/SYSTEM.ini");
  if (!ini.open(QIODevice::WriteOnly)) return false;
  QString text = QStringLiteral("[Network]\nPort=%1\n").arg(port);
  if (!listen.isEmpty()) text += QStringLiteral("ListenAddress=%1\n").arg(listen);
  text += QStringLiteral("[ComPorts]\nCOM1=%1\nAdapterPorts=COM1\n").arg(com1);
  return ini.write(text.toUtf8()) > 0;
}

// Waits until the process printed `text` on stderr (collected into *seen).
bool WaitForStderr(QProcess& p, const QByteArray& text, QByteArray* seen, int timeoutMs) {
  QElapsedTimer t;
  t.start();
  while (!seen->contains(text)) {
    if (t.elapsed() > timeoutMs || p.state() == QProcess::NotRunning) return false;
    p.waitForReadyRead(1000);
    *seen += p.readAllStandardError();
  }
  return true;
}

// The archive's one entry by Python's zipfile; by unzip -P the same bytes.
QByteArray ExtractEntry(const QString& zip) {
  const char* script =
      "import sys, zipfile\n"
      "z = zipfile.ZipFile(sys.argv[1])\n"
      "names = z.namelist()\n"
      "assert len(names) == 1, names\n"
      "sys.stdout.buffer.write(z.read(names[0], pwd=bytes.fromhex(sys.argv[2])))\n";
  QByteArray out, err;
  if (k7test::RunTool("python3", {"-c", script, zip, BackupArchivePassword().toHex()}, &out, &err, 60000) != 0) {
    ADD_FAILURE() << err.constData();
    return {};
  }
  QByteArray unzipped;
  if (k7test::RunTool("unzip", {"-p", "-P", QString::fromLatin1(BackupArchivePassword()), zip}, &unzipped, &err,
                      60000) != 0 ||
      unzipped != out) {
    ADD_FAILURE() << "unzip -P gave " << unzipped.size() << " bytes: " << err.constData();
  }
  return out;
}

// The status block's clock and current bank are filled in when it is read.
bool SameMemory(QByteArray got, QByteArray want) {
  if (got.size() != want.size()) return false;
  const qsizetype status = want.size() == qsizetype(DeviceImage::kSize) ? qsizetype(DeviceImage::kStatusOffset)
                                                                       : qsizetype(DeviceImage::kProgramSize);
  for (int i : {184, 185, 186, 187, 188, 189, 190, 191, 192}) got[status + i] = want[status + i] = 0;
  return got == want;
}

QString LastRunKeys(const QString& ini) {
  QFile f(ini);
  if (!f.open(QIODevice::ReadOnly)) return {};
  QStringList keys;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("AutoBackupLast")) keys << QString::fromUtf8(line.trimmed());
  keys.sort();
  return keys.join(u' ');
}

class AutoBackupEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    K7_REQUIRE_TOOL("python3");
    K7_REQUIRE_TOOL("unzip");
    K7_START_PTY_PAIR(m_pairA);
    K7_START_PTY_PAIR(m_pairB);
    ASSERT_TRUE(QDir().mkpath(m_rootB.path() + "/data"));
    ASSERT_TRUE(QDir().mkpath(m_rootB.path() + "/run"));
    qputenv("QT_LOGGING_RULES", "online.autobackup.info=true");
  }
  void TearDown() override {
    DestroyGlobalClient();
    for (QProcess* p : {&m_serverA, &m_serverB})
      if (p->state() != QProcess::NotRunning) {
        ::kill(pid_t(p->processId()), SIGTERM);
        p->waitForFinished(kShutdownLimitMs);
      }
    qunsetenv("QT_LOGGING_RULES");
  }

  bool StartA() {
    m_seenA.clear();
    return k7test::StartK7ServerOnFreePort(
        m_serverA, [this](int port) { return WriteSettings(m_env.DataDir(), port, m_pairA.End(1), {}); }, &m_portA);
  }
  bool StartB() {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("K7TOOL_DATA", m_rootB.path() + "/data");
    env.insert("K7TOOL_RUNTIME", m_rootB.path() + "/run");
    m_serverB.setProcessEnvironment(env);
    return k7test::StartK7ServerOnFreePort(
        m_serverB,
        [this](int port) { return WriteSettings(m_rootB.path() + "/data", port, m_pairB.End(1), "127.0.0.2"); },
        &m_portB);
  }

  k7test::ScopedK7Env m_env;  // server A's folders, and this process's
  QTemporaryDir m_rootB;
  k7sim::CPtyPair m_pairA, m_pairB;
  QProcess m_serverA, m_serverB;
  QByteArray m_seenA;
  int m_portA = 0, m_portB = 0;
};

TEST_F(AutoBackupEndToEnd, DialogSetsABackupThatTheServerRuns) {
  k7sim::CK7SimConfig configA, configB;
  configA.kind = 5;
  configB.kind = 5;
  configB.programs = 16;
  const QByteArray wantA = k7test::ExpectedBackupEntry(k7sim::CK7Simulator(configA).Device());
  const QByteArray wantB = k7test::ExpectedBackupEntry(k7sim::CK7Simulator(configB).Device());
  k7sim::CK7SimProcess simA, simB;
  QString why;
  ASSERT_TRUE(simA.Start(Sim(), {"--kind", "5", "--baud", "-1", "--quiet", m_pairA.End(0)}, &why)) << why.toStdString();
  ASSERT_TRUE(simB.Start(Sim(), {"--kind", "5", "--programs", "16", "--baud", "-1", "--quiet", m_pairB.End(0)}, &why))
      << why.toStdString();
  ASSERT_TRUE(StartB()) << m_serverB.readAllStandardError().constData();
  ASSERT_TRUE(StartA()) << m_serverA.readAllStandardError().constData();
  ASSERT_TRUE(CreateGlobalClient());

  // The dialog, filled in as a user would.
  const QString folder = m_env.DataDir() + "/backups";
  const QString spec = QStringLiteral("auto\\%IP-%PRT\\%SVR.K7B");
  QString nameA, nameB;
  {
    CDlgAutoBackup dlg;
    dlg.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.Loaded() && !dlg.Busy(); }, 60000));
    auto* enable = dlg.findChild<QCheckBox*>("check1622");
    enable->click();
    ASSERT_TRUE(enable->isChecked());
    dlg.findChild<QDateEdit*>("date1617")->setDate(QDate::currentDate().addDays(-1));
    dlg.findChild<QSpinBox*>("edit1619")->setValue(60);
    dlg.findChild<QComboBox*>("combo1620")->setCurrentIndex(0);  // hours: one run a minute
    dlg.findChild<QLineEdit*>("edit1627")->setText(folder);
    dlg.findChild<QLineEdit*>("edit1058")->setText(spec);
    EXPECT_TRUE(dlg.findChild<QLineEdit*>("edit1051")->text().startsWith(folder + "/auto/localhost-5551/"));
    dlg.findChild<QLineEdit*>("ip1623")->setText("127.0.0.2");
    dlg.findChild<QLineEdit*>("edit1629")->setText(QString::number(m_portB));
    dlg.findChild<QPushButton*>("button1625")->click();
    QTreeWidget* list = dlg.List();
    auto rowOf = [&](const QString& address, int port) -> QTreeWidgetItem* {
      for (int i = 0; i < list->topLevelItemCount(); ++i)
        if (list->topLevelItem(i)->text(2) == address && list->topLevelItem(i)->text(3) == QString::number(port))
          return list->topLevelItem(i);
      return nullptr;
    };
    ASSERT_TRUE(QTest::qWaitFor([&] { return !dlg.Busy() && rowOf("127.0.0.2", m_portB); }, 60000));
    QTreeWidgetItem* a = rowOf("localhost", m_portA);
    QTreeWidgetItem* b = rowOf("127.0.0.2", m_portB);
    ASSERT_TRUE(a && b);
    a->setCheckState(0, Qt::Checked);
    b->setCheckState(0, Qt::Checked);
    nameA = a->text(0);
    nameB = b->text(0);
    dlg.findChild<QPushButton*>("button1")->click();
    ASSERT_TRUE(QTest::qWaitFor([&] { return dlg.result() == QDialog::Accepted; }, 60000));
  }
  const auto fileA = BackupFilePath(folder, spec, nameA, "127.0.0.1", QString::number(m_portA), {});
  const auto fileB = BackupFilePath(folder, spec, nameB, "127.0.0.2", QString::number(m_portB), {});
  ASSERT_TRUE(fileA && fileB);
  const QString ini = m_env.DataDir() + "/SYSTEM.ini";
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return QFile::exists(*fileA) && QFile::exists(*fileB) && !LastRunKeys(ini).isEmpty(); }, kLongWaitMs))
      << "no archives " << fileA->toStdString() << ", " << fileB->toStdString() << "\n"
      << m_serverA.readAllStandardError().constData();
  EXPECT_TRUE(SameMemory(ExtractEntry(*fileA), wantA)) << "archive of this PC's controller";
  EXPECT_TRUE(SameMemory(ExtractEntry(*fileB), wantB)) << "archive of 127.0.0.2's controller";

  // Over a restart the last run stays recorded; B's controller is slow now, so the restarted
  // server is in the middle of its backup (the start time lies in the past) when it is stopped.
  simB.Stop();
  ASSERT_TRUE(simB.Start(Sim(), {"--kind", "5", "--programs", "16", "--baud", "9600", "--quiet", m_pairB.End(0)}, &why))
      << why.toStdString();
  DestroyGlobalClient();
  ::kill(pid_t(m_serverA.processId()), SIGTERM);
  ASSERT_TRUE(m_serverA.waitForFinished(kShutdownLimitMs));
  const QString lastRun = LastRunKeys(ini);
  EXPECT_EQ(lastRun.count(u'='), 5) << lastRun.toStdString();
  ASSERT_TRUE(m_serverA.state() == QProcess::NotRunning);
  m_serverA.start(BuiltProgram("src/app/K7Tool"), {"/SERVICE"});
  ASSERT_TRUE(m_serverA.waitForStarted(10000));
  EXPECT_EQ(LastRunKeys(ini), lastRun);
  ASSERT_TRUE(WaitForStderr(m_serverA, "backup of \"127.0.0.2:" + QByteArray::number(m_portB), &m_seenA, kLongWaitMs))
      << m_seenA.constData();
  ::kill(pid_t(m_serverA.processId()), SIGTERM);
  EXPECT_TRUE(m_serverA.waitForFinished(kShutdownLimitMs)) << "the server did not end during a backup";
  EXPECT_EQ(m_serverA.exitCode(), 0);
  EXPECT_EQ(LastRunKeys(ini), lastRun) << "a run broken off by the stop is no run";
}

}  // namespace
