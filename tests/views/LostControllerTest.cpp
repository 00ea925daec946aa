// A controller that stops answering, against a real server in this process with the simulator
// on a socat pty: the failed read is written to the Activity Protocol and stays in the status
// bar's error pane; once the controller answers again, the first rescan (F5) finds it.
#include "ServerRig.h"

#include "core/CLogFile.h"
#include "core/CStatBar.h"
#include "core/K7AppLog.h"
#include "core/K7Commands.h"
#include "server/K7ToolClient.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/MainFrameCommands.h"

#include <QTest>

#include <gtest/gtest.h>

namespace {

using k7test::ReadController;
using k7test::ServerInProcess;

// The log lines written since line `from`.
QStringList LogLinesSince(uint32_t from) {
  QStringList lines;
  if (!K7AppLog().SeekLine(from)) return lines;
  QString line;
  while (K7AppLog().ReadLine(line)) lines << line;
  return lines;
}

}  // namespace

TEST(LostController, FailureIsShownAndLoggedAndTheFirstRescanFindsItAgain) {
  K7_REQUIRE_TOOL("socat");
  k7test::ScopedK7Env env;
  ASSERT_TRUE(K7AppLog().Open(env.Root() + QStringLiteral("/K7Tool.Log")));
  ServerInProcess local(0x0100007F, QString());
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();
  k7sim::CPtyPair pair;
  QString why;
  ASSERT_TRUE(pair.Start(&why)) << why.toStdString();
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  {
    CStatBar bar;  // the status target, as the main window's bar is
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(900, 600);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    ASSERT_NE(host, TREE_NONE);
    TreeHandle port = TREE_NONE, device = TREE_NONE;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c.Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return (device = ReadController(t, port)) != TREE_NONE; }, 120000));
    const QString path = c.Data().GetItemPath(device);

    // The controller goes silent; a read of it fails.
    k7sim::CK7SimFaults lost;
    lost.silent = true;
    sim.SetFaults(lost);
    const uint32_t logFrom = K7AppLog().GetLineCount();
    c.Tree()->SelectNode(device);
    c.Tree()->ReportSelection();
    ASSERT_TRUE(K7Commands().Execute(kCmdReceive));
    ASSERT_TRUE(QTest::qWaitFor([&] { return !LogLinesSince(logFrom).filter("could not be read").isEmpty(); }, 180000))
        << LogLinesSince(logFrom).join("\n").toStdString();
    const QString entry = LogLinesSince(logFrom).filter("could not be read").first();
    EXPECT_TRUE(entry.contains("ERR")) << entry.toStdString();
    EXPECT_TRUE(entry.contains(path)) << entry.toStdString();
    QTest::qWait(0);
    EXPECT_TRUE(bar.ErrorPaneText().contains("could not be read")) << bar.ErrorPaneText().toStdString();

    // Back again: one rescan finds and reads it.
    sim.SetFaults(k7sim::CK7SimFaults{});
    c.Tree()->SelectNode(port);
    c.Tree()->ReportSelection();
    ASSERT_TRUE(K7Commands().Update(kCmdRefresh).enabled);
    ASSERT_TRUE(K7Commands().Execute(kCmdRefresh));
    EXPECT_TRUE(QTest::qWaitFor([&] { return ReadController(t, port) != TREE_NONE; }, 180000))
        << LogLinesSince(logFrom).join("\n").toStdString();
    c.ClosePane();
  }
  sim.Stop();
  DestroyGlobalClient();
  K7AppLog().Close();
}
