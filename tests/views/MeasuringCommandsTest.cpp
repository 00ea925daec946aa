// The live-data commands of a port against a real server in this process and the simulator:
// the option toggles and their mutual rules, the surveillance switch and its configuration
// from the port's commands (the surveillance log records the events), the commands' update
// rules and context menu; the alarm item of a controller read from the simulator lists the
// alarms in its memory; continuous measuring by its command.
#include "ServerRig.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "platform/SerialLineTest.h"
#include "server/K7ToolClient.h"
#include "support/PtyPairStart.h"
#include "support/TestSupport.h"
#include "views/CAlarmWnd.h"
#include "views/CK7Container.h"
#include "views/CK7NetCfgDlg.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"
#include "views/CWatchWnd.h"
#include "views/WatchFile.h"

#include <QAction>
#include <QApplication>
#include <QFile>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>

#include <gtest/gtest.h>

namespace {

bool LogHas(std::uint32_t id) {
  QFile f(WatchLogPath());
  if (!f.open(QIODevice::ReadOnly)) return false;
  const QByteArray bytes = f.readAll();
  for (qsizetype at = 0; at + 48 <= bytes.size(); at += 48)
    if (GetU32(reinterpret_cast<const std::uint8_t*>(bytes.constData() + at + 40)) == id) return true;
  return false;
}

using k7test::AnswerDialog;

// The first record of the surveillance log that carries seam data, -1 while there is none.
int SeamRow() {
  QFile f(WatchLogPath());
  if (!f.open(QIODevice::ReadOnly)) return -1;
  const QByteArray bytes = f.readAll();
  for (qsizetype at = 0; at + 48 <= bytes.size(); at += 48)
    if (bytes[at + 31] & WatchRecord::kSeamData) return int(at / 48);
  return -1;
}

}  // namespace

