// The device tree window against a real server in this process (packet switch, server object,
// serial driver) with a simulated controller on a socat pty mapped as COM5: the port node
// appears, its controller is read with its groups and parts, a rescan finds it again, the
// controller copied into the K7 pool is saved at close; a second server on 127.0.0.2 appears
// as a host with its ports.
#include "ServerRig.h"

#include "core/CK7ToolApp.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComReport.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "server/K7ToolClient.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/DeviceTreeModel.h"

#include <QTest>
#include <QtEndian>

#include <atomic>

#include <gtest/gtest.h>

namespace {

using k7test::ReadController;
using k7test::ServerInProcess;

int Count(const CTreeMgr& t, TreeHandle top, std::uint32_t flag) {
  int n = 0;
  for (TreeHandle h = t.GetNextItem(TREE_NONE, top); h != TREE_NONE; h = t.GetNextItem(h, top))
    if (t.GetItemFlags(h) & flag) ++n;
  return n;
}

}  // namespace

TEST(ContainerEndToEnd, PortControllerPoolAndSecondHost) {
  K7_REQUIRE_TOOL("socat");
  k7test::ScopedK7Env env;
  ServerInProcess local(0x0100007F, QString());
  ASSERT_TRUE(local.net->IsListening());
  CreateGlobalClient();

  k7sim::CPtyPair pair;
  QString why;
  ASSERT_TRUE(pair.Start(&why)) << why.toStdString();
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));

  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), true);
    c.resize(900, 600);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    ASSERT_NE(host, TREE_NONE);

    // The port node appears and its controller is read: groups with their parts.
    TreeHandle port = TREE_NONE;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c.Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
    EXPECT_EQ(c.Data().Label(port), QStringLiteral("COM5"));
    // Its texts name this PC's server by the TCP port it listens on, though the tree reaches
    // it through the local connection.
    ASSERT_TRUE(c.Data().ChannelOf(port));
    EXPECT_EQ(c.Data().ChannelOf(port)->GetTitle(), QStringLiteral("localhost:%1 COM5: ").arg(local.net->Port()));
    TreeHandle device = TREE_NONE;
    ASSERT_TRUE(QTest::qWaitFor([&] { return (device = ReadController(t, port)) != TREE_NONE; }, 120000));
    EXPECT_GE(Count(t, device, TreeFlag::kGroup), 1);
    EXPECT_GE(Count(t, device, TreeFlag::kPart), 1);
    EXPECT_TRUE(c.Model()->IndexOf(device).isValid());
    EXPECT_EQ(t.PayloadView(port)[10], 6);  // a logging-capable port of kind 5
    EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM5K7Type", 0), 6);
    const std::uint32_t parts = t.GetDescendantCount(device);

    // A rescan drops the controller and finds it again.
    ASSERT_EQ(c.Hosts().RescanPort(port, false), 1);
    EXPECT_EQ(ReadController(t, port), TREE_NONE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (device = ReadController(t, port)) != TREE_NONE; }, 120000));
    EXPECT_EQ(t.GetDescendantCount(device), parts);

    // A rescan while the controller is being read: the old channel closes the line at the
    // server only after its current block, and the new channel's ping must not come before
    // that close, or the close shuts the port the new channel just opened.
    // The controller falls silent once the read has asked it something, so the old channel's
    // worker is inside a transfer when the rescan retires it.
    std::atomic<int> asked{0};
    sim.OnReceived([&asked](const k7sim::CK7SimRecord&) { ++asked; });
    k7sim::CK7SimFaults silent;
    silent.silent = true;
    sim.SetFaults(silent);
    ASSERT_NE(c.Data().RequestDeviceRead(device), 0u);
    ASSERT_TRUE(QTest::qWaitFor([&] { return asked.load() > 0; }, 60000));
    ASSERT_EQ(c.Hosts().RescanPort(port, false), 1);
    sim.SetFaults({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return (device = ReadController(t, port)) != TREE_NONE; }, 120000));
    EXPECT_EQ(t.GetDescendantCount(device), parts);

    // Copied into the K7 pool, the controller is saved when the window closes.
    const TreeHandle pool = c.Data().FindTopNode(kKindDevicePool);
    ASSERT_EQ(c.DropAction(device, pool, false), kDropCopy);
    c.Drop(device, pool, false);
    ASSERT_NE(ReadController(t, pool), TREE_NONE);

    // A second server on 127.0.0.2 shows up as a host with its COM ports.
    ServerInProcess second(0x0200007F, env.Root() + QStringLiteral("/second.sock"));
    ASSERT_TRUE(second.net->IsListening());
    const std::uint16_t port2 = second.net->Port();
    const TreeHandle host2 = c.Hosts().AddHost(qToBigEndian<std::uint32_t>(0x7F000002u), port2);
    ASSERT_NE(host2, TREE_NONE);
    EXPECT_EQ(c.Data().Label(host2), QStringLiteral("127.0.0.2:%1").arg(port2));
    EXPECT_EQ(c.Hosts().AddHost(qToBigEndian<std::uint32_t>(0x7F000002u), port2), host2);  // listed once
    ASSERT_TRUE(QTest::qWaitFor([&] { return c.Hosts().FindPortNode(host2, 5) != TREE_NONE; }, 60000));
    EXPECT_EQ(c.Data().Label(c.Hosts().FindPortNode(host2, 5)), QStringLiteral("COM5"));
    ASSERT_TRUE(c.Data().ChannelOf(c.Hosts().FindPortNode(host2, 5)));
    EXPECT_EQ(c.Data().ChannelOf(c.Hosts().FindPortNode(host2, 5))->GetTitle(), QStringLiteral("127.0.0.2:%1 COM5: ").arg(port2));

    c.ClosePane();
  }

  CK7DeviceTree back(nullptr, DeviceTreePaths::InFolder(env.Root()));
  back.BuildRoots();
  ASSERT_TRUE(back.LoadDevicePool());
  EXPECT_NE(ReadController(back.Tree(), back.FindTopNode(kKindDevicePool)), TREE_NONE);
  EXPECT_EQ(K7App()->GetProfileString("Ports", "HOST0", QString()).section(':', 0, 0), QStringLiteral("127.0.0.2"));

  sim.Stop();
  DestroyGlobalClient();
}

// A client that has no connection to the local server (started before it, or cut off) is
// connected again by the window's timer once the server is there.
TEST(ContainerEndToEnd, ClientReconnectsToTheServer) {
  k7test::ScopedK7Env env;
  std::shared_ptr<CK7ToolClient> client = CreateGlobalClient();
  ASSERT_FALSE(client->IsConnected());
  CK7Container c(nullptr, DeviceTreePaths::InFolder(env.Root()), false);
  // Without hosts nothing else asks the server, so only the reconnection can connect.
  const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
  if (host != TREE_NONE) {
    ASSERT_TRUE(c.DeleteItem(host));
  }
  ServerInProcess local(0x0100007F, QString());
  ASSERT_TRUE(local.net->IsListening());
  EXPECT_TRUE(QTest::qWaitFor([&] { return client->IsConnected(); }, 60000));
  c.ClosePane();
}
