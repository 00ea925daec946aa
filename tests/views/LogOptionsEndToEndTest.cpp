// The log option dialogs against the built K7Tool server with a simulated logging controller
// on COM5 (a socat pty pair): a log job made and changed in the dialogs, driven as a user
// would, is what the server keeps in its settings (read back by Python); logging switches on
// and off from the dialog's root item and the server then logs COM5 or not; the edit right is
// the dialog's while it is open and free again when it closes.
#include "ServerRig.h"

#include "core/K7Commands.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "core/K7OffGuiCall.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "logging/LogConfigClient.h"
#include "server/IpcPacket.h"
#include "server/K7LogJobCommands.h"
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
#include <QTcpServer>
#include <QTcpSocket>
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

// A click on the item's icon.
void ClickIcon(QTreeWidget* tree, QTreeWidgetItem* item) {
  const QRect r = tree->visualItemRect(item);
  QTest::mouseClick(tree->viewport(), Qt::LeftButton, {}, QPoint(r.left() + 8, r.center().y()));
}

class LogOptionsEndToEnd : public ::testing::Test {
 protected:
  void TearDown() override {
    CloseLogOptionsDialog();
    JoinOffGuiCalls(true);
    DestroyGlobalClient();
    m_client.reset();
    if (m_server.state() != QProcess::NotRunning) {
      ::kill(pid_t(m_server.processId()), SIGTERM);
      m_server.waitForFinished(20000);
    }
  }
  // The built server on a free port; `com5`: the pty end mapped as its COM5.
  ::testing::AssertionResult StartServer(const QString& com5 = QString()) {
    const bool ok = k7test::StartK7ServerOnFreePort(
        m_server,
        [&](int p) {
          QFile ini(m_env.DataDir() + "/SYSTEM.ini");
          QString text = QStringLiteral("[Network]\nPort=%1\n").arg(p);
          if (!com5.isEmpty()) text += QStringLiteral("[ComPorts]\nCOM5=%1\n").arg(com5);
          return ini.open(QIODevice::WriteOnly) && ini.write(text.toUtf8()) > 0;
        },
        &m_port);
    if (!ok) return ::testing::AssertionFailure() << m_server.readAllStandardError().constData();
    m_client = CreateGlobalClient();
    if (!m_client) return ::testing::AssertionFailure() << "no client";
    return ::testing::AssertionSuccess();
  }
  // "Log options" (command 34895), waited for until the server's list is shown.
  ::testing::AssertionResult OpenOptions() {
    RegisterLogOptionsCommand();
    RegisterLogJobCommands();
    if (!K7Commands().Execute(34895)) return ::testing::AssertionFailure() << "command 34895 not handled";
    if (!QTest::qWaitFor([] { return LogOptionsDialog() != nullptr; }, kWaitMs))
      return ::testing::AssertionFailure() << "no log options dialog";
    m_opts = LogOptionsDialog();
    if (!QTest::qWaitFor([&] { return !m_opts->Busy() && m_opts->Tree()->topLevelItemCount() == 1; }, kWaitMs))
      return ::testing::AssertionFailure() << "the list was not filled";
    return ::testing::AssertionSuccess();
  }
  // Add: the job dialog of a new job, filled.
  ::testing::AssertionResult AddJob() {
    QObject::connect(m_opts, &CPro2LogOptsDlg::JobDialogOpened, [&](CPro2LogJobOptsDlg* d) { m_job = d; });
    QTest::mouseClick(m_opts->findChild<QPushButton*>("button1094"), Qt::LeftButton);
    if (!QTest::qWaitFor([&] { return m_job && !m_job->Busy() && m_job->Tree()->topLevelItemCount() == 1; }, kWaitMs))
      return ::testing::AssertionFailure() << "no job dialog";
    return ::testing::AssertionSuccess();
  }

  k7test::ScopedK7Env m_env;
  QProcess m_server;
  int m_port = 0;
  std::shared_ptr<CK7ToolClient> m_client;
  QPointer<CPro2LogOptsDlg> m_opts;
  QPointer<CPro2LogJobOptsDlg> m_job;
};

}  // namespace

