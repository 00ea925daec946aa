// Surveillance through a real server in this process (packet switch, server object, serial
// driver) with a simulated K7 Booster network on COM5 (the legacy handshake needs modem lines,
// so the line is the in-process test line): switching surveillance on for the port with
// station 0 marked fills the surveillance log with the station's "surveillance started"
// record and the alarm it reports, which the surveillance list shows; switching it off records
// the stop.
#include "ServerRig.h"

#include "core/CK7ToolApp.h"
#include "k7sim/CK7Simulator.h"
#include "platform/SerialLine.h"
#include "platform/SerialLineTest.h"
#include "server/K7ToolClient.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CWatchWnd.h"
#include "views/WatchFile.h"

#include <QFile>
#include <QTest>

#include <gtest/gtest.h>

namespace {

std::vector<WatchRecord> LogRecords() {
  QFile f(WatchLogPath());
  std::vector<WatchRecord> out;
  if (!f.open(QIODevice::ReadOnly)) return out;
  const QByteArray bytes = f.readAll();
  for (qsizetype at = 0; at + 48 <= bytes.size(); at += 48)
    out.push_back(WatchRecord::FromBytes(reinterpret_cast<const std::uint8_t*>(bytes.constData() + at)));
  return out;
}

bool HasMessage(std::uint32_t id) {
  for (const WatchRecord& r : LogRecords())
    if (r.messageId == id) return true;
  return false;
}

}  // namespace

TEST(WatchEndToEnd, SurveillanceOnAPortFillsTheLog) {
  k7test::ScopedK7Env env;
  k7test::ServerInProcess local(0x0100007F);
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();

  auto line = k7::CTestLinePair::Create();
  const QString path = QStringLiteral("/dev/k7test-watch-com5");
  k7::CScopedTestLineRoute route(path, line, 0);
  k7sim::CK7SimConfig config;
  config.kind = 3;
  k7sim::CK7Simulator sim(config);
  ASSERT_TRUE(sim.Start(line->OpenEnd(1)));
  sim.QueueState(12, 0);
  sim.QueueState(25, 7);
  K7App()->WriteProfileString("ComPorts", QStringLiteral("COM5"), path);
  K7App()->WriteProfileInt("Ports", QStringLiteral("COM5K7Type"), 3);
  K7App()->WriteProfileString("K7Network", QStringLiteral("WatchWhatCOM5"), QStringLiteral("1"));

  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(900, 600);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    ASSERT_NE(host, TREE_NONE);
    // The server lists only ports with a device file; the test line has none, so the port is
    // added as the user's rescan of it would.
    ASSERT_TRUE(QTest::qWaitFor([&] { return !(t.GetItemFlags(host) & TreeFlag::kBusy); }, 60000));
    const TreeHandle port = c.Hosts().UpdatePortNode(host, 5, false);
    ASSERT_NE(port, TREE_NONE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return t.PayloadView(port)[10] == 3; }, 60000));

    const TreeHandle top = c.Data().FindTopNode(kKindSurveillance);
    c.Tree()->SelectNode(top);
    c.Tree()->ReportSelection();
    ASSERT_NE(c.WatchView(), nullptr);

    ASSERT_TRUE(c.StartSurveillance(port));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x01, 0x01);
    EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM5", 0) & 0x01, 0x01);
    ASSERT_TRUE(QTest::qWaitFor([] { return HasMessage(61613); }, 120000));
    const std::vector<WatchRecord> records = LogRecords();
    EXPECT_EQ(records.front().messageId, 61613u);
    EXPECT_EQ(records.front().kind, WatchRecord::kStatus);
    EXPECT_NE(records.front().name[0], 0);
    ASSERT_TRUE(QTest::qWaitFor([] { return HasMessage(61308); }, 120000));
    EXPECT_TRUE(QTest::qWaitFor([&] { return c.WatchView()->GetLineCount() >= 2; }, 10000));

    ASSERT_TRUE(c.StopSurveillance(port));
    EXPECT_EQ(t.PayloadView(port)[14] & 0x01, 0);
    EXPECT_TRUE(QTest::qWaitFor([] { return HasMessage(61614); }, 120000));
    c.ClosePane();
  }
  sim.Stop();
  DestroyGlobalClient();
}
