// Seams of a controller that the server logs, end to end, in a network namespace of the
// test's own: a simulated Rududori2 controller on one end of a socat pty pair is COM5 of a
// real server whose log job writes the seams it pushes into a log file. The log list shows the
// seam as a link; opening it shows the pushed samples in a measurement window of its own.
#include "LogTestSupport.h"
#include "support/PtyPairStart.h"
#include "support/ServerInProcess.h"
#include "support/TestSupport.h"

#include "core/CK7ToolApp.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "logging/CPro2LogJob.h"
#include "logging/CPro2LogWnd.h"
#include "logging/Pro2LogServices.h"
#include "platform/SerialLine.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "views/CMeasureWnd.h"
#include "views/CMessView.h"

#include <QDir>
#include <QDirIterator>

namespace {

constexpr uint8_t kPart = 3, kGroup = 1;
constexpr uint8_t kPartByte = kPart | kGroup << 5;
constexpr uint8_t kProgramByte = 0x02;

QString S(const char* s) { return QString::fromLatin1(s); }

QStringList LogFiles(const QString& folder) {
  QStringList files;
  QDirIterator it(folder, QDir::Files, QDirIterator::Subdirectories);
  while (it.hasNext()) files << it.next();
  return files;
}

}  // namespace

TEST(MeasureLogEndToEnd, LoggedSeamOpensFromTheLogList) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  k7test::ScopedK7Env env;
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
  logtest::CPushQueue pushes;
  sim.SetPushSource(pushes.Source());

  CK7ToolApp& a = *K7App();
  const QString folder = QDir(env.DataDir()).filePath(S("logs"));
  a.WriteProfileString(S("ComPorts"), S("COM5"), pty.End(0));
  a.WriteProfileString(S("Setup"), S("Pro2LogJobs"), S("P2L00"));
  a.WriteProfileInt(S("Setup"), S("Pro2LogEnabled"), 1);
  a.WriteProfileString(S("P2L00"), S("Pro2LogHosts"), S("127.0.0.1:5551"));
  const uint8_t com5[16] = {0x20};
  a.WriteProfileBinary(S("P2L00"), S("Pro2Log@127.0.0.1:5551"), QByteArrayView(reinterpret_cast<const char*>(com5), 16));
  a.WriteProfileString(S("P2L00"), S("Pro2LogFilePath"), folder);
  a.WriteProfileString(S("P2L00"), S("Pro2LogFileSpec"), S("%COM %YYYY%MON%DD-%H24%MIN%SS.LOG"));

  InstallPro2LogServices();
  auto rig = std::make_unique<k7test::ServerInProcess>(0x0100007F);
  ASSERT_TRUE(rig->net->IsListening());
  CreateGlobalClient();
  auto jobs = std::make_unique<CPro2LogJobList>();
  rig->net->SetLogJobList(jobs.get());
  jobs->Load();
  ASSERT_TRUE(logtest::WaitFor([&] { return sim.LoggedOn(); }));

  // One seam of 40 samples: a start ramp, then the main step.
  std::vector<std::array<uint8_t, 8>> samples;
  pushes.Push(logtest::SeamEventTelegram(kPartByte, kProgramByte, 2, 0, clock));
  for (int i = 0; i < 40; ++i) {
    const uint8_t step = i < 8 ? 1 : 2;
    const uint8_t s[8] = {30, uint8_t(60 + 2 * i), 25, 85, uint8_t(kPart << 3 | step), 0, uint8_t(100 + i % 5),
                          uint8_t(kGroup | 0x88)};
    samples.push_back({s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7]});
    pushes.Push(logtest::PushedTelegram('M', s));
  }
  pushes.Push(logtest::SeamEventTelegram(kPartByte, kProgramByte, 5, 1, clock + 1));

  CMeasureWnd::InstallSeamOpener();
  auto list = std::make_unique<CPro2LogWnd>();
  int seamRow = -1;
  // The log browser's list over each file the job wrote, until one shows the seam as a link.
  ASSERT_TRUE(logtest::WaitFor([&] {
    for (const QString& file : LogFiles(folder)) {
      list->LoadFile(file);
      QStringList rows;
      if (!list->GetLines(0, list->GetLineCount(), rows)) continue;
      for (int r = 0; r < rows.size(); ++r)
        if (CListWnd::RowAttribute(rows[r]) == 5) seamRow = r;
      if (seamRow >= 0) return true;
    }
    return false;
  })) << LogFiles(folder).join(u' ').toStdString();
  list->OpenLine(seamRow);
  ASSERT_EQ(CMeasureWnd::OpenWindows().size(), 1u);
  CMeasureWnd* w = CMeasureWnd::OpenWindows().front();
  EXPECT_TRUE(w->isWindow());
  EXPECT_TRUE(w->windowTitle().endsWith(S(" - G1P03"))) << w->windowTitle().toStdString();
  const mess::SeamData& seam = w->ValueView()->Seam();
  ASSERT_EQ(seam.Count(), 40);
  for (int i = 0; i < 40; ++i) EXPECT_EQ(seam.samples[std::size_t(i)], samples[std::size_t(i)]) << i;
  // The log list goes, and the window with it.
  list.reset();
  EXPECT_TRUE(CMeasureWnd::OpenWindows().empty());
  CPro2LogWnd::SetSeamOpener(nullptr);

  jobs->Shutdown();
  rig->net->SetLogJobList(nullptr);
  DestroyGlobalClient();
  jobs.reset();
  rig.reset();
  SetPro2LogServices(nullptr);
  sim.Stop();
}
