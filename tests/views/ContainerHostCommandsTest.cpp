// The host and port commands of the device tree window against real servers in this process
// (packet switch, server object, serial driver), with a simulated controller on a socat pty
// where a port must answer: connect needs the right to connect, adds the chosen server and
// disconnect removes it (also while its status thread runs); a server that refuses to ask
// another PC leaves that host failed, not waiting; offline mode takes every port off and a
// COM item brings one back; the K7 network scan toggles and the network configuration
// rescans the port when its mask changed.
#include "ServerRig.h"

#include "core/CK7ToolApp.h"
#include "core/CProgramSecurity.h"
#include "core/K7Commands.h"
#include "core/K7Draw.h"
#include "core/K7Format.h"
#include "core/K7MessageBox.h"
#include "core/K7OffGuiCall.h"
#include "core/K7Strings.h"
#include "devicecomm/ComChannel.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "platform/SerialLineTest.h"
#include "server/K7ToolClient.h"
#include "support/PtyPairStart.h"
#include "support/TestSupport.h"
#include "views/CK7ConnectDlg.h"
#include "views/CK7Container.h"
#include "views/CK7NetCfgDlg.h"
#include "views/DeviceTreeModel.h"

#include <QAction>
#include <QApplication>
#include <QLineEdit>
#include <QMenu>
#include <QTest>
#include <QTimer>
#include <QTreeWidget>
#include <QtEndian>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::uint32_t kLocal = 0xFFFFFFFFu;
const std::uint32_t kSecondAddress = qToBigEndian<std::uint32_t>(0x7F000002u);

using k7test::ServerInProcess;

using k7test::AnswerDialog;

// The process's real uid is another account's for a while; the effective uid stays root's, so
// it can be given back.
struct ScopedRealUid {
  explicit ScopedRealUid(uid_t uid) { ok = ::setresuid(uid, uid_t(-1), uid_t(-1)) == 0; }
  ~ScopedRealUid() {
    if (ok) {
      EXPECT_EQ(::setresuid(0, uid_t(-1), uid_t(-1)), 0);
    }
  }
  bool ok = false;
};

std::vector<TreeHandle> Ports(const CTreeMgr& t, TreeHandle host) {
  std::vector<TreeHandle> out;
  for (TreeHandle p = t.GetChildItem(host); p != TREE_NONE; p = t.GetNextSiblingItem(p))
    if (t.GetItemFlags(p) & TreeFlag::kComPort) out.push_back(p);
  return out;
}

QStringList ChildLabels(const CK7Container& c, TreeHandle node) {
  QStringList out;
  const CTreeMgr& t = const_cast<CK7Container&>(c).Data().Tree();
  for (TreeHandle h = t.GetChildItem(node); h != TREE_NONE; h = t.GetNextSiblingItem(h))
    out << const_cast<CK7Container&>(c).Data().Label(h);
  return out;
}

class ContainerHostCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    SetReadOnlyMode(false);
    local = std::make_unique<ServerInProcess>(0x0100007F, QString());
    ASSERT_TRUE(local->net->IsListening());
    client = CreateGlobalClient();
  }
  void TearDown() override {
    c.reset();
    client.reset();
    DestroyGlobalClient();
    local.reset();
  }
  void MakeContainer(bool load) {
    c = std::make_unique<CK7Container>(nullptr, DeviceTreePaths::InFolder(env.Root()), load);
    c->resize(900, 600);
    c->show();
  }
  void Select(TreeHandle node) {
    c->Tree()->SelectNode(node);
    c->Tree()->ReportSelection();
  }
  std::span<const std::uint8_t> Record(TreeHandle node) { return c->Data().Tree().PayloadView(node); }

  k7test::ScopedK7Env env;
  std::unique_ptr<ServerInProcess> local;
  std::shared_ptr<CK7ToolClient> client;
  std::unique_ptr<CK7Container> c;
};

}  // namespace

