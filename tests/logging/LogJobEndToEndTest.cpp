// Log jobs end to end, in a network namespace of the test's own: a simulated Rududori2
// controller on one end of a socat pty pair is COM5 of a real server (packet switch, server
// object, port worker, serial driver) whose job list runs one job with the fake PLC. The seams
// the controller pushes come out as log files with the PLC's part number, the part number goes
// back to the PLC, and restarting the server in the middle of a seam keeps every completed one.
#include "LogTestSupport.h"
#include "support/PtyPairStart.h"
#include "support/ServerInProcess.h"
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "logging/CPro2LogJob.h"
#include "logging/Pro2LogFile.h"
#include "logging/Pro2LogServices.h"
#include "platform/SerialLine.h"
#include "server/ComPortDriver.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"

#include <QDir>
#include <QDirIterator>

#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

namespace {

constexpr uint8_t kPart = 3, kGroup = 1;
constexpr uint8_t kPartByte = kPart | kGroup << 5;
constexpr uint8_t kProgramByte = 0x02;

QString S(const char* s) { return QString::fromLatin1(s); }

// Every completed seam in the log files below the folder: its samples, in the order of the
// seams' times.
std::vector<std::vector<std::array<uint8_t, 8>>> Seams(const QString& folder, QStringList* files = nullptr) {
  std::vector<std::pair<uint64_t, std::vector<std::array<uint8_t, 8>>>> timed;
  QStringList all;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) all << it.next();
  all.sort();
  for (const QString& f : all) {
    pro2log::CReader r;
    if (!r.Open(f)) continue;
    pro2log::Entry e;
    while (r.Next(&e)) {
      if (e.record[8] != 1 || e.cut) continue;
      std::vector<std::array<uint8_t, 8>> s;
      for (qsizetype i = 0; i + 8 <= e.samples.size(); i += 8) {
        std::array<uint8_t, 8> v;
        std::memcpy(v.data(), e.samples.constData() + i, 8);
        s.push_back(v);
      }
      timed.emplace_back(GetU64(e.record.data()), s);
    }
  }
  std::stable_sort(timed.begin(), timed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<std::vector<std::array<uint8_t, 8>>> seams;
  for (auto& t : timed) seams.push_back(std::move(t.second));
  if (files) *files = all;
  return seams;
}

class LogJobEndToEndTest : public ::testing::Test {
 protected:
  void StartServer() {
    m_rig = std::make_unique<k7test::ServerInProcess>(0x0100007F);
    ASSERT_TRUE(m_rig->net->IsListening());
    CreateGlobalClient();
    m_jobs = std::make_unique<CPro2LogJobList>();
    m_rig->net->SetLogJobList(m_jobs.get());
    m_jobs->Load();  // logging was left on: the job starts
  }
  void StopServer() {
    if (m_jobs) m_jobs->Shutdown();
    if (m_rig) m_rig->net->SetLogJobList(nullptr);
    DestroyGlobalClient();
    m_jobs.reset();
    m_rig.reset();
  }
  void TearDown() override {
    StopServer();
    SetPro2LogServices(nullptr);
  }
  void Push(const QByteArray& telegram) { m_pushes.Push(telegram); }
  QByteArray SeamEvent(uint8_t event, uint8_t extra, uint32_t clock) {
    return logtest::SeamEventTelegram(kPartByte, kProgramByte, event, extra, clock);
  }
  std::array<uint8_t, 8> Sample(uint8_t tag) {
    return {tag, 20, 30, 40, uint8_t(kPart << 3 | 2), 50, 60, uint8_t(kGroup | 0xF8)};
  }
  void PushSample(const std::array<uint8_t, 8>& s) {
    uint8_t m[8];
    std::memcpy(m, s.data(), 8);
    Push(logtest::PushedTelegram('M', m));
  }

  k7test::ScopedK7Env m_env;
  std::unique_ptr<k7test::ServerInProcess> m_rig;
  std::unique_ptr<CPro2LogJobList> m_jobs;
  logtest::CPushQueue m_pushes;
};

}  // namespace

