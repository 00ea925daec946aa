// The tray monitor's display and menu rules: icon and tip by the server's state (the remote
// icon keys on the remote-hold byte, and its tip names the holder), what a missing answer does,
// which items the state disables, the default item, and the question before a stop.
#include "core/K7AppServices.h"
#include "core/K7MessageBox.h"
#include "core/K7Strings.h"
#include "logging/CPro2WndLogDlg.h"
#include "logging/CSystemTray.h"
#include "support/ServerInProcess.h"
#include "support/TestSupport.h"

#include "core/CK7ToolApp.h"
#include "core/K7Commands.h"
#include "core/K7OffGuiCall.h"
#include "logging/CPro2LogJob.h"
#include "server/K7LogJobCommands.h"
#include "server/K7ToolClient.h"

#include <QCoreApplication>

#include <chrono>
#include <thread>

#include <QAction>
#include <QMenu>

#include <gtest/gtest.h>

namespace {

QAction* Item(CSystemTray& tray, int id) {
  return tray.Menu()->findChild<QAction*>(QStringLiteral("cmd_%1").arg(id));
}

CSystemTray::PollResult Answer(CSystemTray::ServerState state) {
  CSystemTray::PollResult r;
  r.answered = r.pipeOpen = true;
  r.state = state;
  return r;
}

// Runs the GUI thread's queued work until the condition holds (or 30 s pass).
template <class F>
bool Pump(F cond) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

int g_questions = 0;
QString g_lastQuestion;
int AnswerNo(const QString& text, unsigned) {
  ++g_questions;
  g_lastQuestion = text;
  return kIdNo;
}

}  // namespace

