// Hosts and ports of the device tree without a window: a real server in this process lists
// its COM ports (socat pty pairs mapped as COM5 and COM6) to the process's client, and the
// records, the ports' settings values, the channels and the waits for an idle channel are
// looked at directly. The view is a recorder of what the tree asked of it.
#include "TreeTestSupport.h"

#include "core/CK7ToolApp.h"
#include "core/K7CommandIds.h"
#include "devicecomm/ComChannel.h"
#include "devicecomm/ComProtocolKind.h"
#include "devicetree/CK7HostPorts.h"
#include "k7sim/CPtyPair.h"
#include "server/K7ToolClient.h"
#include "support/PtyPairStart.h"
#include "support/ServerInProcess.h"

#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <set>

namespace {

constexpr std::uint32_t kLocal = CK7HostPorts::kLocalAddress;

// Records what the hosts asked of the window; a port's init result goes back to the hosts as
// the window's task handling does.
class RecordingView : public IHostPortsView {
 public:
  void NodeInserted(TreeHandle node) override { inserted.push_back(node); }
  void ExpandNode(TreeHandle node) override { expanded.insert(node); }
  void ChannelCreated(ComChannel* channel) override {
    ++created;
    live.insert(channel);
    QObject::connect(channel, &ComChannel::TaskDone, &receiver, [this](ComTask task) {
      if (task.Code == kTaskInit && tree->Tree().IsValid(task.Node)) hosts->OnPortInitResult(task.Node, task.ProtocolKind);
    }, Qt::QueuedConnection);
  }
  void ChannelRetired(ComChannel* channel) override {
    EXPECT_EQ(live.erase(channel), 1u);
    QObject::disconnect(channel, nullptr, &receiver, nullptr);
  }

  QObject receiver;
  CK7DeviceTree* tree = nullptr;
  CK7HostPorts* hosts = nullptr;
  std::vector<TreeHandle> inserted;
  std::set<TreeHandle> expanded;
  std::set<ComChannel*> live;
  int created = 0;
};

// A port deleted through the tree operations gives its channel back, as the window does.
class ReleasingOpsHost : public ITreeOpsHost {
 public:
  void ReleaseChannel(TreeHandle port, ComChannel*) override { hosts->ReleasePortChannels(port); }
  CK7HostPorts* hosts = nullptr;
};

class HostPorts : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server's default lines (COMn on the PC's own serial devices) are never opened here.
    K7App()->WriteProfileString("ComPorts", "COM1", env.Root() + QStringLiteral("/none"));
    server = std::make_unique<k7test::ServerInProcess>(0x0100007F);
    ASSERT_TRUE(server->net->IsListening());
    CreateGlobalClient();
    tree = std::make_unique<CK7DeviceTree>(&treeHost, DeviceTreePaths::InFolder(env.Root()));
    ASSERT_TRUE(tree->BuildRoots());
    ops = std::make_unique<CTreeOps>(*tree, &opsHost);
    hosts = std::make_unique<CK7HostPorts>(*tree, *ops, &view);
    view.tree = tree.get();
    view.hosts = opsHost.hosts = hosts.get();
  }
  void TearDown() override {
    hosts.reset();
    EXPECT_TRUE(view.live.empty());
    ops.reset();
    tree.reset();
    DestroyGlobalClient();
    server.reset();
  }
  // A pty pair whose near end is COM`com` of the server; nothing answers on its far end.
  bool MapCom(k7sim::CPtyPair& pair, unsigned com) {
    QString why;
    if (!pair.Start(&why)) {
      skip = why.contains(QLatin1String("not installed")) ? why : QString();
      if (skip.isEmpty()) ADD_FAILURE() << why.toStdString();
      return false;
    }
    K7App()->WriteProfileString("ComPorts", QStringLiteral("COM%1").arg(com), pair.End(0));
    return true;
  }
  // This PC's host with its port list answered.
  TreeHandle ListLocalHost() {
    const TreeHandle host = hosts->InsertLocalHost();
    hosts->LoadHosts(true);
    EXPECT_TRUE(QTest::qWaitFor([&] { return !hosts->HostRefreshRunning(host); }, 60000));
    return host;
  }
  std::uint8_t PortState(TreeHandle host, unsigned com) {
    return tree->Tree().PayloadView(host)[HostRecord::kPortStateOffset + com];
  }

  k7test::ScopedK7Env env;
  std::unique_ptr<k7test::ServerInProcess> server;
  TestTreeHost treeHost;
  RecordingView view;
  ReleasingOpsHost opsHost;
  std::unique_ptr<CK7DeviceTree> tree;
  std::unique_ptr<CTreeOps> ops;
  std::unique_ptr<CK7HostPorts> hosts;
  QString skip;
};

#define K7_MAP_COM(pair, com)                                        \
  do {                                                               \
    if (!MapCom(pair, com)) {                                        \
      if (!skip.isEmpty()) GTEST_SKIP() << skip.toStdString();       \
      return;                                                        \
    }                                                                \
  } while (0)

}  // namespace

