// The server log window: which tabs each kind of row reaches, the port tabs' order, rows in
// time order, the bounds of the lists and of the queue between the reply reader and the
// window, and, end to end, status and alarm lines of a simulated controller that a real server
// logs arriving in their tabs.
#include "LogTestSupport.h"
#include "support/PtyPairStart.h"
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "core/CK7ToolApp.h"
#include "core/K7Strings.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "logging/CPro2LogJob.h"
#include "logging/CPro2LogWnd.h"
#include "logging/CPro2WndLogDlg.h"
#include "logging/Pro2LogServices.h"
#include "platform/SerialLine.h"
#include "server/IpcPacket.h"
#include "server/ComPortDriver.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"
#include "server/NetSockets.h"

#include <QCoreApplication>
#include <QDir>
#include <QTabWidget>

#include <chrono>
#include <memory>
#include <thread>

namespace {

constexpr uint64_t kT0 = 134420553000000000ull;  // 2026-12-18 08:15 UTC
constexpr uint64_t kSecond = 10'000'000;

struct EntrySpec {
  uint16_t com = 5;
  uint32_t address = kThisPcAddress;
  uint16_t port = 0;
  uint64_t time = kT0;
  uint8_t type = 8;
  uint8_t group = 0, part = 0, prog = 0, code = 0, value = 0;
  uint8_t recordCom = 5;
  const char* partName = nullptr;
  uint32_t count = 0, interval = 0;
};

QByteArray Entry(const EntrySpec& s) {
  QByteArray e(52, '\0');
  auto* p = reinterpret_cast<uint8_t*>(e.data());
  PutU16(p, s.com);
  PutU16(p + 2, s.port);
  PutU32(p + 4, s.address);
  PutU64(p + 8, s.time);
  p[16] = s.type;
  p[17] = s.group;
  p[18] = s.part;
  p[19] = s.prog;
  p[20] = s.code;
  p[21] = s.value;
  p[23] = s.recordCom;
  if (s.partName) std::memcpy(p + 24, s.partName, std::strlen(s.partName));
  PutU32(p + 44, s.count);
  PutU32(p + 48, s.interval);
  return e;
}

// Runs the GUI thread's queued work until the condition holds (or 30 s pass).
template <class F>
bool PumpUntil(F cond, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

QStringList PortTabTexts(CPro2WndLogDlg& dlg) {
  QStringList out;
  for (int i = 3; i < dlg.Tabs()->count(); ++i) out << dlg.Tabs()->tabText(i);
  return out;
}

}  // namespace

// Each kind of row reaches its port tab and "All"; status rows also reach "Status", alarms,
// overload warnings and rows without a time "Alarm"; seam rows and markers nothing more.
TEST(ServerLogWindow, RoutesEachKindOfRowToItsTabs) {
  struct Row {
    const char* name;
    EntrySpec entry;
    int status, alarm;
  };
  const Row rows[] = {
      {"status", {.type = 8, .code = 208}, 1, 0},
      {"alarm shown", {.type = 6, .code = 10}, 0, 1},
      {"alarm message", {.type = 7, .code = 11}, 0, 1},
      {"seam values", {.type = 1, .group = 1, .part = 4, .partName = "BRACKET", .count = 5, .interval = 1}, 0, 0},
      {"seam start", {.type = 2, .group = 1, .part = 4, .prog = 2}, 0, 0},
      {"seam end", {.type = 5, .group = 1, .part = 4, .prog = 2}, 0, 0},
      {"unit begun", {.type = 240}, 0, 0},
      {"overload", {.type = 242, .count = 1500, .interval = 800}, 0, 1},
      {"no time", {.time = 0, .type = 8, .code = 208}, 0, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CPro2WndLogDlg dlg;
    dlg.AddEntry(Entry(r.entry));
    CPro2WndLogWnd* port = dlg.PortList(kThisPcAddress, 0, 5);
    ASSERT_NE(port, nullptr);
    EXPECT_EQ(port->RowCount(), 1);
    EXPECT_EQ(dlg.AllList()->RowCount(), 1);
    EXPECT_EQ(dlg.StatusList()->RowCount(), r.status);
    EXPECT_EQ(dlg.AlarmList()->RowCount(), r.alarm);
    EXPECT_EQ(dlg.Tabs()->count(), 4);
  }
  // An empty row text reaches no list.
  CPro2WndLogDlg dlg;
  dlg.AllList()->AddLine(kT0, QString());
  EXPECT_EQ(dlg.AllList()->RowCount(), 0);
}

// The cells of a row: time, the list's name (blank for a record without a COM port), server,
// COM, the message and the seam as group and part or as seam number.
TEST(ServerLogWindow, BuildsTheRowTexts) {
  const QString time = CPro2LogWnd::TimeText(kT0);
  const QByteArray seam = Entry({.type = 1, .group = 1, .part = 4, .partName = "BRACKET LEFT  ", .count = 250, .interval = 1});
  const auto* s = reinterpret_cast<const uint8_t*>(seam.constData());
  EXPECT_EQ(CPro2WndLogDlg::RowText(s, "LINE-3", "127.0.0.1:0", 5, true),
            time + "\tLINE-3\t127.0.0.1:0\tCOM5\tValues recorded\t1\t4\t \t\"BRACKET LEFT\" "
                   "(250 Measuring values * 20 ms = 5.00 s) ");
  EXPECT_EQ(CPro2WndLogDlg::RowText(s, "LINE-3", "127.0.0.1:0", 5, false),
            time + "\tLINE-3\t127.0.0.1:0\tCOM5\tValues recorded\t35\t \t\"BRACKET LEFT\" "
                   "(250 Measuring values * 20 ms = 5.00 s) ");

  const QByteArray start = Entry({.type = 2, .group = 1, .part = 4, .prog = 2, .recordCom = 0});
  EXPECT_EQ(CPro2WndLogDlg::RowText(reinterpret_cast<const uint8_t*>(start.constData()), "LINE-3", "10.1.2.3:5551", 7, true),
            time + "\t \t10.1.2.3:5551\tCOM7\tWelding seam started\t1\t4\t2\t ");

  const QByteArray overload = Entry({.type = 242, .count = 1500, .interval = 800});
  EXPECT_EQ(CPro2WndLogDlg::RowText(reinterpret_cast<const uint8_t*>(overload.constData()), "LINE-3", "127.0.0.1:0", 5, true),
            time + "\t-!!!-\t127.0.0.1:0\tCOM5\tFATAL WARNING: This PC system is too slow!\t-\t-\t-\t"
                   "Messages 800 ms late, 1500 Logs cued\n");

  EXPECT_EQ(CPro2WndLogDlg::TitleOf(WireAddressFromText("192.168.10.20"), 5551), "192.168.10.20:5551");
  EXPECT_EQ(CPro2WndLogDlg::TitleOf(kThisPcAddress, 0), "127.0.0.1:0");
}

// Port tabs follow "Alarm" sorted by their text regardless of case, whatever order their first
// entries came in; a channel that goes takes its tab with it.
TEST(ServerLogWindow, SortsPortTabsAndRemovesThem) {
  CPro2WndLogDlg dlg;
  const uint32_t nine = WireAddressFromText("10.0.0.9"), ten = WireAddressFromText("10.0.0.10");
  dlg.AddEntry(Entry({.com = 3, .address = nine, .port = 5551}));
  dlg.AddEntry(Entry({.com = 12}));
  dlg.AddEntry(Entry({.com = 1, .address = ten, .port = 5551}));
  dlg.AddEntry(Entry({.com = 1, .address = nine, .port = 5551}));
  EXPECT_EQ(PortTabTexts(dlg), (QStringList{"10.0.0.10:5551 COM1", "10.0.0.9:5551 COM1", "10.0.0.9:5551 COM3",
                                            "127.0.0.1:0 COM12"}));

  QByteArray key(8, '\0');
  PutU16(reinterpret_cast<uint8_t*>(key.data()), 1);
  PutU16(reinterpret_cast<uint8_t*>(key.data()) + 2, 5551);
  PutU32(reinterpret_cast<uint8_t*>(key.data()) + 4, ten);
  EXPECT_TRUE(dlg.DeleteList(key));
  EXPECT_FALSE(dlg.DeleteList(key));
  EXPECT_EQ(dlg.PortList(ten, 5551, 1), nullptr);
  EXPECT_EQ(PortTabTexts(dlg).size(), 3);
  // The rows the channel brought stay in the summary tabs.
  EXPECT_EQ(dlg.AllList()->RowCount(), 4);
}

// Rows stand in time order: a late row goes before the later ones; equal times keep their
// order of arrival.
TEST(ServerLogWindow, KeepsRowsInTimeOrder) {
  CPro2WndLogDlg dlg;
  for (uint8_t code : {1, 3, 2, 4}) {
    const uint64_t t = kT0 + (code == 4 ? 2 : code) * kSecond;  // 4 comes at the time of 2
    dlg.AddEntry(Entry({.time = t, .type = 7, .code = code}));
  }
  CPro2WndLogWnd* port = dlg.PortList(kThisPcAddress, 0, 5);
  ASSERT_EQ(port->RowCount(), 4);
  QStringList codes;
  for (int i = 0; i < 4; ++i) codes << port->Row(i).section(u'\t', -1).section(u' ', 0, 0).trimmed();
  EXPECT_EQ(codes, (QStringList{"1", "2", "4", "3"}));
  EXPECT_EQ(dlg.AlarmList()->Row(3), port->Row(3));
}

// 20,000 entries leave at most 8192 + 1 rows in every list, the newest ones.
TEST(ServerLogWindow, BoundsEveryList) {
  CPro2WndLogDlg dlg;
  QByteArray last;
  for (int i = 0; i < 20000; ++i) {
    last = Entry({.time = kT0 + uint64_t(i) * kSecond, .type = 8, .code = 208});
    dlg.AddEntry(last);
  }
  CPro2WndLogWnd* port = dlg.PortList(kThisPcAddress, 0, 5);
  for (CPro2WndLogWnd* list : {port, dlg.AllList(), dlg.StatusList()}) {
    EXPECT_LE(list->RowCount(), CPro2WndLogWnd::kMaxRows + 1);
    EXPECT_GT(list->RowCount(), CPro2WndLogWnd::kMaxRows - CPro2WndLogWnd::kTrimRows);
    EXPECT_EQ(list->Row(list->RowCount() - 1),
              CPro2WndLogDlg::RowText(reinterpret_cast<const uint8_t*>(last.constData()), port->Name(), port->Title(), 5, true));
  }
  EXPECT_EQ(dlg.AlarmList()->RowCount(), 0);
}

// The reply reader's entry points only queue: nothing reaches a window that is not open, the
// queue keeps at most its bound while the GUI thread is busy, and the lists their own.
TEST(ServerLogWindow, QueuesEntriesForTheGuiThreadWithinBounds) {
  ASSERT_FALSE(AddPro2WndLogEntry(Entry({})));
  EXPECT_FALSE(ClosePro2WndLogDlg());
  OpenPro2WndLogDlg();
  CPro2WndLogDlg* dlg = Pro2WndLogDlg();
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(IsPro2WndLogDlgVisible());

  QByteArray name(40, '\0');
  PutU16(reinterpret_cast<uint8_t*>(name.data()), 5);
  PutU32(reinterpret_cast<uint8_t*>(name.data()) + 4, kThisPcAddress);
  std::memcpy(name.data() + 8, "K7-LINE-3", 9);
  EXPECT_TRUE(SetPro2WndLogListName(name));
  const size_t n = CPro2WndLogDlg::kMaxPending + 100;
  std::thread reader([&] {
    for (size_t i = 0; i < n; ++i) AddPro2WndLogEntry(Entry({.time = kT0 + i * kSecond, .type = 8, .code = 208}));
  });
  reader.join();
  EXPECT_EQ(PendingPro2WndLogEntries(), CPro2WndLogDlg::kMaxPending);
  ASSERT_TRUE(PumpUntil([] { return PendingPro2WndLogEntries() == 0; }));
  CPro2WndLogWnd* port = dlg->PortList(kThisPcAddress, 0, 5);
  ASSERT_NE(port, nullptr);
  EXPECT_LE(port->RowCount(), CPro2WndLogWnd::kMaxRows + 1);
  // The name message was dropped with the oldest entries; the rows are the newest.
  EXPECT_TRUE(port->Row(port->RowCount() - 1).startsWith(CPro2LogWnd::TimeText(kT0 + (n - 1) * kSecond)));

  EXPECT_TRUE(ClosePro2WndLogDlg());
  ASSERT_TRUE(PumpUntil([] { return Pro2WndLogDlg() == nullptr; }));
  EXPECT_FALSE(IsPro2WndLogDlgVisible());
  EXPECT_FALSE(AddPro2WndLogEntry(Entry({})));
}

// End to end: a simulated Rududori2 controller on a pty is COM5 of a real server whose log job
// logs it; the window of a client of that server subscribes by itself and shows the status
// line of the logon in "Status" and a pushed alarm in "Alarm", both also in the port's tab;
// after a restart of the server it subscribes again.
TEST(ServerLogWindow, ShowsStatusAndAlarmsOfALoggedController) {
  K7_RUN_IN_OWN_NET_NAMESPACE();
  k7test::ScopedK7Env env;
  k7sim::CPtyPair pty;
  K7_START_PTY_PAIR(pty);
  k7sim::CK7Simulator sim(k7sim::CK7SimConfig{});
  ASSERT_TRUE(sim.Start(k7::OpenSerialLine(pty.End(1))));
  logtest::CPushQueue pushes;
  uint32_t clock = 0;
  {
    auto simLock = sim.Locked();
    logtest::UseOnlyOnePart(sim.Device(), 1, 3);
    clock = sim.Device().ClockSeconds();
  }
  sim.SetPushSource(pushes.Source());

  CK7ToolApp& a = *K7App();
  auto S = [](const char* s) { return QString::fromLatin1(s); };
  a.WriteProfileString(S("ComPorts"), S("COM5"), pty.End(0));
  a.WriteProfileString(S("Setup"), S("Pro2LogJobs"), S("P2L00"));
  a.WriteProfileInt(S("Setup"), S("Pro2LogEnabled"), 1);
  a.WriteProfileString(S("P2L00"), S("Pro2LogHosts"), S("127.0.0.1:5551"));
  const uint8_t com5[16] = {0x20};
  a.WriteProfileBinary(S("P2L00"), S("Pro2Log@127.0.0.1:5551"), QByteArrayView(reinterpret_cast<const char*>(com5), 16));
  a.WriteProfileString(S("P2L00"), S("Pro2LogFilePath"), QDir(env.DataDir()).filePath(S("logs")));
  a.WriteProfileString(S("P2L00"), S("Pro2LogFileSpec"), S("%COM %YYYY%MON%DD-%H24%MIN%SS.LOG"));

  InstallPro2LogServices();
  RegisterServerLogWindowServices();
  // The process's own switch, as the server program has it: the log workers post the window's
  // entries to that one.
  std::unique_ptr<CK7ToolServer> server;
  std::unique_ptr<CPro2LogJobList> jobs;
  auto startServer = [&] {
    NetSwitchOptions options;
    options.port = 0;
    options.bindAddress = 0x0100007F;
    options.enableUdp = false;
    if (!CreateNetSwitch(options)) return false;
    CNetSwitch* net = GetNetSwitch();
    server = std::make_unique<CK7ToolServer>([net](IpcPacket p) { net->FromServerObject(std::move(p)); });
    server->SetDriverFactory(MakeK7ComPortDriver);
    net->SetServerObject(server.get());
    jobs = std::make_unique<CPro2LogJobList>();
    net->SetLogJobList(jobs.get());
    jobs->Load();
    return true;
  };
  auto stopServer = [&] {
    jobs->Shutdown();
    GetNetSwitch()->SetLogJobList(nullptr);
    jobs.reset();
    server->Close();
    DestroyNetSwitch();
    server.reset();
  };
  auto logons = [&] {
    int n = 0;
    for (const auto& r : sim.Received()) n += r.what.startsWith(QLatin1String("PRL2ON"));
    return n;
  };
  auto pushAlarm = [&](uint8_t flags) {
    // Part byte, program byte, alarm flags, the controller's clock.
    const uint8_t alarm[8] = {3 | 1 << 5, 2, flags, 0x00, uint8_t(clock), uint8_t(clock >> 8), uint8_t(clock >> 16),
                              uint8_t(clock >> 24)};
    pushes.Push(logtest::PushedTelegram('F', alarm));
  };
  CreateGlobalClient();  // the jobs' log workers subscribe through it
  ASSERT_TRUE(startServer());
  ASSERT_TRUE(logtest::WaitFor([&] { return sim.LoggedOn(); }));

  OpenPro2WndLogDlg();
  CPro2WndLogDlg* dlg = Pro2WndLogDlg();
  ASSERT_NE(dlg, nullptr);
  EXPECT_TRUE(PumpUntil([&] { return dlg->Subscribed() && dlg->StatusList()->RowCount() > 0; }));
  pushAlarm(0x02);
  EXPECT_TRUE(PumpUntil([&] { return dlg->AlarmList()->RowCount() > 0; }));
  CPro2WndLogWnd* port = dlg->PortList(kThisPcAddress, 0, 5);
  ASSERT_NE(port, nullptr);
  EXPECT_GE(port->RowCount(), dlg->StatusList()->RowCount() + dlg->AlarmList()->RowCount());
  EXPECT_EQ(dlg->StatusList()->Row(0).section(u'\t', 3, 3), "COM5");
  const QString firstAlarm = dlg->AlarmList()->Row(0);
  EXPECT_EQ(firstAlarm.section(u'\t', 4, 4), LoadK7String(62007));

  // The server goes and comes back: the window subscribes again by itself, and a new alarm
  // arrives.
  const int before = logons();
  stopServer();
  ASSERT_TRUE(PumpUntil([&] { return !dlg->Subscribed(); }));
  ASSERT_TRUE(startServer());
  ASSERT_TRUE(logtest::WaitFor([&] { return logons() > before && sim.LoggedOn(); }));
  ASSERT_TRUE(PumpUntil([&] { return dlg->Subscribed(); }));
  pushAlarm(0x01);
  EXPECT_TRUE(PumpUntil([&] {
    for (int i = 0; i < dlg->AlarmList()->RowCount(); ++i)
      if (dlg->AlarmList()->Row(i).section(u'\t', -1) != firstAlarm.section(u'\t', -1)) return true;
    return false;
  }));

  EXPECT_TRUE(ClosePro2WndLogDlg());
  ASSERT_TRUE(PumpUntil([] { return Pro2WndLogDlg() == nullptr && OffGuiCallsRunning() == 0; }));
  stopServer();
  DestroyGlobalClient();
  SetPro2LogServices(nullptr);
  SetLogWindowSink(nullptr);
  sim.Stop();
}
