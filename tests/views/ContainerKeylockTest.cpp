// The firmware update of a D7ar from the device tree window, end to end: two servers in this
// process (this PC's on 127.0.0.1, another PC's on 127.0.0.2), a simulated D7ar on a socat pty
// behind one of them. On the other PC's server the update first waits for the user at the
// controller: "Close the Keylock on the K7!" while the keylock is open, then "Open the Keylock
// on the K7!" until it is open again, with the main window disabled meanwhile; an Abort queues
// nothing; the update then lands in the controller's transfer area. On this PC's own server
// there is no keylock procedure.
#include "ServerRig.h"

#include "core/CK7ToolApp.h"
#include "core/CWaitDlg.h"
#include "core/K7Commands.h"
#include "devicetree/DataFilePasswords.h"
#include "devicetree/DeviceFileCommands.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "server/K7ToolClient.h"
#include "support/PtyPairStart.h"
#include "support/TestSupport.h"
#include "views/CK7Container.h"
#include "views/CK7TreeCtrl.h"
#include "views/ContainerFileCommands.h"

#include <QApplication>
#include <QFile>
#include <QPushButton>
#include <QTest>
#include <QtEndian>

#include <gtest/gtest.h>

#include <cstring>

namespace {

constexpr unsigned kCom = 5;

using k7test::ReadController;
using k7test::ServerInProcess;

// The port drivers of a server whose COM5 is the simulator's pty, or of one on which no port
// has a controller.
ComPortDriverFactory Drivers(bool withController) {
  if (withController) return MakeK7ComPortDriver;
  return [](unsigned, const QString&) { return MakeAbsentComPortDriver(); };
}

// The keylock wait dialog on screen, or null.
WaitDlg* KeylockDialog() {
  for (QWidget* w : QApplication::topLevelWidgets())
    if (auto* d = qobject_cast<WaitDlg*>(w); d && d->isVisible()) return d;
  return nullptr;
}

class ContainerKeylock : public ::testing::Test {
 protected:
  // The simulated D7ar (device type '7', firmware 6.52) behind this PC's server or the other.
  void StartRig(bool onOtherPc) {
    K7_START_PTY_PAIR(m_pair);
    k7sim::CK7SimConfig config = k7test::Kind5Controller();
    config.loggingCapable = false;
    m_sim = std::make_unique<k7sim::CK7Simulator>(config);
    {
      auto lock = m_sim->Locked();
      m_sim->Device().Status()[k7sim::kStatusFirmware] = 152;
      m_sim->Device().Status()[k7sim::kStatusDeviceType] = '7';
    }
    ASSERT_TRUE(k7test::StartOnCom(*m_sim, m_pair, kCom));

    m_local = std::make_unique<ServerInProcess>(0x0100007F, QString(), Drivers(!onOtherPc));
    ASSERT_TRUE(m_local->net->IsListening());
    CreateGlobalClient();
    m_container = std::make_unique<CK7Container>(nullptr, DeviceTreePaths::InFolder(m_env.Root()), true);
    m_container->resize(900, 600);
    m_container->show();
    TreeHandle host = m_container->Hosts().FindHostNode(0xFFFFFFFFu, 0);
    if (onOtherPc) {
      m_other = std::make_unique<ServerInProcess>(0x0200007F, m_env.Root() + QStringLiteral("/other.sock"), Drivers(true));
      ASSERT_TRUE(m_other->net->IsListening());
      m_otherAddress = qToBigEndian<std::uint32_t>(0x7F000002u);
      m_otherPort = m_other->net->Port();
      host = m_container->Hosts().AddHost(m_otherAddress, m_otherPort);
    }
    ASSERT_NE(host, TREE_NONE);
    ASSERT_TRUE(QTest::qWaitFor([&] { return (m_port = m_container->Hosts().FindPortNode(host, kCom)) != TREE_NONE; }, 60000));
    const CTreeMgr& t = m_container->Data().Tree();
    ASSERT_TRUE(QTest::qWaitFor([&] { return (m_device = ReadController(t, m_port)) != TREE_NONE; }, 120000));
    ASSERT_TRUE(CanFirmwareUpdate(m_container->Data(), m_device));
    MakeUpdateProgram();
  }

