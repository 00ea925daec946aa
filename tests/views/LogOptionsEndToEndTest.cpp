// The log option dialogs against the built K7Tool server with a simulated logging controller
// on COM5 (a socat pty pair): a log job made and changed in the dialogs, driven as a user
// would, is what the server keeps in its settings (read back by Python); logging switches on
// and off from the dialog's root item and the server then logs COM5 or not; the edit right is
// the dialog's while it is open and free again when it closes.
#include "ServerRig.h"

#include "core/K7Commands.h"
#include "core/K7OffGuiCall.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "logging/LogConfigClient.h"
#include "server/IpcPacket.h"
#include "server/K7ToolClient.h"
#include "support/PtyPairStart.h"
#include "support/TestSupport.h"
#include "views/CK7ConnectDlg.h"
#include "views/CPro2LogJobOptsDlg.h"
#include "views/CPro2LogOptsDlg.h"
#include "views/CPro2LogTreeCtrl.h"
#include "views/CSPSOptDlg.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProcess>
#include <QPushButton>
#include <QSpinBox>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <thread>
#include <unistd.h>

namespace {

using Tree = CPro2LogTreeCtrl;
constexpr int kWaitMs = 30000;

QTreeWidgetItem* ChildWithData(QTreeWidgetItem* parent, int data) {
  for (int i = 0; parent && i < parent->childCount(); ++i)
    if (Tree::Data(parent->child(i)) == data) return parent->child(i);
  return nullptr;
}

// GETSTATE of the local server: byte 0 logging on, byte 2 the edit right is held.
std::array<uint8_t, kServerStateSize> ServerState(CK7ToolClient& client) {
  std::array<uint8_t, kServerStateSize> s{};
  client.GetServerState(s.data());
  return s;
}

QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

void Press(QWidget* tree, QTreeWidgetItem* item) {
  static_cast<QTreeWidget*>(tree)->setCurrentItem(item);
  QTest::keyClick(tree, Qt::Key_Space);
}

class LogOptionsEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    CloseLogOptionsDialog();
    JoinOffGuiCalls(true);
    DestroyGlobalClient();
    if (m_server.state() != QProcess::NotRunning) {
      ::kill(pid_t(m_server.processId()), SIGTERM);
      m_server.waitForFinished(20000);
    }
  }
  k7test::ScopedK7Env m_env;
  QProcess m_server;
};

}  // namespace