// Port keys name remote ports by their server; 127.0.0.1 is this PC's host; a host with a
// refresh running (state bit 2) is still the same host.
TEST_F(HostPorts, PortKeysAndThisPcsHost) {
  struct Case {
    unsigned com;
    std::uint32_t address;
    std::uint16_t port;
    const char* key;
  } cases[] = {
      {5, kLocal, 0, "COM5"},
      {12, qToBigEndian<std::uint32_t>(0xC0A8010Au), 5551, "COM12@192.168.1.10:5551"},
  };
  for (const Case& k : cases)
    EXPECT_EQ(CK7HostPorts::MakePortKey(k.com, k.address, k.port), QString::fromLatin1(k.key));

  const TreeHandle local = hosts->InsertLocalHost();
  ASSERT_EQ(hosts->FindHostNode(kLocal, 0), local);
  EXPECT_EQ(hosts->AddHost(qToBigEndian<std::uint32_t>(0x7F000001u), 5551), local);
  tree->ChangeItemFlags(local, TreeFlag::kBusy, 0);
  EXPECT_EQ(hosts->FindHostNode(kLocal, 0), local);
  EXPECT_EQ(hosts->GetHostNode(local), local);
  EXPECT_EQ(hosts->GetHostCount(), 1);
  tree->ChangeItemFlags(local, 0, TreeFlag::kBusy);
  EXPECT_EQ(hosts->GetHostCount(), 1);
  EXPECT_EQ(hosts->AddHost(0, 5551), TREE_NONE);
  EXPECT_TRUE(QTest::qWaitFor([&] { return !hosts->HostRefreshRunning(local); }, 60000));
}

// A port's option flags go into its settings value (bit 0 shown, bits 2-3 flags 0-1, bits 4-5
// flags 3-4) and come back from it when the port node is made again: reading at the end of a
// seam needs detailed logging, and it excludes reading on an alarm. A port never stored gets
// the default value 41.
TEST_F(HostPorts, PortSettingsValueCarriesTheOptionFlags) {
  const TreeHandle host = hosts->InsertLocalHost();
  struct Case {
    std::uint8_t stored;  // port flags written with the settings
    int value;
    std::uint8_t made;  // the new port node's flags
  } cases[] = {
      {0x00, 1, 0x00},  {0x01, 5, 0x01},  {0x03, 13, 0x03}, {0x08, 17, 0x08},
      {0x12, 41, 0x12}, {0x10, 33, 0x00}, {0x1A, 57, 0x12},
  };
  unsigned com = 10;
  for (const Case& k : cases) {
    ++com;
    K7App()->WriteProfileString("ComPorts", QStringLiteral("COM%1").arg(com), env.Root() + QStringLiteral("/none"));
    CK7HostPorts::StorePortSettings(com, kLocal, 0, true, &k.stored);
    EXPECT_EQ(K7App()->GetProfileInt("Ports", QStringLiteral("COM%1").arg(com), -1), k.value) << com;
    const TreeHandle port = hosts->UpdatePortNode(host, com, false);
    ASSERT_NE(port, TREE_NONE);
    EXPECT_EQ(CConstPortRecord(tree->Tree().PayloadView(port)).Flags(), k.made) << int(k.stored);
    EXPECT_TRUE(PortState(host, com) & HostPortState::kShown);
  }
  // Never stored: the default value.
  K7App()->WriteProfileString("ComPorts", "COM40", env.Root() + QStringLiteral("/none"));
  const TreeHandle fresh = hosts->UpdatePortNode(host, 40, false);
  EXPECT_EQ(CConstPortRecord(tree->Tree().PayloadView(fresh)).Flags(), 0x12);
  // Taken off: 40, whatever the flags.
  CK7HostPorts::StorePortSettings(40, kLocal, 0, false, nullptr);
  EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM40", -1), 40);
}