// A K7 network on COM5 (the in-process test line, whose modem lines the handshake needs): the
// port's commands are enabled and ticked by its bits, the configuration stores the stations
// to watch, the surveillance switch records its start and stop in the surveillance log, and
// read-only mode disables the switches.
TEST(MeasuringCommands, SurveillanceFromThePortsCommands) {
  k7test::ScopedK7Env env;
  SetReadOnlyMode(false);
  k7test::ServerInProcess local(0x0100007F);
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();
  auto line = k7::CTestLinePair::Create();
  const QString path = QStringLiteral("/dev/k7test-measuring-com5");
  k7::CScopedTestLineRoute route(path, line, 0);
  k7sim::CK7SimConfig config;
  config.kind = 3;
  k7sim::CK7Simulator sim(config);
  ASSERT_TRUE(sim.Start(line->OpenEnd(1)));
  {
    // An alarm of the wire feed in the alarm memory: part 4, program 2.
    auto lock = sim.Locked();
    k7sim::Block* page = sim.Device().Find(0, 0x19);
    ASSERT_NE(page, nullptr);
    page->fill(0);
    PutU32(page->data(), 0x00010204u);
  }
  sim.QueueState(12, 0);
  sim.QueueState(25, 7);
  sim.QueueState(24, 0);
  K7App()->WriteProfileString("ComPorts", QStringLiteral("COM5"), path);
  K7App()->WriteProfileInt("Ports", QStringLiteral("COM5K7Type"), 3);
  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(900, 600);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    ASSERT_NE(host, TREE_NONE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !c.Hosts().HostRefreshRunning(host); }, 60000));
    const TreeHandle port = c.Hosts().UpdatePortNode(host, 5, false);
    ASSERT_NE(port, TREE_NONE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.PayloadView(port)[10] == 3; }, 60000));
    c.Tree()->SelectNode(port);
    c.Tree()->ReportSelection();

    for (int id : {kCmdDetailedLogging, kCmdReadOnSeamEnd, kCmdReadOnAlarm, kCmdSurveillance, kCmdSurveillanceConfig}) EXPECT_TRUE(K7Commands().Update(id).enabled) << id;
    EXPECT_FALSE(K7Commands().Update(kCmdContinuous).enabled);  // not a measurement item
    EXPECT_FALSE(K7Commands().Update(kCmdSurveillance).checked);

    // The context menu of the port carries the switches.
    c.ShowContextMenu(c.Tree()->mapToGlobal(QPoint(10, 10)));
    ASSERT_NE(c.ContextMenu(), nullptr);
    QStringList texts;
    for (QAction* a : c.ContextMenu()->actions()) texts << a->text();
    c.ContextMenu()->close();
    for (const char* text : {"K7 &Surveillance", "K7 Surveillance c&onfig...", "Enable detailed logging (K7p 6.18++)",
                             "Read part and measurement values on end of welding seam",
                             "Read part and measurement values on alarm"})
      EXPECT_TRUE(texts.contains(QLatin1String(text))) << text;

    // The toggles change the port's bits and its stored settings.
    // A new port starts with detailed logging and the seam-end reading on.
    EXPECT_EQ(t.PayloadView(port)[14] & 0x1A, 0x12);
    ASSERT_TRUE(K7Commands().Execute(kCmdDetailedLogging));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x1A, 0x00);
    ASSERT_TRUE(K7Commands().Execute(kCmdDetailedLogging));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x1A, 0x02);
    ASSERT_TRUE(K7Commands().Execute(kCmdReadOnSeamEnd));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x1A, 0x12);
    EXPECT_TRUE(K7Commands().Update(kCmdReadOnSeamEnd).checked);
    ASSERT_TRUE(K7Commands().Execute(kCmdReadOnAlarm));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x1A, 0x0A);
    // Stored: shown, flag 0x02 as value bit 3, flag 0x08 as value bit 4.
    EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM5", 0), 0x19);
    ASSERT_TRUE(K7Commands().Execute(kCmdDetailedLogging));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x1A, 0x08);

    // Without a station to watch the surveillance does not start.
    K7App()->WriteProfileString("K7Network", QStringLiteral("WatchWhatCOM5"), QString());
    ASSERT_TRUE(K7Commands().Execute(kCmdSurveillance));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x01, 0);

    // The configuration: station 1, line 0 (mask index 2) ticked in the dialog.
    auto answer = AnswerDialog<CK7NetCfgDlg>([](CK7NetCfgDlg& d) {
      EXPECT_EQ(d.windowTitle(), QStringLiteral("K7 Surveillance configuration"));
      QString mask(CK7NetCfgDlg::kMaskLength, QLatin1Char('0'));
      mask[2] = QLatin1Char('1');
      d.ApplyMask(mask);
      d.accept();
    });
    ASSERT_TRUE(K7Commands().Execute(kCmdSurveillanceConfig));
    const QString mask = K7App()->GetProfileString("K7Network", "WatchWhatCOM5", QString());
    ASSERT_EQ(mask.size(), 512);
    EXPECT_EQ(mask.indexOf(QLatin1Char('1')), 2);

    ASSERT_TRUE(K7Commands().Execute(kCmdSurveillance));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x01, 0x01);
    EXPECT_TRUE(K7Commands().Update(kCmdSurveillance).checked);
    ASSERT_TRUE(QTest::qWaitFor([] { return LogHas(61613); }, 120000));
    ASSERT_TRUE(QTest::qWaitFor([] { return LogHas(61308); }, 120000));
    // With the reading on alarm on, the alarm that a seam ends with brings the seam's part and
    // values along: its row opens the seam in a measurement window of its own.
    int seamRow = -1;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (seamRow = SeamRow()) >= 0; }, 120000));
    {
      CWatchWnd list;
      const std::size_t before = CMeasureWnd::OpenWindows().size();
      list.OpenLine(seamRow);
      ASSERT_TRUE(QTest::qWaitFor([&] { return CMeasureWnd::OpenWindows().size() == before + 1; }, 60000));
      CMeasureWnd* w = CMeasureWnd::OpenWindows().back();
      EXPECT_TRUE(w->isWindow());
      EXPECT_TRUE(w->windowTitle().endsWith(QStringLiteral(" - G0P04"))) << w->windowTitle().toStdString();
      EXPECT_GT(w->ValueView()->Seam().Count(), 0);
      delete w;
    }
    SetReadOnlyMode(true);
    EXPECT_FALSE(K7Commands().Update(kCmdSurveillance).enabled);
    EXPECT_FALSE(K7Commands().Update(kCmdSurveillanceConfig).enabled);
    EXPECT_TRUE(K7Commands().Update(kCmdReadOnAlarm).enabled);
    SetReadOnlyMode(false);
    ASSERT_TRUE(K7Commands().Execute(kCmdSurveillance));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x01, 0);
    EXPECT_TRUE(QTest::qWaitFor([] { return LogHas(61614); }, 120000));

    // The surveillance item lists what was recorded.
    c.Tree()->SelectNode(c.Data().FindTopNode(kKindSurveillance));
    c.Tree()->ReportSelection();
    ASSERT_NE(c.WatchView(), nullptr);
    EXPECT_GE(c.WatchView()->GetLineCount(), 3);
    c.ClosePane();
  }
  sim.Stop();
  DestroyGlobalClient();
}