TEST_F(LogOptionsEndToEnd, AJobMadeInTheDialogsIsTheServersAndLoggingSwitches) {
  K7_REQUIRE_TOOL("python3");
  k7sim::CPtyPair pty;
  K7_START_PTY_PAIR(pty);
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(sim.Start(k7::OpenSerialLine(pty.End(1))));
  ASSERT_TRUE(StartServer(pty.End(0)));
  const auto client = m_client;
  const int port = m_port;

  // "Log options" takes the edit right and shows the server's (empty) list.
  ASSERT_TRUE(OpenOptions());
  QPointer<CPro2LogOptsDlg> opts = m_opts;
  QTreeWidgetItem* root = opts->Tree()->topLevelItem(0);
  EXPECT_EQ(root->childCount(), 0);
  EXPECT_EQ(Tree::Overlay(root), Tree::kOverlayOff);  // logging is off
  EXPECT_NE(ServerState(*client)[2], 0);              // the right is held
  // ... and "Log options" stands checked and disabled meanwhile (its state asked off the GUI thread).
  EXPECT_TRUE(QTest::qWaitFor(
      [] {
        const CCmdUI ui = K7Commands().Update(34895);
        return !ui.enabled && ui.checked;
      },
      kWaitMs));
  {
    // Another GUI asking meanwhile gets no right and sends nothing more.
    auto other = std::make_shared<CK7ToolClient>();
    ASSERT_TRUE(other->ConnectPipe());
    bool held = true;
    std::thread([&] { held = LogCfgToken(other).IsHeld(); }).join();
    EXPECT_FALSE(held);
  }

  // Add: the job dialog takes the new job's place while the list is hidden.
  ASSERT_TRUE(AddJob());
  QPointer<CPro2LogJobOptsDlg> job = m_job;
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
  // Probe ports: the controller on COM5 answers with its name; the port is then selected.
  bool probed = false;
  QObject::connect(job, &CPro2LogJobOptsDlg::ProbeDone, [&] { probed = true; });
  QTest::mouseClick(job->findChild<QPushButton*>("button1080"), Qt::LeftButton);
  ASSERT_TRUE(QTest::qWaitFor([&] { return probed; }, kWaitMs));
  com5 = ChildWithData(host, Tree::kComData + 5);
  ASSERT_NE(com5, nullptr);
  EXPECT_EQ(Tree::Image(com5), Tree::kImageSelected);
  EXPECT_TRUE(com5->text(0).startsWith("COM5 ") && com5->text(0).size() > 5) << com5->text(0).toStdString();
  Press(job->Tree(), com5);  // the space key: not logged
  EXPECT_EQ(Tree::Image(com5), Tree::kImageAvailable);
  // The ping walk finds the server and shows its name.
  EXPECT_TRUE(QTest::qWaitFor(
      [&] { return host->text(0).startsWith(QStringLiteral("localhost:%1 ").arg(port)) && Tree::Overlay(host) == 0; },
      kWaitMs))
      << host->text(0).toStdString();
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
  EXPECT_EQ(opts->Tree()->currentItem(), jobItem);  // the job just edited
  EXPECT_EQ(opts->findChild<QLineEdit*>("edit1050")->text(), folder);
  EXPECT_EQ(opts->findChild<QLineEdit*>("edit1068")->text(), QStringLiteral("10.1.2.3"));
  ASSERT_NE(ChildWithData(ChildWithData(jobItem, Tree::kHostData), Tree::kComData + 5), nullptr);
  // A label edit renames the job at once.
  jobItem->setText(0, QStringLiteral("Line 1"));
  ASSERT_TRUE(QTest::qWaitFor([&] { return !opts->Busy(); }, kWaitMs));

  // The root item switches logging on (a click on its icon): the server logs COM5; and off
  // again (the space key).
  ClickIcon(opts->Tree(), opts->Tree()->topLevelItem(0));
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

  // The job commands of the menus: "None" takes the job out, its own item brings it back.
  auto jobActive = [&] {
    QByteArray record;
    return client->GetPro2LogNames(&record) ? Pro2LogJobList::Decode(record).AllActive() : false;
  };
  ASSERT_TRUE(jobActive());
  ASSERT_TRUE(K7Commands().Execute(kCmdNoLogJobs));
  EXPECT_TRUE(QTest::qWaitFor([&] { return OffGuiCallsRunning() == 0 && !jobActive(); }, kWaitMs));
  ASSERT_TRUE(K7Commands().Execute(kCmdFirstLogJob));
  EXPECT_TRUE(QTest::qWaitFor([&] { return OffGuiCallsRunning() == 0 && jobActive(); }, kWaitMs));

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

namespace {

// Message boxes of the PLC test: the confirmation is answered with g_confirm, the report with OK.
int g_confirm = kIdNo;
int g_asked = 0;
int AnswerBoxes(const QString&, unsigned style) {
  if ((style & 0xF) == kMbYesNo) {
    ++g_asked;
    return g_confirm;
  }
  return kIdOk;
}

// A PLC port that takes connections and says nothing (a FETCH then fails); counts them.
struct SilentPlcPort {
  QTcpServer server;
  int connections = 0;
  SilentPlcPort() {
    QObject::connect(&server, &QTcpServer::newConnection, [this] {
      while (QTcpSocket* s = server.nextPendingConnection()) {
        ++connections;
        s->close();
        s->deleteLater();
      }
    });
    server.listen(QHostAddress::LocalHost, 0);
  }
};

}  // namespace

// The PLC test writes into a live PLC: it asks first and sends nothing when the user says no;
// after a failed fetch nothing is written and the report says so.
TEST_F(LogOptionsEndToEnd, PlcTestAsksBeforeWritingAndWritesNothingAfterAFailedFetch) {
  ASSERT_TRUE(StartServer());
  ASSERT_TRUE(OpenOptions());
  ASSERT_TRUE(AddJob());
  SilentPlcPort fetch, write;
  ASSERT_TRUE(fetch.server.isListening() && write.server.isListening());
  m_job->findChild<QCheckBox*>("check1067")->setChecked(true);
  QPointer<CSPSOptDlg> plc = m_job->OpenPlcOptions();
  ASSERT_TRUE(QTest::qWaitFor([&] { return plc && !plc->Busy(); }, kWaitMs));
  plc->findChild<QLineEdit*>("edit1068")->setText("127.0.0.1");
  plc->findChild<QSpinBox*>("edit1124")->setValue(fetch.server.serverPort());
  plc->findChild<QSpinBox*>("edit1125")->setValue(write.server.serverPort());
  QString report;
  QObject::connect(plc, &CSPSOptDlg::TestShown, [&](const QString& r) { report = r; });
  SetMessageBoxHandler(AnswerBoxes);

  g_confirm = kIdNo;
  QTest::mouseClick(plc->findChild<QPushButton*>("button500"), Qt::LeftButton);
  EXPECT_EQ(g_asked, 1);
  EXPECT_FALSE(plc->Busy());  // nothing was sent

  g_confirm = kIdYes;
  QTest::mouseClick(plc->findChild<QPushButton*>("button500"), Qt::LeftButton);
  EXPECT_EQ(g_asked, 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !report.isEmpty(); }, kWaitMs));
  SetMessageBoxHandler(nullptr);
  EXPECT_GE(fetch.connections, 1);
  EXPECT_EQ(write.connections, 0);
  EXPECT_TRUE(report.contains(LoadK7String(64338))) << report.toStdString();

  // Closing the program's log options closes the PLC and job dialogs first, and the right is
  // free again.
  ASSERT_TRUE(plc && m_job);
  CloseLogOptionsDialog();
  EXPECT_TRUE(plc.isNull() && m_job.isNull() && m_opts.isNull());
  EXPECT_TRUE(QTest::qWaitFor(
      [&] {
        std::array<uint8_t, kServerStateSize> s{};
        return m_client->GetServerState(s.data()) && s[2] == 0;
      },
      kWaitMs));
}

