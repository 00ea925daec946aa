// The live log end to end: a simulated Rududori2 controller on one end of a socat pty pair is
// COM5 of a real server in this process; a Python D-Bus client on a private bus subscribes to
// it through a K7LiveLog of the automation server and receives the seam's values and records
// as events. A second subscriber that never reads its bus does not hold up the first.
#include "LogTestSupport.h"
#include "support/PtyPairStart.h"
#include "support/ServerInProcess.h"
#include "support/TestSupport.h"

#include "core/CK7ToolApp.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "logging/CPro2LogFileHandler.h"
#include "logging/K7Automation.h"
#include "logging/Pro2LogFile.h"
#include "logging/Pro2LogServices.h"
#include "platform/SerialLine.h"
#include "server/ComPortDriver.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QDir>
#include <QProcess>
#include <QTemporaryDir>

#include <cstring>
#include <deque>
#include <mutex>

namespace {

constexpr uint8_t kPart = 3, kGroup = 1;
constexpr uint8_t kPartByte = kPart | kGroup << 5;
constexpr uint8_t kProgramByte = 0x02;
constexpr int kSamples = 300;

class AutomationLiveTest : public ::testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(logtest::RevokeAndWait(m_module));
    DestroyGlobalClient();
    m_rig.reset();
    SetPro2LogServices(nullptr);
    if (m_bus.state() != QProcess::NotRunning) {
      m_bus.terminate();
      m_bus.waitForFinished(10000);
    }
  }
  QString StartBus() {
    m_bus.start(k7test::FindTool(QStringLiteral("dbus-daemon")),
                {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1"),
                 QStringLiteral("--address=unix:path=") + m_dir.filePath(QStringLiteral("bus"))});
    if (!m_bus.waitForStarted(10000)) return {};
    while (!m_bus.canReadLine())
      if (!m_bus.waitForReadyRead(10000)) return {};
    return QString::fromUtf8(m_bus.readLine()).trimmed();
  }
  void Push(const QByteArray& telegram) { m_pushes.Push(telegram); }
  QByteArray SeamEvent(uint8_t event, uint8_t extra, uint32_t clock) {
    return logtest::SeamEventTelegram(kPartByte, kProgramByte, event, extra, clock);
  }
  bool StartClient(QProcess& p, const QString& address, const QStringList& args) {
    p.start(logtest::Python(), QStringList{QStringLiteral(K7_TEST_DATA_DIR "/automation_client.py"), address,
                                           QStringLiteral("live")} + args);
    if (!p.waitForStarted(10000)) return false;
    while (!p.canReadLine())
      if (!p.waitForReadyRead(60000)) return false;
    return p.readLine().trimmed() == "started";
  }

  k7test::ScopedK7Env m_env;
  QTemporaryDir m_dir;
  QProcess m_bus;
  CK7ToolModule m_module;
  std::unique_ptr<k7test::ServerInProcess> m_rig;
  logtest::CPushQueue m_pushes;
};