// Without the right to connect to servers, Connect and Disconnect end after the rights check
// (which offers the logon once); no dialog opens and no host comes or goes.
TEST_F(ContainerHostCommands, ConnectAndDisconnectNeedTheRight) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  MakeContainer(false);
  const TreeHandle host = c->Hosts().FindHostNode(kLocal, 0);
  ASSERT_NE(host, TREE_NONE);
  Select(host);

  CProgramSecurity& security = K7Security();
  const std::vector<CAccessEntry> saved = security.Entries();
  security.SetEntries({CAccessEntry{CAccessEntry::kEveryone, QString(), ACCESS_ALL & ~ACCESS_SERVER_CONNECT}});
  int logons = 0;
  security.SetLogonHandler([&logons](unsigned right) {
    EXPECT_EQ(right, unsigned(ACCESS_SERVER_CONNECT));
    ++logons;
    return false;
  });
  bool dialogShown = false;
  auto answer = AnswerDialog<CK7ConnectDlg>([&](CK7ConnectDlg& d) {
    dialogShown = true;
    d.reject();
  });
  {
    ScopedRealUid as(nobody->pw_uid);
    ASSERT_TRUE(as.ok);
    EXPECT_TRUE(K7Commands().Execute(34000));
    EXPECT_TRUE(K7Commands().Execute(34001));
  }
  security.SetLogonHandler({});
  security.SetEntries(saved);
  QTest::qWait(50);
  EXPECT_FALSE(dialogShown);
  EXPECT_EQ(logons, 2);
  EXPECT_EQ(c->Hosts().GetHostCount(), 1);
  EXPECT_EQ(c->Hosts().FindHostNode(kLocal, 0), host);
}

// Connect shows the server selection; a server added there by address and chosen becomes a
// held host named after its computer. Disconnect deletes it and gives the hold back; a host
// deleted while its status thread still runs gives back the hold that thread took.
TEST_F(ContainerHostCommands, ConnectAddsTheChosenServerAndDisconnectRemovesIt) {
  ServerInProcess second(0x0200007F, env.Root() + QStringLiteral("/second.sock"));
  ASSERT_TRUE(second.net->IsListening());
  const std::uint16_t port2 = second.net->Port();
  MakeContainer(false);

  int step = 0;
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [&] {
    auto* d = qobject_cast<CK7ConnectDlg*>(QApplication::activeModalWidget());
    if (!d || d->Busy()) return;
    if (step == 0) {
      d->findChild<QLineEdit*>(QStringLiteral("edit1068"))->setText(QStringLiteral("127.0.0.2"));
      d->findChild<QLineEdit*>(QStringLiteral("edit1069"))->setText(QString::number(port2));
      d->Add();
      step = 1;
      return;
    }
    const auto rows = d->List()->findItems(QString::number(port2), Qt::MatchExactly, 3);
    if (rows.isEmpty()) return;
    d->List()->setCurrentItem(rows.first());
    d->List()->setFocus();
    step = 2;
    timer->stop();
    d->accept();
  });
  timer->start();
  ASSERT_TRUE(K7Commands().Execute(34000));
  delete timer;
  ASSERT_EQ(step, 2);
  const TreeHandle host = c->Hosts().FindHostNode(kSecondAddress, port2);
  ASSERT_NE(host, TREE_NONE);
  EXPECT_EQ(c->Hosts().GetHostCount(), 2);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->Hosts().HostRefreshRunning(host); }, 60000));
  EXPECT_EQ(Record(host)[6], 1);  // held (its port channels hold the server too)
  EXPECT_GE(client->HoldCount(kSecondAddress, port2), 1);
  EXPECT_TRUE(c->Data().Label(host).endsWith(QStringLiteral(" (127.0.0.2:%1)").arg(port2))) << c->Data().Label(host).toStdString();
  EXPECT_EQ(c->Data().View(host).overlay, 0);

  Select(host);
  EXPECT_TRUE(K7Commands().Update(34001).enabled);
  ASSERT_TRUE(K7Commands().Execute(34001));
  EXPECT_EQ(c->Hosts().FindHostNode(kSecondAddress, port2), TREE_NONE);
  EXPECT_EQ(c->Hosts().GetHostCount(), 1);
  EXPECT_TRUE(QTest::qWaitFor([&] { return client->HoldCount(kSecondAddress, port2) == 0; }, 60000));

  // Gone before its status thread answers.
  const TreeHandle again = c->Hosts().AddHost(kSecondAddress, port2);
  ASSERT_TRUE(c->Hosts().HostRefreshRunning(again));
  Select(again);
  ASSERT_TRUE(K7Commands().Execute(34001));
  EXPECT_EQ(c->Hosts().FindHostNode(kSecondAddress, port2), TREE_NONE);
  EXPECT_FALSE(c->Hosts().HostRefreshRunning(again));
  // The late answer is dropped and its hold released; nothing else changes. Closing waits
  // for nothing: an answer that comes after it gives its hold back all the same.
  c->ClosePane();
  EXPECT_EQ(c->Hosts().GetHostCount(), 1);
  c.reset();
  EXPECT_TRUE(QTest::qWaitFor([&] { return OffGuiCallsRunning() == 0; }, 60000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return client->HoldCount(kSecondAddress, port2) == 0; }, 60000));
}