// The server's port list makes the ports that are shown by their settings (a port taken off
// stays off unless all are looked for again); offline mode takes every port off and stores
// that, a COM item brings one back, and a COM the server does not have changes nothing.
// A port kind chosen by hand is kept. Removing the host retires every channel below it.
TEST_F(HostPorts, ServerListShowsThePortsAndOfflineModeTakesThemOff) {
  k7sim::CPtyPair five, six;
  K7_MAP_COM(five, 5);
  K7_MAP_COM(six, 6);
  CK7HostPorts::StorePortSettings(6, kLocal, 0, false, nullptr);
  const TreeHandle host = ListLocalHost();
  ASSERT_NE(host, TREE_NONE);
  EXPECT_TRUE(hosts->IsHeld(host));
  EXPECT_TRUE(view.expanded.count(host));
  const TreeHandle port5 = hosts->FindPortNode(host, 5);
  ASSERT_NE(port5, TREE_NONE);
  EXPECT_EQ(hosts->FindPortNode(host, 6), TREE_NONE);
  EXPECT_EQ(PortState(host, 5) & (HostPortState::kExists | HostPortState::kShown),
            HostPortState::kExists | HostPortState::kShown);
  EXPECT_EQ(PortState(host, 6) & (HostPortState::kExists | HostPortState::kShown), HostPortState::kExists);
  EXPECT_NE(tree->ChannelOf(port5), nullptr);
  EXPECT_EQ(hosts->GetHostNode(port5), host);
  // The offline items as enabled/ticked: the whole host, COM5, COM6, COM7 (not on the server).
  auto items = [&] {
    std::string out;
    for (int command : {int(kCmdOffline), kCmdOffline + 5, kCmdOffline + 6, kCmdOffline + 7}) {
      const CK7HostPorts::OfflineItem item = hosts->OfflineState(host, command);
      out += std::string(item.enabled ? "e" : "-") + (item.checked ? "x " : "- ");
    }
    return out;
  };
  EXPECT_EQ(items(), "e- ex e- -- ");

  ASSERT_TRUE(hosts->ToggleOffline(host, kCmdOffline));
  EXPECT_EQ(items(), "ex e- e- -- ");
  EXPECT_EQ(tree->Tree().GetChildItem(host), TREE_NONE);
  EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM5", -1), 40);
  for (unsigned com = 1; com < 100; ++com) EXPECT_FALSE(PortState(host, com) & HostPortState::kShown) << com;
  EXPECT_TRUE(PortState(host, 5) & HostPortState::kExists);
  EXPECT_TRUE(view.live.empty());

  EXPECT_FALSE(hosts->ToggleOffline(host, kCmdOffline + 7));
  ASSERT_TRUE(hosts->ToggleOffline(host, kCmdOffline + 6));
  const TreeHandle port6 = hosts->FindPortNode(host, 6);
  ASSERT_NE(port6, TREE_NONE);
  EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM6", -1) & 1, 1);
  EXPECT_TRUE(PortState(host, 6) & HostPortState::kShown);
  EXPECT_EQ(view.live.size(), 1u);
  EXPECT_EQ(items(), "e- e- ex -- ");

  // Looking for all controllers shows every port again, COM5 too.
  hosts->RefreshHost(host, true);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !hosts->HostRefreshRunning(host); }, 60000));
  EXPECT_NE(hosts->FindPortNode(host, 5), TREE_NONE);
  EXPECT_NE(hosts->FindPortNode(host, 6), TREE_NONE);
  // One channel per port node (the server may have more ports than these two).
  EXPECT_EQ(view.live.size(), tree->Tree().GetChildCount(host));

  // A kind chosen by hand is kept as the port's setting, and the port starts again with it.
  const int made = view.created;
  ASSERT_TRUE(hosts->SetPortKind(hosts->FindPortNode(host, 6), kProtoK7Amp));
  EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM6K7Type", -1), kProtoK7Amp);
  EXPECT_EQ(view.created, made + 1);
  EXPECT_EQ(view.live.size(), tree->Tree().GetChildCount(host));
  EXPECT_FALSE(hosts->SetPortKind(host, kProtoK7Amp));

  ASSERT_TRUE(hosts->RemoveHost(host));
  EXPECT_EQ(hosts->FindHostNode(kLocal, 0), TREE_NONE);
  EXPECT_EQ(hosts->GetHostCount(), 0);
  EXPECT_TRUE(view.live.empty());
  EXPECT_FALSE(hosts->RemoveHost(host));
  EXPECT_EQ(items(), "-- -- -- -- ");
}

// A continuation that waits for a busy channel (its init pings a line where nothing answers)
// holds the tree: a deletion that comes meanwhile waits for it. Once the channel is idle the
// continuation runs, then the deletion. Without channel work it runs at once.
TEST_F(HostPorts, ChannelWaitHoldsTheTreeUntilTheChannelIsIdle) {
  bool ran = false;
  hosts->WhenChannelIdle(nullptr, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(ops->Busy());

  k7sim::CPtyPair five;
  K7_MAP_COM(five, 5);
  const TreeHandle host = ListLocalHost();
  const TreeHandle port = hosts->FindPortNode(host, 5);
  ASSERT_NE(port, TREE_NONE);
  ComChannel* channel = tree->ChannelOf(port);
  ASSERT_NE(channel, nullptr);
  // One more ping of the silent line is queued now: it ends at its answer timeout at the
  // earliest.
  ASSERT_TRUE(channel->QueueInit(5, 0, true, port, 0));
  std::vector<int> order;
  ran = false;
  hosts->WhenChannelIdle(channel, [&] {
    ran = true;
    order.push_back(tree->Tree().IsValid(port) ? 1 : 0);
  });
  EXPECT_FALSE(ran);
  EXPECT_TRUE(ops->Busy());
  ASSERT_TRUE(ops->DeleteItem(port));
  EXPECT_TRUE(tree->Tree().IsValid(port));  // waits for the hold
  ASSERT_TRUE(QTest::qWaitFor([&] { return ran && !ops->Busy(); }, 60000));
  EXPECT_EQ(order, std::vector<int>{1});
  EXPECT_FALSE(tree->Tree().IsValid(port));
}