// A controller read from the simulator: its alarm item reads the alarms in the controller's
// memory ("Receive from K7") and lists them with their numbers; continuous measuring starts and
// stops by its command on the measurement item.
TEST(MeasuringCommands, AlarmsAndContinuousMeasuringOfAController) {
  k7test::ScopedK7Env env;
  SetReadOnlyMode(false);
  k7test::ServerInProcess local(0x0100007F, QString());
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  {
    // Three alarms in the controller's alarm memory: part byte, program byte, flag word.
    auto lock = sim.Locked();
    k7sim::Block* page = sim.Device().Find(0, 0x19);
    ASSERT_NE(page, nullptr);
    page->fill(0);
    const std::uint32_t codes[] = {0x00020102u | (0x02u << 16), 0x00810207u, 0x04000301u};
    for (int i = 0; i < 3; ++i) PutU32(page->data() + 4 * i, codes[i]);
  }
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(900, 600);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    TreeHandle port = TREE_NONE, device = TREE_NONE;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c.Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (device = k7test::ReadController(t, port)) != TREE_NONE; }, 120000));
    const TreeHandle alarms = c.Data().FindListNode(device, TreeFlag::kAlarmNode);
    ASSERT_NE(alarms, TREE_NONE);
    c.Tree()->SelectNode(alarms);
    c.Tree()->ReportSelection();
    // Nothing read yet: the list is empty until "Receive from K7" reads the controller's alarms.
    ASSERT_NE(c.AlarmView(), nullptr);
    EXPECT_EQ(c.AlarmView()->RowCount(), 0);
    ASSERT_TRUE(K7Commands().Update(34841).enabled);
    ASSERT_TRUE(K7Commands().Execute(34841));
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.AlarmView() && c.AlarmView()->RowCount() == 3; }, 120000));
    QStringList messages;
    for (int r = 0; r < 3; ++r) messages << c.AlarmView()->RowCells(r).last();
    EXPECT_EQ(messages, (QStringList{QStringLiteral("10 = OUT OF GAS"), QStringLiteral("35 = RORAZAZE LIMIT PASSED"),
                                     QStringLiteral("41 = NOMINAL VALUES MANUALLY CHANGED")}));
    EXPECT_EQ(c.AlarmView()->RowCells(2)[3], QStringLiteral("-"));  // no program for alarm 41

    const TreeHandle measure = c.Data().FindListNode(device, TreeFlag::kMeasureNode);
    ASSERT_NE(measure, TREE_NONE);
    ComChannel* channel = c.Data().ChannelOf(port);
    ASSERT_NE(channel, nullptr);
    c.Tree()->SelectNode(measure);
    c.Tree()->ReportSelection();
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(t.GetItemFlags(measure) & TreeFlag::kBusy); }, 120000));
    ASSERT_TRUE(K7Commands().Update(kCmdContinuous).enabled);
    EXPECT_FALSE(K7Commands().Update(kCmdContinuous).checked);
    ASSERT_TRUE(K7Commands().Execute(kCmdContinuous));
    ASSERT_TRUE(QTest::qWaitFor([&] { return channel->IsContinuousMeasuring(); }, 120000));
    EXPECT_TRUE(K7Commands().Update(kCmdContinuous).checked);
    ASSERT_TRUE(K7Commands().Execute(kCmdContinuous));
    EXPECT_FALSE(channel->IsContinuousMeasuring());
    c.ClosePane();
  }
  sim.Stop();
  DestroyGlobalClient();
}
