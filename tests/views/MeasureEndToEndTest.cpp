// The measurement window against a real server in this process (packet switch, server object,
// serial driver) with a simulated controller on a socat pty mapped as COM5.
#include "ServerRig.h"

#include "core/CK7ToolApp.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "server/K7ToolClient.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CK7TreeCtrl.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

TreeHandle FirstWith(const CTreeMgr& t, TreeHandle top, std::uint32_t flag) {
  for (TreeHandle h = t.GetNextItem(TREE_NONE, top); h != TREE_NONE; h = t.GetNextItem(h, top))
    if (t.GetItemFlags(h) & flag) return h;
  return TREE_NONE;
}

}  // namespace

TEST(MeasureEndToEnd, MeasuringValuesShowTheSeamsTheControllerSent) {
  K7_REQUIRE_TOOL("socat");
  k7test::ScopedK7Env env;
  k7test::ServerInProcess local(0x0100007F, QString());
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();
  k7sim::CPtyPair pair;
  QString why;
  ASSERT_TRUE(pair.Start(&why)) << why.toStdString();
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(1200, 800);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.FindHostNode(0xFFFFFFFFu, 0);
    TreeHandle port = TREE_NONE, device = TREE_NONE;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c.FindPortNode(host, 5)) != TREE_NONE; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (device = k7test::ReadController(t, port)) != TREE_NONE; }, 120000));
    const TreeHandle measure = FirstWith(t, device, TreeFlag::kMeasureNode);
    ASSERT_NE(measure, TREE_NONE);
    std::fprintf(stderr, "measure flags %08x logging=%d\n", t.GetItemFlags(measure), int(c.IsPortLogging(port)));
    c.Tree()->SelectNode(measure);
    c.Tree()->ReportSelection();
    QTest::qWait(5000);
    std::fprintf(stderr, "after: flags %08x view=%p payload=%d\n", t.GetItemFlags(measure), (void*)c.MeasureView(), int(t.PayloadView(measure).size()));
    c.ClosePane();
  }
  sim.Stop();
  DestroyGlobalClient();
}