// A host whose server takes the connection and never answers: closing the window and freeing
// it do not wait for the host's status request, which still runs afterwards; when it ends,
// its answer reaches nothing and nothing stays held.
TEST_F(ContainerHostCommands, CloseWhileAHostPollHangs) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(0x7F000003u);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t len = sizeof a;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
  const std::uint16_t silentPort = ntohs(a.sin_port);
  const std::uint32_t silent = qToBigEndian<std::uint32_t>(0x7F000003u);
  std::atomic<int> accepted{-1};
  std::thread peer([&] { accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC); });

  MakeContainer(false);
  const TreeHandle host = c->Hosts().AddHost(silent, silentPort);
  ASSERT_NE(host, TREE_NONE);
  EXPECT_TRUE(c->Hosts().HostRefreshRunning(host));
  const bool reached = QTest::qWaitFor([&] { return accepted.load() >= 0; }, 60000);
  ::shutdown(listener, SHUT_RDWR);  // releases the accept when nothing came
  peer.join();
  ASSERT_TRUE(reached) << "the local server did not connect to the silent peer";

  c->ClosePane();
  c.reset();
  EXPECT_GT(OffGuiCallsRunning(), 0u) << "closing waited for the host's status request";

  ::shutdown(accepted, SHUT_RDWR);
  ::close(accepted);
  ::close(listener);
  EXPECT_TRUE(QTest::qWaitFor([&] { return OffGuiCallsRunning() == 0; }, 60000));
  QCoreApplication::processEvents();  // the late answer, if it was posted, is dropped
  EXPECT_EQ(client->HoldCount(silent, silentPort), 0);
}

// A port deleted while a read of its controller is under way (the controller has stopped
// answering): the port goes at once, its channel ends off the GUI thread, and the read's
// result reaches nothing in the tree.
TEST_F(ContainerHostCommands, TaskResultDuringAPortDeletion) {
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  MakeContainer(true);
  const CTreeMgr& t = c->Data().Tree();
  const TreeHandle host = c->Hosts().FindHostNode(kLocal, 0);
  ASSERT_NE(host, TREE_NONE);
  TreeHandle port = TREE_NONE;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c->Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
  TreeHandle device = TREE_NONE;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (device = k7test::ReadController(t, port)) != TREE_NONE; }, 60000));
  const std::size_t itemsBefore = t.ItemCount();

  k7sim::CK7SimFaults faults;
  faults.silent = true;
  sim.SetFaults(faults);
  const std::size_t asked = sim.Received().size();
  ASSERT_NE(c->Data().RequestDeviceRead(device), 0u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sim.Received().size() > asked; }, 60000)) << "the read did not start";

  Select(host);
  ASSERT_TRUE(K7Commands().Execute(34905));  // COM5 off: the port goes with its controller
  EXPECT_EQ(c->Hosts().FindPortNode(host, 5), TREE_NONE);
  const std::size_t itemsAfter = t.ItemCount();
  EXPECT_LT(itemsAfter, itemsBefore);

  EXPECT_TRUE(QTest::qWaitFor([&] { return OffGuiCallsRunning() == 0; }, 120000));
  QCoreApplication::processEvents();  // results still posted arrive here
  EXPECT_EQ(c->Hosts().FindPortNode(host, 5), TREE_NONE);
  EXPECT_EQ(t.ItemCount(), itemsAfter);
  c->ClosePane();
  sim.Stop();
}

