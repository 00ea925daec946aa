// A long controller read (16 programs, paced at the line's speed) against a real server in this
// process with the simulator on a socat pty: the read shows what it reads and how far it is,
// the controller's node bears its name long before the read ends, Cancel ends the read at its
// next block (logged, the controller left incomplete), and closing the window ends a running
// read instead of waiting for it.
#include "ServerRig.h"

#include "core/ByteOrder.h"
#include "core/K7AppLog.h"
#include "devicetree/TreeItems.h"
#include "server/K7ToolClient.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"

#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QTest>

#include <gtest/gtest.h>

namespace {

using k7test::ServerInProcess;

QStringList LogLinesSince(uint32_t from) {
  QStringList lines;
  if (!K7AppLog().SeekLine(from)) return lines;
  QString line;
  while (K7AppLog().ReadLine(line)) lines << line;
  return lines;
}

// The controller node below the port, read or not.
TreeHandle AnyController(const CTreeMgr& t, TreeHandle port) {
  for (TreeHandle h = t.GetChildItem(port); h != TREE_NONE; h = t.GetNextSiblingItem(h))
    if (t.GetItemFlags(h) & TreeFlag::kDevice) return h;
  return TREE_NONE;
}

}  // namespace

TEST(ReadProgress, ShowsWhatAndHowFarNamesTheControllerEarlyAndCancels) {
  K7_REQUIRE_TOOL("socat");
  k7test::ScopedK7Env env;
  ASSERT_TRUE(K7AppLog().Open(env.Root() + QStringLiteral("/K7Tool.Log")));
  ServerInProcess local(0x0100007F, QString());
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();
  k7sim::CPtyPair pair;
  QString why;
  ASSERT_TRUE(pair.Start(&why)) << why.toStdString();
  k7sim::CK7SimConfig config = k7test::Kind5Controller();
  config.programs = 16;
  config.baud = 115200;
  config.paceRequests = true;
  k7sim::CK7Simulator sim(config);
  QString name;
  {
    auto lock = sim.Locked();
    const k7sim::Block& header = *sim.Device().Find(k7sim::CK7SimDevice::ProgramBank(0, 0), 32);
    name = TrimmedField(std::span<const std::uint8_t>(header.data() + 129, 30));
  }
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  const uint32_t logFrom = K7AppLog().GetLineCount();
  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(900, 600);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    ASSERT_NE(host, TREE_NONE);
    TreeHandle port = TREE_NONE;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c.Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));

    // Progress: the box shows the block being read and a growing percentage.
    ASSERT_TRUE(QTest::qWaitFor([&] {
      auto* bar = c.findChild<QProgressBar*>("readProgressBar");
      return c.ProgressBox() && c.ProgressBox()->isVisible() && bar && bar->value() >= 2;
    }, 120000));
    const QString text = c.findChild<QLabel*>("readProgressText")->text();
    EXPECT_TRUE(text.startsWith("Reading <")) << text.toStdString();
    // The block is named as the tree names its group (the tree's default: groups and parts).
    const QRegularExpressionMatch block = QRegularExpression("Group (\\d+) Part (\\d+)$").match(text);
    ASSERT_TRUE(block.hasMatch()) << "names the block as the tree does: " << text.toStdString();
    const TreeHandle device = AnyController(t, port);
    ASSERT_NE(device, TREE_NONE);
    EXPECT_TRUE(t.GetItemFlags(device) & TreeFlag::kBusy) << "still being read";
    if (!name.isEmpty()) {
      EXPECT_EQ(c.Data().Label(device), name) << "named from its first page header";
    }

    // Its pages show below it as they come in, busy like the controller.
    ASSERT_TRUE(QTest::qWaitFor([&] {
      const TreeHandle g = t.GetChildItem(device);
      return g != TREE_NONE && (t.GetItemFlags(g) & TreeFlag::kGroup);
    }, 60000));
    EXPECT_TRUE(t.GetItemFlags(t.GetChildItem(device)) & TreeFlag::kBusy);
    EXPECT_TRUE(t.GetItemFlags(device) & TreeFlag::kBusy) << "the whole controller is not in yet";
    // The group the status named arrives under the same number.
    const QString named = QStringLiteral("Group") + block.captured(1);
    ASSERT_TRUE(QTest::qWaitFor([&] {
      for (TreeHandle g = t.GetChildItem(device); g != TREE_NONE; g = t.GetNextSiblingItem(g))
        if (c.Data().Label(g) == named) return GetU32(t.PayloadView(g).data()) == block.captured(1).toUInt();
      return false;
    }, 60000)) << named.toStdString();

    // Cancel: the read ends at its next block, is logged, and the controller stays incomplete.
    const int requestsAtCancel = sim.RequestCount();
    QTest::mouseClick(c.findChild<QPushButton*>("readProgressCancel"), Qt::LeftButton);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !LogLinesSince(logFrom).filter("was cancelled").isEmpty(); }, 60000));
    EXPECT_FALSE(c.ProgressBox()->isVisible());
    EXPECT_TRUE(LogLinesSince(logFrom).filter("could not be read").isEmpty()) << "a cancel is no error";
    const TreeHandle after = AnyController(t, port);
    ASSERT_NE(after, TREE_NONE);
    EXPECT_TRUE(t.GetItemFlags(after) & TreeFlag::kIncomplete) << "left incomplete";
    EXPECT_EQ(t.GetChildItem(after), TREE_NONE) << "the pages read so far went with the cancelled read";
    EXPECT_LT(sim.RequestCount(), requestsAtCancel + 20) << "no more blocks after the cancel";

    // A read running when the window closes ends instead of being waited for.
    ASSERT_NE(c.Data().RequestDeviceRead(after), 0u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.ProgressBox()->isVisible(); }, 60000));
    c.ClosePane();
    EXPECT_LT(sim.RequestCount(), requestsAtCancel + 600) << "closing did not read the whole controller";
  }
  sim.Stop();
  DestroyGlobalClient();
  K7AppLog().Close();
}