  void TearDown() override {
    CContainerFileCommands::SetFileDialogHook(nullptr);
    if (m_container) m_container->ClosePane();
    m_container.reset();
    m_other.reset();
    if (m_sim) m_sim->Stop();
    DestroyGlobalClient();
    m_local.reset();
  }

  // An update program: a stub with the archive of the 128 KB image (with the "77" mark) and
  // the 64 KB image appended.
  void MakeUpdateProgram() {
    m_main = QByteArray(131072, '\0');
    m_second = QByteArray(65536, '\0');
    for (int i = 0; i < m_main.size(); ++i) m_main[i] = char((i * 13) >> 8);
    for (int i = 0; i < m_second.size(); ++i) m_second[i] = char(i * 7);
    std::memcpy(m_main.data() + 506, "770652", 6);
    std::memcpy(m_main.data() + 514, "6.52", 4);
    QStringList args{QStringLiteral("-q"), QStringLiteral("-j"), QStringLiteral("-X"), QStringLiteral("-P"),
                     QString::fromLatin1(FirmwareArchivePassword()), m_env.Root() + QStringLiteral("/fw.zip")};
    for (const auto& [name, bytes] : {std::pair{"e0", &m_main}, std::pair{"e1", &m_second}}) {
      QFile f(m_env.Root() + '/' + QLatin1String(name));
      ASSERT_TRUE(f.open(QIODevice::WriteOnly));
      f.write(*bytes);
      args << f.fileName();
    }
    ASSERT_EQ(k7test::RunTool(QStringLiteral("zip"), args), 0);
    m_program = m_env.Root() + QStringLiteral("/K76052.exe");
    QFile in(m_env.Root() + QStringLiteral("/fw.zip")), out(m_program);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly) && out.open(QIODevice::WriteOnly));
    out.write(QByteArray(4096, 'S') + in.readAll());
    out.close();
    ASSERT_EQ(k7test::RunTool(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-A"), m_program}), 0);
  }

  // Starts the update of the controller with the program chosen in the file dialog.
  void RunUpdateCommand() {
    CContainerFileCommands::SetFileDialogHook([this](QFileDialog&) { return QStringList{m_program}; });
    m_container->Tree()->SelectNode(m_device);
    m_container->Tree()->ReportSelection();
    ASSERT_TRUE(K7Commands().Execute(kCmdFirmwareUpdate));
  }

  bool UpdateLanded() {
    auto lock = m_sim->Locked();
    const k7sim::Block* main = m_sim->Device().Find(32, 32);
    const k7sim::Block* data = m_sim->Device().Find(8, 32 + 4);
    return main && data && std::memcmp(main->data(), m_main.constData(), 256) == 0 &&
           std::memcmp(data->data(), m_second.constData() + 14 * 256, 256) == 0;
  }

  int Holds() const {
    const auto client = GetGlobalClient();
    return client ? client->HoldCount(m_otherAddress, m_otherPort) : -1;
  }

  k7test::ScopedK7Env m_env;
  k7sim::CPtyPair m_pair;
  std::unique_ptr<k7sim::CK7Simulator> m_sim;
  std::unique_ptr<ServerInProcess> m_local, m_other;
  std::unique_ptr<CK7Container> m_container;
  std::uint32_t m_otherAddress = 0;
  std::uint16_t m_otherPort = 0;
  TreeHandle m_port = TREE_NONE, m_device = TREE_NONE;
  QByteArray m_main, m_second;
  QString m_program;
};

}  // namespace