// A local server that refuses to ask another PC's server (the right to connect is missing
// for this account) answers at once; the host shows the failure: not held, no ports, the
// no-answer overlay, labelled with address and port only.
TEST_F(ContainerHostCommands, RefusedServerInfoFailsTheHost) {
  ServerInProcess second(0x0200007F, env.Root() + QStringLiteral("/second.sock"));
  ASSERT_TRUE(second.net->IsListening());
  const std::uint16_t port2 = second.net->Port();
  local->net->SetAccessCheck([](long, unsigned right) { return right != 0x04; });
  MakeContainer(false);
  const TreeHandle host = c->Hosts().AddHost(kSecondAddress, port2);
  ASSERT_NE(host, TREE_NONE);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->Hosts().HostRefreshRunning(host); }, 60000));
  EXPECT_EQ(Record(host)[6], 0);
  EXPECT_TRUE(Ports(c->Data().Tree(), host).empty());
  EXPECT_EQ(c->Data().View(host).overlay, 2);
  EXPECT_EQ(c->Data().Label(host), QStringLiteral("127.0.0.2:%1").arg(port2));
  EXPECT_EQ(client->HoldCount(kSecondAddress, port2), 0);
  c->ClosePane();
}

// With a simulated controller on COM5: offline mode takes every port off the host, writes
// them as removed and clears their shown bits; the host's context menu lists COM5, and
// choosing it brings the port back with its controller.
TEST_F(ContainerHostCommands, OfflineModeAndComItems) {
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  MakeContainer(true);
  const CTreeMgr& t = c->Data().Tree();
  const TreeHandle host = c->Hosts().FindHostNode(kLocal, 0);
  ASSERT_NE(host, TREE_NONE);
  TreeHandle port = TREE_NONE;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c->Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Record(port)[10] != 0; }, 60000));
  EXPECT_EQ(Record(host)[4106 + 5] & 0x03, 0x03);

  Select(host);
  c->ShowContextMenu(QPoint(10, 10));
  QAction* item = c->ContextMenu()->findChild<QAction*>(QStringLiteral("cmd_34905"));
  ASSERT_NE(item, nullptr);
  EXPECT_EQ(item->text(), QStringLiteral("COM5"));
  EXPECT_TRUE(item->isEnabled());
  EXPECT_TRUE(item->isChecked());
  c->ContextMenu()->hide();
  EXPECT_FALSE(K7Commands().Update(34900).checked);

  ASSERT_TRUE(K7Commands().Execute(34900));
  EXPECT_TRUE(Ports(t, host).empty());
  for (unsigned com = 1; com < 100; ++com) EXPECT_EQ(Record(host)[4106 + com] & 0x02, 0) << com;
  EXPECT_EQ(Record(host)[4106 + 5] & 0x01, 0x01);  // the server still has it
  EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM5", -1), 40);
  EXPECT_TRUE(K7Commands().Update(34900).checked);
  EXPECT_TRUE(K7Commands().Update(34905).enabled);
  EXPECT_FALSE(K7Commands().Update(34905).checked);
  EXPECT_FALSE(K7Commands().Update(34906).enabled);  // no COM6 on this server

  Select(host);
  ASSERT_TRUE(K7Commands().Execute(34905));
  port = c->Hosts().FindPortNode(host, 5);
  ASSERT_NE(port, TREE_NONE);
  EXPECT_EQ(Record(host)[4106 + 5] & 0x02, 0x02);
  EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM5", -1) & 1, 1);
  ASSERT_TRUE(QTest::qWaitFor([&] { return t.GetChildItem(port) != TREE_NONE && Record(port)[10] != 0; }, 60000));

  // The COM item once more takes it off again.
  Select(host);
  ASSERT_TRUE(K7Commands().Execute(34905));
  EXPECT_EQ(c->Hosts().FindPortNode(host, 5), TREE_NONE);
  EXPECT_EQ(K7App()->GetProfileInt("Ports", "COM5", -1), 40);
  c->ClosePane();
  sim.Stop();
}