TEST_F(LogJobEndToEndTest, SimulatorSeamsBecomeFilesAcrossARestart) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  k7sim::CPtyPair pty;
  K7_START_PTY_PAIR(pty);
  logtest::CFakePlc plc;
  ASSERT_TRUE(plc.Start(S("normal"), S("SN-#")));
  k7sim::CK7Simulator sim(k7sim::CK7SimConfig{});
  ASSERT_TRUE(sim.Start(k7::OpenSerialLine(pty.End(1))));
  uint32_t clock = 0;
  {
    auto simLock = sim.Locked();
    logtest::UseOnlyOnePart(sim.Device(), kGroup, kPart);
    clock = sim.Device().ClockSeconds();
  }
  sim.SetPushSource(m_pushes.Source());

  // The job as the settings hold it: this PC's server, COM5, the PLC at 127.0.0.1 in the
  // settings' form (first octet most significant, as a signed number).
  CK7ToolApp& a = *K7App();
  const QString folder = QDir(m_env.DataDir()).filePath(S("logs"));
  a.WriteProfileString(S("ComPorts"), S("COM5"), pty.End(0));
  a.WriteProfileString(S("Setup"), S("Pro2LogJobs"), S("P2L00"));
  a.WriteProfileInt(S("Setup"), S("Pro2LogEnabled"), 1);
  a.WriteProfileString(S("P2L00"), S("Pro2LogHosts"), S("127.0.0.1:5551"));
  const uint8_t com5[16] = {0x20};
  a.WriteProfileBinary(S("P2L00"), S("Pro2Log@127.0.0.1:5551"), QByteArrayView(reinterpret_cast<const char*>(com5), 16));
  a.WriteProfileString(S("P2L00"), S("Pro2LogFilePath"), folder);
  a.WriteProfileString(S("P2L00"), S("Pro2LogFileSpec"), S("%PNS\\%COM %YYYY%MON%DD-%H24%MIN%SS.LOG"));
  a.WriteProfileInt(S("P2L00"), S("Pro2SPSGetPN"), 1);
  a.WriteProfileInt(S("P2L00"), S("Pro2SPSIPAddr"), 2130706433);
  a.WriteProfileInt(S("P2L00"), S("Pro2SPSTCPPort"), plc.FetchPort());
  a.WriteProfileInt(S("P2L00"), S("Pro2SPSWriteTCPPort"), plc.WritePort());
  a.WriteProfileInt(S("P2L00"), S("Pro2SPSFetchType"), 1);
  a.WriteProfileInt(S("P2L00"), S("Pro2SPSWriteType"), 1);
  a.WriteProfileInt(S("P2L00"), S("Pro2SPSnBytes"), 8);

  InstallPro2LogServices();
  StartServer();
  ASSERT_TRUE(logtest::WaitFor([&] { return sim.LoggedOn(); }));

  // Two seams that end their units (extra byte 1), one file each.
  std::vector<std::vector<std::array<uint8_t, 8>>> pushed;
  for (int seam = 0; seam < 2; ++seam) {
    std::vector<std::array<uint8_t, 8>> samples;
    Push(SeamEvent(2, 0, clock + uint32_t(10 * seam)));
    for (uint8_t i = 0; i < 3 + seam; ++i) {
      samples.push_back(Sample(uint8_t(10 * seam + i)));
      PushSample(samples.back());
    }
    Push(SeamEvent(5, 1, clock + uint32_t(10 * seam + 1)));
    pushed.push_back(samples);
  }
  QStringList files;
  ASSERT_TRUE(logtest::WaitFor([&] { return Seams(folder, &files).size() == 2; }));
  EXPECT_EQ(Seams(folder), pushed);
  // The PLC's part numbers name the folders; each went back when its unit ended.
  ASSERT_TRUE(logtest::WaitFor([&] {
    int writes = 0;
    for (const auto& j : plc.Journal()) writes += j[S("op")].toInt() == 3;
    return writes >= 2;
  }));
  EXPECT_TRUE(QDir(folder).exists(S("SN-1")));
  EXPECT_TRUE(QDir(folder).exists(S("SN-2")));

  // A server log window that opens now gets the channel and its ring so far: the seams too.
  std::mutex windowLock;
  std::vector<std::pair<uint16_t, QByteArray>> window;
  SetLogWindowSink([&](uint16_t id, const QByteArray& p) {
    std::lock_guard l(windowLock);
    window.emplace_back(id, p);
  });
  GetGlobalClient()->ServerRequest(PACKET_ID_LOGDLG_ADD, {}, 0, 1000);
  ASSERT_TRUE(logtest::WaitFor([&] {
    std::lock_guard l(windowLock);
    int seamEntries = 0;
    for (const auto& [id, p] : window)
      seamEntries += id == PACKET_ID_LOGLISTMESSAGE && p.size() == 52 && p[16] == 1;
    return seamEntries >= 2;
  }));
  {
    std::lock_guard l(windowLock);
    ASSERT_EQ(window.front().first, PACKET_ID_LOGLISTNAME);
    EXPECT_EQ(GetU16(reinterpret_cast<const uint8_t*>(window.front().second.constData())), 5);
  }
  GetGlobalClient()->ServerRequest(PACKET_ID_LOGDLG_DEL, {}, 0, 1000);
  SetLogWindowSink(nullptr);

  // A third seam is cut by a restart of the server; the completed ones stay, and logging goes
  // on after the restart.
  Push(SeamEvent(2, 0, clock + 30));
  PushSample(Sample(99));
  ASSERT_TRUE(logtest::WaitFor([&] { return m_pushes.Empty(); }));
  auto logons = [&] {
    int n = 0;
    for (const auto& r : sim.Received()) n += r.what.startsWith(QLatin1String("PRL2ON"));
    return n;
  };
  const int before = logons();
  StopServer();
  EXPECT_EQ(Seams(folder), pushed);
  StartServer();
  // The new server logs the controller on afresh before the next seam is pushed.
  ASSERT_TRUE(logtest::WaitFor([&] { return logons() > before && sim.LoggedOn(); }));
  std::vector<std::array<uint8_t, 8>> after = {Sample(40), Sample(41)};
  Push(SeamEvent(2, 0, clock + 40));
  for (const auto& s : after) PushSample(s);
  Push(SeamEvent(5, 1, clock + 41));
  pushed.push_back(after);
  ASSERT_TRUE(logtest::WaitFor([&] { return Seams(folder).size() == 3; }));
  EXPECT_EQ(Seams(folder, &files), pushed) << files.join(u'\n').toStdString();
  StopServer();
  sim.Stop();
}