TEST_F(AutomationLiveTest, ValuesAndRecordsReachTheSubscriberInOrder) {
  if (logtest::Python().isEmpty() ||
      k7test::RunTool(logtest::Python(), {QStringLiteral("-c"), QStringLiteral("import dbus; from gi.repository import GLib")}) != 0)
    GTEST_SKIP() << "python3-dbus or python3-gi not installed";
  if (k7test::FindTool(QStringLiteral("dbus-daemon")).isEmpty()) GTEST_SKIP() << "dbus-daemon (package dbus) not installed";
  k7sim::CPtyPair pty;
  K7_START_PTY_PAIR(pty);
  k7sim::CK7Simulator sim(k7sim::CK7SimConfig{});
  ASSERT_TRUE(sim.Start(k7::OpenSerialLine(pty.End(1))));
  uint32_t clock = 0;
  {
    auto simLock = sim.Locked();
    logtest::UseOnlyOnePart(sim.Device(), kGroup, kPart);
    clock = sim.Device().ClockSeconds();
  }
  sim.SetPushSource(m_pushes.Source());
  K7App()->WriteProfileString("ComPorts", "COM5", pty.End(0));

  InstallPro2LogServices();
  m_rig = std::make_unique<k7test::ServerInProcess>(0x0100007F);
  ASSERT_TRUE(m_rig->net->IsListening());
  CreateGlobalClient();
  const QString address = StartBus();
  ASSERT_FALSE(address.isEmpty());
  ASSERT_TRUE(logtest::RegisterAndWait(m_module, address));

  // The stalled subscriber first, so that its queue fills while the other one reads.
  QProcess stalled, reader;
  const QString port = QString::number(m_rig->net->Port());

  ASSERT_TRUE(StartClient(stalled, address, {port, QStringLiteral("5"), QString::number(kSamples), QStringLiteral("stall")}));
  // File logging on the same channel.
  const QString folder = m_dir.filePath(QStringLiteral("logs"));
  auto file = std::make_shared<CPro2LogFileHandler>();
  file->Configure(kThisPcAddress, 0, 5, pro2log::AppendLogPath(folder, QStringLiteral("%COM.LOG")), false);
  ASSERT_TRUE(GetGlobalClient()->AttachLogHandler(file, kLogHandlerFile));
  ASSERT_TRUE(StartClient(reader, address, {port, QStringLiteral("5"), QString::number(kSamples)}))
      << reader.readAllStandardError().toStdString();
  ASSERT_TRUE(logtest::WaitFor([&] { return sim.LoggedOn(); }));

  Push(SeamEvent(2, 0, clock));
  std::vector<std::array<uint8_t, 8>> samples;
  for (int i = 0; i < kSamples; ++i) {
    const uint8_t m[8] = {uint8_t(i), uint8_t(i % 60), 30, 40, uint8_t(kPart << 3 | 2), 50, 60, uint8_t(kGroup | 0xF8)};
    samples.push_back({m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]});
    Push(logtest::PushedTelegram('M', m));
  }
  Push(SeamEvent(5, 1, clock + 1));  // ends the log unit: the file is closed

  ASSERT_TRUE(reader.waitForFinished(150000)) << reader.readAllStandardError().toStdString();
  ASSERT_EQ(reader.exitCode(), 0) << reader.readAllStandardError().toStdString();
  const QByteArray out = reader.readAllStandardOutput();
  const QJsonArray events = QJsonDocument::fromJson(out).array();
  SCOPED_TRACE(out.toStdString());
  std::vector<int> currents;
  std::vector<int> types;
  int seamCount = -1;
  for (const auto& ev : events) {
    const QJsonObject e = ev.toObject();
    EXPECT_EQ(e["from"].toString(), QStringLiteral("COM5@localhost:") + port);
    if (e["kind"].toString() == QStringLiteral("value")) {
      currents.push_back(e["current"].toInt());
      EXPECT_EQ(e["part"].toInt(), kPart);
    } else {
      types.push_back(e["type"].toInt());
      if (e["type"].toInt() == 1) seamCount = e["count"].toInt();
    }
  }
  // Samples in order (welding current b1 x 2 or x 4, by the seam's layout).
  ASSERT_EQ(currents.size(), size_t(kSamples));
  for (size_t i = 1; i < currents.size(); ++i)
    if (i % 60) {
      EXPECT_GT(currents[i], currents[i - 1]) << i;
    }
  // Seam start, the seam's data with its four samples, seam end.
  auto at = [&](int t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  ASSERT_LT(at(2), at(1));
  ASSERT_LT(at(1), at(5));
  ASSERT_LT(at(5), qsizetype(types.size()));
  EXPECT_EQ(seamCount, kSamples);
  // The file holds the whole seam although one subscriber never read its bus.
  ASSERT_TRUE(logtest::WaitFor([&] { return !file->UnitOpen(); }));
  // Status changes may make files of their own; the one seam is in one of them.
  QByteArray logged;
  int seams = 0;
  for (const QString& f : QDir(folder).entryList(QDir::Files)) {
    pro2log::CReader r;
    ASSERT_TRUE(r.Open(QDir(folder).filePath(f)));
    pro2log::Entry e;
    while (r.Next(&e))
      if (e.record[8] == 1) {
        logged = e.samples;
        ++seams;
      }
  }
  EXPECT_EQ(seams, 1);
  ASSERT_EQ(logged.size(), kSamples * 8);
  for (int i = 0; i < kSamples; ++i) EXPECT_EQ(std::memcmp(logged.constData() + 8 * i, samples[size_t(i)].data(), 8), 0) << i;

  GetGlobalClient()->RemoveLogHandler(file.get(), kLogHandlerFile, true);
  stalled.closeWriteChannel();
  ASSERT_TRUE(stalled.waitForFinished(30000));
  EXPECT_TRUE(logtest::WaitFor([&] { return m_module.ObjectCount() == 0; }));
}

}  // namespace