// A K7 network port (kind 3, a Booster on a line with modem lines): the network
// configuration writes the ticked stations as the port's mask and rescans the port, which then
// holds one controller per station at their addresses; a cancelled dialog does not rescan.
// The scan command sets the port's scan bit and arms the channel's scan, and once more clears
// both; read-only mode refuses it.
TEST_F(ContainerHostCommands, NetworkConfigurationAndScan) {
  auto line = k7::CTestLinePair::Create();
  const QString path = QStringLiteral("/dev/k7test-hostcmd-com5");
  k7::CScopedTestLineRoute route(path, line, 0);
  k7sim::CK7SimConfig config;
  config.kind = 3;
  k7sim::CK7Simulator sim(config);
  ASSERT_TRUE(sim.Start(line->OpenEnd(1)));
  K7App()->WriteProfileString("ComPorts", QStringLiteral("COM5"), path);
  K7App()->WriteProfileInt("Ports", "COM5K7Type", 3);
  MakeContainer(true);
  const TreeHandle host = c->Hosts().FindHostNode(kLocal, 0);
  // The server lists only device files that exist; the routed line is opened on demand.
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->Hosts().HostRefreshRunning(host); }, 60000));
  TreeHandle port = c->Hosts().UpdatePortNode(host, 5, false);
  ASSERT_NE(port, TREE_NONE);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Record(port)[10] != 0; }, 60000));
  ASSERT_EQ(Record(port)[10], 3);
  EXPECT_TRUE(ChildLabels(*c, port).isEmpty());  // no station in the mask yet
  EXPECT_FALSE(c->Data().ChannelOf(port)->IsScanArmed());

  // Stations 2 line 1 and 3 line 0: mask indexes 5 and 6, tree rows 3 and 4.
  Select(port);
  EXPECT_TRUE(K7Commands().Update(34867).enabled);
  auto answer = AnswerDialog<CK7NetCfgDlg>([](CK7NetCfgDlg& d) {
    EXPECT_EQ(d.windowTitle(), QStringLiteral("K7 Network configuration"));
    d.Addresses()->topLevelItem(3)->setCheckState(0, Qt::Checked);
    d.Addresses()->topLevelItem(4)->setCheckState(0, Qt::Checked);
    d.accept();
  });
  ASSERT_TRUE(K7Commands().Execute(34867));
  const QString mask = K7App()->GetProfileString("K7Network", "ScanWhatCOM5", QString());
  ASSERT_EQ(mask.size(), 512);
  EXPECT_EQ(mask.count(QLatin1Char('1')), 2);
  EXPECT_EQ(mask.indexOf(QLatin1Char('1')), 5);
  EXPECT_EQ(mask.lastIndexOf(QLatin1Char('1')), 6);
  port = c->Hosts().FindPortNode(host, 5);
  ASSERT_TRUE(QTest::qWaitFor([&] { return Record(port)[10] == 3 && ChildLabels(*c, port).size() == 2; }, 60000));
  std::vector<std::pair<int, int>> stations;
  const CTreeMgr& t = c->Data().Tree();
  for (TreeHandle d = t.GetChildItem(port); d != TREE_NONE; d = t.GetNextSiblingItem(d)) {
    std::array<std::uint8_t, 3> a{};
    ASSERT_TRUE(c->Data().GetDeviceAddress(d, &a));
    stations.push_back({a[1], a[2] & 1});
  }
  EXPECT_EQ(stations, (std::vector<std::pair<int, int>>{{2, 1}, {3, 0}}));

  // Cancelled: nothing changes, nothing is rescanned.
  ComChannel* channel = c->Data().ChannelOf(port);
  answer = AnswerDialog<CK7NetCfgDlg>([](CK7NetCfgDlg& d) { d.reject(); });
  ASSERT_TRUE(K7Commands().Execute(34867));
  EXPECT_EQ(c->Data().ChannelOf(port), channel);
  EXPECT_EQ(K7App()->GetProfileString("K7Network", "ScanWhatCOM5", QString()), mask);

  // The scan over every address: on, off, refused in read-only mode.
  channel->StopNetworkScan();
  EXPECT_FALSE(K7Commands().Update(34888).checked);
  ASSERT_TRUE(K7Commands().Execute(34888));
  EXPECT_EQ(Record(port)[14] & 0x04, 0x04);
  EXPECT_TRUE(channel->IsScanArmed());
  EXPECT_TRUE(K7Commands().Update(34888).checked);
  ASSERT_TRUE(K7Commands().Execute(34888));
  EXPECT_EQ(Record(port)[14] & 0x04, 0);
  EXPECT_FALSE(channel->IsScanArmed());
  SetReadOnlyMode(true);
  EXPECT_FALSE(K7Commands().Update(34888).enabled);
  K7Commands().Execute(34888);
  EXPECT_EQ(Record(port)[14] & 0x04, 0);
  SetReadOnlyMode(false);
  c->ClosePane();
  sim.Stop();
}