TEST(PlcOptions, TestReportAndAreaRules) {
  // The fetched bytes as hex, decimal and characters, each number followed by a blank.
  RemoteLogJob::TestResult r;
  r.data = QByteArray("\x41\x00", 2) + QByteArray(2046, 0);
  r.result = 2;
  r.fetchMs = 12;
  r.writeMs = 7;
  const QString report = CSPSOptDlg::TestReport(r);
  EXPECT_TRUE(report.contains(QStringLiteral("\"41 00 \" (hex)"))) << report.toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral("\"065 000 \" (dec)"))) << report.toStdString();
  EXPECT_TRUE(report.contains(QStringLiteral("\"A.\" (ASCII)"))) << report.toStdString();
  EXPECT_FALSE(report.contains(LoadK7String(64338)));

  // Counter cells take one byte and no data block; back to a data block the ranges return and
  // the clamped values stay.
  CSPSOptDlg dlg(nullptr, 1);
  auto* area = dlg.findChild<QComboBox*>("combo1070");
  auto* length = dlg.findChild<QSpinBox*>("spin1075");
  length->setValue(40);
  area->setCurrentIndex(5);
  EXPECT_EQ(length->maximum(), 1);
  EXPECT_EQ(length->value(), 1);
  EXPECT_FALSE(dlg.findChild<QSpinBox*>("spin1071")->isVisibleTo(&dlg));
  area->setCurrentIndex(0);
  EXPECT_EQ(length->maximum(), 2047);
  EXPECT_EQ(length->value(), 1);
  EXPECT_TRUE(dlg.findChild<QSpinBox*>("spin1071")->isVisibleTo(&dlg));
  EXPECT_EQ(dlg.Settings().fetchArea, 0);
}