TEST(SystemTray, ChoosesIconAndTipByTheServerState) {
  struct Row {
    const char* name;
    CSystemTray::ServerState state;
    const char* holder;
    int icon;
    QString tip;
  };
  const Row rows[] = {
      {"idle", {0, 0, 0, 0, 0}, "", CSystemTray::kIconInitial, "K7Tool Server - no connection"},
      {"logging", {1, 0, 0, 0, 0}, "", CSystemTray::kIconLogging, "K7Tool Server - no connection"},
      // Busy job list: no connection of anybody, so no remote icon.
      {"busy", {0, 1, 0, 0, 0}, "", CSystemTray::kIconInitial, "K7Tool Server - no connection"},
      {"held here", {1, 0, 0, 1, 0}, "", CSystemTray::kIconLocal, "K7Tool server locally connected"},
      {"held remotely", {0, 0, 0, 0, 1}, "PC7\\anna", CSystemTray::kIconRemote, "K7Tool server connected to PC7\\anna"},
      {"holder unknown", {0, 1, 0, 0, 1}, "", CSystemTray::kIconRemote, "K7Tool server connected to a remote K7Tool"},
      {"both", {0, 0, 0, 1, 1}, "", CSystemTray::kIconLocalRemote,
       "K7Tool server connected to local K7Tool and remote K7 server"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(CSystemTray::IconFor(r.state), r.icon);
    EXPECT_EQ(CSystemTray::TipFor(r.state, QString::fromUtf8(r.holder)), r.tip);
    EXPECT_FALSE(CSystemTray::TipFor(r.state, QString()).contains(QLatin1String("%s")));
  }
}

// A missing answer keeps the display while the pipe is open; without a pipe the server is
// gone: the no-server icon, and the log options dialog closes.
TEST(SystemTray, FallsBackToNoServerOnlyWithoutAPipe) {
  int closed = 0;
  K7AppServices().closeLogOptionsDialog = [&] { ++closed; };
  CSystemTray tray;
  tray.ApplyPoll(Answer({1, 0, 0, 1, 0}));
  EXPECT_EQ(tray.IconIdShown(), CSystemTray::kIconLocal);
  CSystemTray::PollResult silent;
  silent.pipeOpen = true;
  tray.ApplyPoll(silent);
  EXPECT_EQ(tray.IconIdShown(), CSystemTray::kIconLocal);
  EXPECT_EQ(closed, 0);
  tray.ApplyPoll(CSystemTray::PollResult{});
  EXPECT_EQ(tray.IconIdShown(), CSystemTray::kIconNoServer);
  EXPECT_EQ(tray.Tip(), LoadK7String(61288));
  EXPECT_EQ(closed, 1);
  K7AppServices().closeLogOptionsDialog = nullptr;
}

// Items the state disables, and the default item.
TEST(SystemTray, PreparesTheMenuFromTheState) {
  k7test::ScopedK7Env env;  // no GUI of this user runs
  RegisterServerLogWindowServices();  // "Log window"
  CSystemTray tray;
  // Logging on, the GUI not running: "Log window" is the default.
  tray.ApplyPoll(Answer({1, 0, 0, 0, 0}));
  tray.PrepareMenu();
  EXPECT_EQ(tray.DefaultCommand(), 34898);
  EXPECT_EQ(tray.Menu()->defaultAction(), Item(tray, 34898));
  EXPECT_TRUE(Item(tray, 34896)->isChecked());
  EXPECT_TRUE(Item(tray, 34872)->isEnabled());

  // A client changes the configuration: the logging commands wait; "Log options" shows it.
  tray.ApplyPoll(Answer({1, 0, 1, 0, 0}));
  tray.PrepareMenu();
  for (int id : {34896, 33101, 33102, 34895}) EXPECT_FALSE(Item(tray, id)->isEnabled()) << id;
  EXPECT_TRUE(Item(tray, 34895)->isChecked());

  // No server: nothing that needs it, but the menu still starts, restarts and exits.
  tray.ApplyPoll(CSystemTray::PollResult{});
  tray.PrepareMenu();
  for (int id : {34896, 33101, 33102, 34895, 34009, 34872}) EXPECT_FALSE(Item(tray, id)->isEnabled()) << id;
  for (int id : {34869, 34898, 57665}) EXPECT_TRUE(Item(tray, id)->isEnabled()) << id;
}

// Stopping a server that is held or logs asks first; anything but Yes leaves it running.
TEST(SystemTray, AsksBeforeStoppingAServerInUse) {
  SetMessageBoxHandler(AnswerNo);
  CSystemTray tray;
  tray.ApplyPoll(Answer({0, 0, 0, 0, 1}));
  g_questions = 0;
  tray.RunCommand(kCmdStopServer);
  tray.RunCommand(kCmdRestartServer);
  EXPECT_EQ(g_questions, 2);
  EXPECT_EQ(g_lastQuestion, LoadK7String(61290));
  SetMessageBoxHandler(nullptr);
}

// The job menu and the job toggles against a real server with two jobs: the menu gets its
// items when the server has answered, and a toggle chosen from it switches the job there.
TEST(SystemTray, FillsTheJobMenuAndTogglesJobsThroughTheServer) {
  k7test::ScopedK7Env env;
  CK7ToolApp& a = *K7App();
  a.WriteProfileString("Setup", "Pro2LogJobs", "P2L00,P2L01");
  a.WriteProfileString("P2L00", "Pro2JobName", "Line 1");
  a.WriteProfileString("P2L01", "Pro2JobName", "Line 2");
  auto rig = std::make_unique<k7test::ServerInProcess>(0x0100007F);
  ASSERT_TRUE(rig->net->IsListening());
  CPro2LogJobList jobs;
  rig->net->SetLogJobList(&jobs);
  jobs.Load();
  CreateGlobalClient();
  RegisterLogJobCommands();

  QMenu menu;
  for (int id : {kCmdNoLogJobs, kCmdAllLogJobs}) menu.addAction(QString::number(id))->setObjectName(QStringLiteral("cmd_%1").arg(id));
  FillLogJobsMenu(&menu);
  auto jobItem = [&](int i) { return menu.findChild<QAction*>(QStringLiteral("cmd_%1").arg(kCmdFirstLogJob + i)); };
  ASSERT_TRUE(Pump([&] { return jobItem(0) && jobItem(1); }));
  EXPECT_EQ(jobItem(0)->text(), "Line 1");
  EXPECT_EQ(jobItem(1)->text(), "Line 2");
  const bool before = jobItem(0)->isChecked();
  EXPECT_EQ(jobs.JobIncluded(0), before);

  jobItem(0)->trigger();
  ASSERT_TRUE(Pump([&] { return jobs.JobIncluded(0) != before; }));
  EXPECT_EQ(jobs.JobIncluded(1), jobItem(1)->isChecked());
  K7Commands().Execute(kCmdAllLogJobs);
  ASSERT_TRUE(Pump([&] { return jobs.JobIncluded(0) && jobs.JobIncluded(1); }));
  ASSERT_TRUE(Pump([] { return OffGuiCallsRunning() == 0; }));

  jobs.Shutdown();
  rig->net->SetLogJobList(nullptr);
  DestroyGlobalClient();
}