// "Find all K7" of the network address dialog asks the addresses through the port's channel:
// the stations that answer are ticked and named, the search stops when pressed again.
TEST_F(ContainerHostCommands, NetworkDialogFindsTheAnsweringStations) {
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  k7sim::CK7SimConfig config;
  config.kind = 4;
  config.baud = -1;
  config.stations = 1u << 2 | 1u << 3;  // station 1, lines 0 and 1
  k7sim::CK7Simulator sim(config);
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  MakeContainer(true);
  const TreeHandle host = c->Hosts().FindHostNode(kLocal, 0);
  TreeHandle port = TREE_NONE;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c->Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
  ASSERT_TRUE(QTest::qWaitFor([&] { return Record(port)[10] != 0 && c->Data().Tree().GetChildItem(port) != TREE_NONE; }, 60000));
  ComChannel* channel = c->Data().ChannelOf(port);
  ASSERT_NE(channel, nullptr);

  CK7NetCfgDlg dlg(c.get(), channel, QStringLiteral("ScanWhatCOM5"), QStringLiteral("K7NetworkProfiles"), QStringLiteral("T"));
  dlg.ToggleSearch();
  ASSERT_TRUE(dlg.Searching());
  QTreeWidget* rows = dlg.Addresses();
  ASSERT_TRUE(QTest::qWaitFor([&] {
    return rows->topLevelItem(0)->checkState(0) == Qt::Checked && rows->topLevelItem(1)->checkState(0) == Qt::Checked;
  }, 60000));
  EXPECT_TRUE(rows->topLevelItem(0)->text(0).startsWith(QStringLiteral("001.0")));
  EXPECT_TRUE(rows->topLevelItem(1)->text(0).startsWith(QStringLiteral("001.1")));
  dlg.ToggleSearch();
  EXPECT_FALSE(dlg.Searching());
  EXPECT_FALSE(channel->IsScanArmed());
  dlg.reject();
  c->ClosePane();
  sim.Stop();
}

namespace {

// Continuous measuring asked while the port's channel still reads: nothing waits. The request
// is deferred with the tree held busy (a deletion meanwhile waits for the hold), and the read
// is queued once the channel is idle.
TEST_F(ContainerHostCommands, ContinuousMeasuringStartsWhenTheChannelIsIdle) {
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  k7sim::CK7Simulator sim(k7test::Kind5Controller());
  ASSERT_TRUE(k7test::StartOnCom(sim, pair));
  MakeContainer(true);
  const CTreeMgr& t = c->Data().Tree();
  const TreeHandle host = c->Hosts().FindHostNode(kLocal, 0);
  TreeHandle port = TREE_NONE;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (port = c->Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000));
  TreeHandle device = TREE_NONE;
  ASSERT_TRUE(QTest::qWaitFor([&] { return (device = k7test::ReadController(t, port)) != TREE_NONE; }, 60000));
  const TreeHandle measure = c->Data().FindListNode(device, TreeFlag::kMeasureNode);
  ASSERT_NE(measure, TREE_NONE);
  const TreeHandle alarms = c->Data().FindListNode(device, TreeFlag::kAlarmNode);
  ASSERT_NE(alarms, TREE_NONE);
  ComChannel* channel = c->Data().ChannelOf(port);
  ASSERT_NE(channel, nullptr);

  // A read that the silent controller keeps the channel busy with.
  k7sim::CK7SimFaults faults;
  faults.silent = true;
  sim.SetFaults(faults);
  const std::size_t asked = sim.Received().size();
  ASSERT_NE(c->Data().RequestPartRead(device, 0, 0, 1), 0u);
  ASSERT_TRUE(QTest::qWaitFor([&] { return sim.Received().size() > asked; }, 60000));

  EXPECT_EQ(c->Data().RequestMeasureRead(measure, true), CK7DeviceTree::kMeasureReadDeferred);
  EXPECT_TRUE(c->TreeBusy());
  EXPECT_FALSE(channel->IsContinuousMeasuring());
  EXPECT_TRUE(c->DeleteItem(alarms));
  EXPECT_TRUE(t.IsValid(alarms)) << "the deletion waits for the hold";