// On the other PC's server: with the keylock open the update asks to close it, and Abort ends
// the command with nothing queued and the direct port given back; so does a controller that
// stops answering during the wait. Run again, the user closes
// the keylock, is asked to open it, opens it, and the update lands in the controller.
TEST_F(ContainerKeylock, RemoteUpdateWaitsForTheKeylockClosedAndOpenedAgain) {
  if (k7test::FindTool(QStringLiteral("zip")).isEmpty()) GTEST_SKIP() << "Info-ZIP zip not installed";
  K7_REQUIRE_TOOL("socat");
  StartRig(true);
  if (HasFatalFailure() || IsSkipped()) return;
  QWidget* window = m_container->window();
  const CTreeMgr& t = m_container->Data().Tree();
  const int holds = Holds();
  ASSERT_GE(holds, 1);  // the port's channel

  // Abort in the "Close" wait: the item stays as it was, nothing is queued.
  m_sim->SetKeylockClosed(false);
  RunUpdateCommand();
  ASSERT_TRUE(QTest::qWaitFor([] { return KeylockDialog() != nullptr; }, 60000));
  EXPECT_EQ(KeylockDialog()->Text(), QStringLiteral("Close the Keylock on the K7!"));
  EXPECT_FALSE(window->isEnabled());
  EXPECT_TRUE(KeylockDialog()->isEnabled());
  const std::uint32_t flags = t.GetItemFlags(m_device);
  KeylockDialog()->AbortButton()->click();
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->isEnabled(); }, 60000));
  EXPECT_EQ(KeylockDialog(), nullptr);
  ASSERT_TRUE(t.IsValid(m_device));
  EXPECT_EQ(t.GetItemFlags(m_device), flags);
  EXPECT_EQ(Holds(), holds);

  // The controller falls silent during the wait: the command ends the same way.
  RunUpdateCommand();
  ASSERT_TRUE(QTest::qWaitFor([] { return KeylockDialog() != nullptr; }, 60000));
  k7sim::CK7SimFaults silent;
  silent.silent = true;
  m_sim->SetFaults(silent);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->isEnabled(); }, 60000));
  m_sim->SetFaults(k7sim::CK7SimFaults{});
  EXPECT_EQ(KeylockDialog(), nullptr);
  ASSERT_TRUE(t.IsValid(m_device));
  EXPECT_EQ(t.GetItemFlags(m_device), flags);
  EXPECT_EQ(Holds(), holds);

  // Closed, then opened again: the update is queued and lands.
  RunUpdateCommand();
  ASSERT_TRUE(QTest::qWaitFor([] { return KeylockDialog() != nullptr; }, 60000));
  EXPECT_EQ(KeylockDialog()->Text(), QStringLiteral("Close the Keylock on the K7!"));
  EXPECT_TRUE(t.IsValid(m_device));  // not replaced while the user is asked
  m_sim->SetKeylockClosed(true);
  ASSERT_TRUE(QTest::qWaitFor(
      [] { return KeylockDialog() && KeylockDialog()->Text() == QStringLiteral("Open the Keylock on the K7!"); },
      60000));
  EXPECT_FALSE(window->isEnabled());
  m_sim->SetKeylockClosed(false);
  ASSERT_TRUE(QTest::qWaitFor([&] { return window->isEnabled(); }, 60000));
  EXPECT_EQ(KeylockDialog(), nullptr);
  EXPECT_FALSE(t.IsValid(m_device));  // replaced by the busy port device
  ASSERT_TRUE(QTest::qWaitFor([&] { return UpdateLanded(); }, 240000));
  EXPECT_EQ(Holds(), holds);
}

// On this PC's own server the keylock is not asked for, open as it is: the update is queued at
// once and lands.
TEST_F(ContainerKeylock, LocalUpdateSkipsTheKeylock) {
  if (k7test::FindTool(QStringLiteral("zip")).isEmpty()) GTEST_SKIP() << "Info-ZIP zip not installed";
  K7_REQUIRE_TOOL("socat");
  StartRig(false);
  if (HasFatalFailure() || IsSkipped()) return;
  m_sim->SetKeylockClosed(false);
  RunUpdateCommand();
  EXPECT_EQ(KeylockDialog(), nullptr);
  EXPECT_TRUE(m_container->window()->isEnabled());
  EXPECT_FALSE(m_container->Data().Tree().IsValid(m_device));  // replaced by the busy port device
  ASSERT_TRUE(QTest::qWaitFor([&] { return UpdateLanded(); }, 240000));
  EXPECT_EQ(KeylockDialog(), nullptr);
}