TEST_F(LogOptionsEndToEnd, AJobMadeInTheDialogsIsTheServersAndLoggingSwitches) {
  K7_REQUIRE_TOOL("python3");
  k7sim::CPtyPair pty;
  K7_START_PTY_PAIR(pty);
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(sim.Start(k7::OpenSerialLine(pty.End(1))));
  int port = 0;
  ASSERT_TRUE(k7test::StartK7ServerOnFreePort(
      m_server,
      [&](int p) {
        QFile ini(m_env.DataDir() + "/SYSTEM.ini");
        return ini.open(QIODevice::WriteOnly) &&
               ini.write(QStringLiteral("[Network]\nPort=%1\n[ComPorts]\nCOM5=%2\n").arg(p).arg(pty.End(0)).toUtf8()) > 0;
      },
      &port))
      << m_server.readAllStandardError().constData();
  const auto client = CreateGlobalClient();
  ASSERT_TRUE(client);

  // "Log options" takes the edit right and shows the server's (empty) list.
  RegisterLogOptionsCommand();
  ASSERT_TRUE(K7Commands().Execute(34895));
  ASSERT_TRUE(QTest::qWaitFor([] { return LogOptionsDialog() != nullptr; }, kWaitMs));
  QPointer<CPro2LogOptsDlg> opts = LogOptionsDialog();
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opts->Busy() && opts->Tree()->topLevelItemCount() == 1; }, kWaitMs));
  QTreeWidgetItem* root = opts->Tree()->topLevelItem(0);
  EXPECT_EQ(root->childCount(), 0);
  EXPECT_EQ(Tree::Overlay(root), Tree::kOverlayOff);  // logging is off
  EXPECT_NE(ServerState(*client)[2], 0);              // the right is held
  {
    // Another GUI asking meanwhile gets no right and sends nothing more.
    auto other = std::make_shared<CK7ToolClient>();
    ASSERT_TRUE(other->ConnectPipe());
    bool held = true;
    std::thread([&] { held = LogCfgToken(other).IsHeld(); }).join();
    EXPECT_FALSE(held);
  }

  // Add: the job dialog takes the new job's place while the list is hidden.
  QPointer<CPro2LogJobOptsDlg> job;
  QObject::connect(opts, &CPro2LogOptsDlg::JobDialogOpened, [&](CPro2LogJobOptsDlg* d) { job = d; });
  QTest::mouseClick(opts->findChild<QPushButton*>("button1094"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return job && !job->Busy() && job->Tree()->topLevelItemCount() == 1; }, kWaitMs));
  EXPECT_FALSE(opts->isVisible());
  const QString folder = QDir(m_env.DataDir()).filePath("logs/line1");
  job->findChild<QLineEdit*>("edit1050")->setText(folder);
  job->findChild<QLineEdit*>("edit1058")->setText("%COM %YYYY.LOG");
  job->findChild<QSpinBox*>("spin1056")->setValue(7);
  EXPECT_TRUE(job->Example().endsWith(QStringLiteral("COM07 %1.LOG").arg(QDate::currentDate().year())))
      << job->Example().toStdString();
  job->findChild<QCheckBox*>("check1615")->setChecked(true);
  job->findChild<QCheckBox*>("check1067")->setChecked(true);

  // Add Server: this PC's server, chosen in the server list.
  QTest::mouseClick(job->findChild<QPushButton*>("button1084"), Qt::LeftButton);
  CK7ConnectDlg* pick = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        pick = job->findChild<CK7ConnectDlg*>();
        return pick && !pick->Busy() && pick->List()->topLevelItemCount() > 0;
      },
      kWaitMs));
  pick->List()->setCurrentItem(pick->List()->topLevelItem(0));
  pick->accept();
  QTreeWidgetItem* host = nullptr;
  ASSERT_TRUE(QTest::qWaitFor(
      [&] {
        host = job->Busy() ? nullptr : ChildWithData(job->Tree()->topLevelItem(0), Tree::kHostData);
        return host != nullptr;
      },
      kWaitMs));
  EXPECT_EQ(host->text(0).section(' ', 0, 0), QStringLiteral("localhost:%1").arg(port));
  // COM5 is offered by the server (or arrives with the ping's port list); a space selects it.
  QTreeWidgetItem* com5 = nullptr;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (com5 = ChildWithData(host, Tree::kComData + 5)) != nullptr; }, kWaitMs));
  EXPECT_EQ(Tree::Image(com5), Tree::kImageAvailable);
  Press(job->Tree(), com5);
  EXPECT_EQ(Tree::Image(com5), Tree::kImageSelected);

  // The PLC: a counter cell allows one byte; a typed start beyond a data block's end is clamped.
  QPointer<CSPSOptDlg> plc = job->OpenPlcOptions();
  ASSERT_TRUE(QTest::qWaitFor([&] { return plc && !plc->Busy(); }, kWaitMs));
  plc->findChild<QLineEdit*>("edit1068")->setText("10.1.2.3");
  plc->findChild<QSpinBox*>("edit1124")->setValue(2000);
  plc->findChild<QSpinBox*>("edit1125")->setValue(2001);
  plc->findChild<QComboBox*>("combo1070")->setCurrentIndex(5);
  EXPECT_EQ(plc->findChild<QSpinBox*>("spin1075")->maximum(), 1);
  EXPECT_FALSE(plc->findChild<QSpinBox*>("spin1071")->isVisibleTo(plc));
  QSpinBox* writeStart = plc->findChild<QSpinBox*>("spin1089");
  writeStart->findChild<QLineEdit*>()->setText("3000");
  writeStart->interpretText();
  plc->findChild<QSpinBox*>("spin1085")->setValue(12);
  QTest::mouseClick(plc->findChild<QPushButton*>("button1"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return plc.isNull() || !plc->isVisible(); }, kWaitMs));

  // OK stores everything and brings the list back with the job.
  QTest::mouseClick(job->findChild<QPushButton*>("button1"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return job.isNull() && opts->isVisible() && !opts->Busy() && opts->Tree()->topLevelItem(0)->childCount() == 1; },
      kWaitMs));
  root = opts->Tree()->topLevelItem(0);
  QTreeWidgetItem* jobItem = root->child(0);
  opts->Tree()->setCurrentItem(jobItem);
  EXPECT_EQ(opts->findChild<QLineEdit*>("edit1050")->text(), folder);
  EXPECT_EQ(opts->findChild<QLineEdit*>("edit1068")->text(), QStringLiteral("10.1.2.3"));
  ASSERT_NE(ChildWithData(ChildWithData(jobItem, Tree::kHostData), Tree::kComData + 5), nullptr);
  // A label edit renames the job at once.
  jobItem->setText(0, QStringLiteral("Line 1"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opts->Busy(); }, kWaitMs));

  // The root item switches logging on: the server logs COM5; and off again.
  Press(opts->Tree(), opts->Tree()->topLevelItem(0));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !opts->Busy() && Tree::Overlay(opts->Tree()->topLevelItem(0)) == 0; }, kWaitMs));
  EXPECT_NE(ServerState(*client)[0], 0);
  EXPECT_TRUE(QTest::qWaitFor([&] { return client->GetPro2LogEnabled(0xFFFFFFFFu, 0, 5) == 2; }, kWaitMs));
  Press(opts->Tree(), opts->Tree()->topLevelItem(0));
  ASSERT_TRUE(QTest::qWaitFor(
      [&] { return !opts->Busy() && Tree::Overlay(opts->Tree()->topLevelItem(0)) == Tree::kOverlayOff; }, kWaitMs));
  EXPECT_EQ(ServerState(*client)[0], 0);

  // Closing saves and gives the right back.
  QTest::mouseClick(opts->findChild<QPushButton*>("button2"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return LogOptionsDialog() == nullptr; }, kWaitMs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return ServerState(*client)[2] == 0; }, kWaitMs));

  // What the server keeps, as another program reads it.
  const QString script = QStringLiteral(R"(
import configparser, sys
ini = configparser.RawConfigParser(strict=False, delimiters=("=",))
ini.optionxform = str
ini.read(sys.argv[1], encoding='utf-8')
j = ini['P2L00']
print(ini['Setup']['Pro2LogJobs'], ini['Setup']['Pro2LogEnabled'])
print(j['Pro2JobName'])
print(j['Pro2LogFilePath'])
print(j['Pro2LogFileSpec'])
print(j['Pro2LogHosts'], j['SeparateSeams'])
bits = j['Pro2Log@' + j['Pro2LogHosts']]
ports = bytes((ord(bits[2*i]) - 65) | (ord(bits[2*i+1]) - 65) << 4 for i in range(len(bits)//2))
print([n for n in range(100) if ports[n // 8] >> (n % 8) & 1])
a = int(j['Pro2SPSIPAddr']) & 0xFFFFFFFF
print('%d.%d.%d.%d' % (a >> 24, a >> 16 & 255, a >> 8 & 255, a & 255), j['Pro2SPSGetPN'], j['Pro2SPSTCPPort'],
      j['Pro2SPSWriteTCPPort'], j['Pro2SPSFetchType'], j['Pro2SPSnBytes'], j['Pro2SPSWriteType'],
      j['Pro2SPSWriteDBNo'], j['Pro2SPSWriteStart'])
)");
  QByteArray out, err;
  ASSERT_EQ(k7test::RunTool("python3", {"-c", script, m_env.DataDir() + "/SYSTEM.ini"}, &out, &err), 0)
      << err.constData() << ReadAll(m_env.DataDir() + "/SYSTEM.ini").constData();
  const QStringList lines = QString::fromUtf8(out).split('\n');
  ASSERT_GE(lines.size(), 7) << out.constData();
  EXPECT_EQ(lines[0], "P2L00 0");
  EXPECT_EQ(lines[1], "Line 1");
  EXPECT_EQ(lines[2], folder);
  EXPECT_EQ(lines[3], "%COM %YYYY.LOG");
  EXPECT_EQ(lines[4], QStringLiteral("localhost:%1 1").arg(port));
  EXPECT_EQ(lines[5], "[5]");
  EXPECT_EQ(lines[6], "10.1.2.3 1 2000 2001 5 1 0 12 2047");
}