  sim.SetFaults({});
  ASSERT_TRUE(QTest::qWaitFor([&] { return channel->IsContinuousMeasuring(); }, 120000));
  EXPECT_TRUE(QTest::qWaitFor([&] { return !c->TreeBusy() && !t.IsValid(alarms); }, 60000));
  channel->SetContinuousMeasuring(false);
  c->ClosePane();
  sim.Stop();
}

}  // namespace

namespace {
QStringList g_connectBoxes;
int KeepConnectBox(const QString& text, unsigned) {
  g_connectBoxes << text;
  return kIdOk;
}
}  // namespace

// This PC's own server, added in the Connect dialog by its loopback address and port, is
// refused with a message that says what it is; it is not listed and no dead host appears.
TEST_F(ContainerHostCommands, ConnectRefusesThisPcsOwnServer) {
  const std::uint16_t ownPort = local->net->Port();
  MakeContainer(false);
  g_connectBoxes.clear();
  SetMessageBoxHandler(&KeepConnectBox);
  int step = 0;
  bool listed = true;
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [&] {
    auto* d = qobject_cast<CK7ConnectDlg*>(QApplication::activeModalWidget());
    if (!d || d->Busy()) return;
    if (step == 0) {
      d->findChild<QLineEdit*>(QStringLiteral("edit1068"))->setText(QStringLiteral("127.0.0.1"));
      d->findChild<QLineEdit*>(QStringLiteral("edit1069"))->setText(QString::number(ownPort));
      d->Add();
      step = 1;
      return;
    }
    if (g_connectBoxes.isEmpty()) return;
    listed = !d->List()->findItems(QString::number(ownPort), Qt::MatchExactly, 3).isEmpty();
    EXPECT_TRUE(d->IsOwnServer(0xFFFFFFFFu, ownPort));
    EXPECT_FALSE(d->IsOwnServer(kSecondAddress, std::uint16_t(ownPort + 1)));
    step = 2;
    timer->stop();
    d->reject();
  });
  timer->start();
  ASSERT_TRUE(K7Commands().Execute(34000));
  delete timer;
  SetMessageBoxHandler(nullptr);
  ASSERT_EQ(step, 2);
  EXPECT_FALSE(listed);
  ASSERT_EQ(g_connectBoxes.size(), 1);
  EXPECT_EQ(g_connectBoxes.first(), K7Format(LoadK7String(64715), QStringLiteral("127.0.0.1"), int(ownPort)));
  EXPECT_EQ(c->Hosts().GetHostCount(), 1);
}

// After a Disconnect of this PC's ports, Connect offers this PC's server again and choosing it
// lists its ports as this PC's host once more (not as a second, remote-looking host).
TEST_F(ContainerHostCommands, ConnectBringsBackThisPcsPortsAfterADisconnect) {
  const std::uint16_t ownPort = local->net->Port();
  MakeContainer(false);
  const TreeHandle own = c->Hosts().FindHostNode(0xFFFFFFFFu, 0);
  ASSERT_NE(own, TREE_NONE);
  Select(own);
  ASSERT_TRUE(K7Commands().Execute(34001));
  ASSERT_EQ(c->Hosts().FindHostNode(0xFFFFFFFFu, 0), TREE_NONE);
  ASSERT_EQ(c->Hosts().GetHostCount(), 0);

  bool chosen = false;
  auto* timer = new QTimer;
  timer->setInterval(10);
  QObject::connect(timer, &QTimer::timeout, [&] {
    auto* d = qobject_cast<CK7ConnectDlg*>(QApplication::activeModalWidget());
    if (!d || d->Busy()) return;
    const auto rows = d->List()->findItems(QString::number(ownPort), Qt::MatchExactly, 3);
    if (rows.isEmpty()) return;
    d->List()->setCurrentItem(rows.first());
    d->List()->setFocus();
    chosen = true;
    timer->stop();
    d->accept();
  });
  timer->start();
  ASSERT_TRUE(K7Commands().Execute(34000));
  delete timer;
  ASSERT_TRUE(chosen);
  const TreeHandle back = c->Hosts().FindHostNode(0xFFFFFFFFu, 0);
  ASSERT_NE(back, TREE_NONE);
  EXPECT_EQ(c->Hosts().GetHostCount(), 1);
  EXPECT_EQ(c->Hosts().FindHostNode(0x0100007F, ownPort), TREE_NONE);
  ASSERT_TRUE(QTest::qWaitFor([&] { return !c->Hosts().HostRefreshRunning(back); }, 60000));
}
