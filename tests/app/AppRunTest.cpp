// The K7Tool program end to end: command jobs and their exit codes, the server mode with its
// instance lock (checked with util-linux flock), and the single GUI per user.
#include "core/K7ServerControl.h"
#include "platform/CNamedLock.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QScopeGuard>
#include <QThread>

#include <arpa/inet.h>
#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString Program() { return k7test::BuiltProgram("src/app/K7Tool"); }

QString ServerLockFile(const k7test::ScopedK7Env& env) {
  return env.RuntimeDir() + "/" + kServerLockName + ".lock";
}

// flock -n on the lock file: 0 when it was free, 1 when another process holds it.
int FlockProbe(const QString& file) {
  return k7test::RunTool("flock", {"-n", "-E", "1", file, "true"});
}

// Gives the server of this test a TCP/UDP port that is free now, in the server's settings.
void UseFreePort(const k7test::ScopedK7Env& env) {
  const int port = k7test::FreeTcpPort();
  ASSERT_GT(port, 0);
  QFile ini(env.DataDir() + "/SYSTEM.ini");
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write(QByteArray("[Network]\nPort=") + QByteArray::number(port) + "\n");
}

// Starts "K7Tool /SERVICE" and waits for its readiness line.
bool StartServer(QProcess& p) { return k7test::StartK7Server(p); }

bool WaitFor(const std::function<bool()>& cond, int ms = 20000) {
  QElapsedTimer t;
  t.start();
  while (!cond()) {
    if (t.elapsed() > ms) return false;
    QThread::msleep(20);
  }
  return true;
}

}  // namespace

// Wrong use of /BACKUP prints the usage text (string 63059) on stderr, there being no
// display, and fails; an address without a file name passes the parser and is refused by the
// backup command with the same text.
TEST(K7ToolProgram, BackupUsageAndUnavailableJobs) {
  k7test::ScopedK7Env env;
  const QByteArray usage = "Usage: K7Tool /BACKUP IPv4Addr[:Port[.ComPort]] <FileName>";
  const struct {
    QStringList args;
    QByteArray message;
  } rows[] = {
      {{"/BACKUP"}, usage},
      {{"unknown", "/backup"}, usage},
      {{"/BACKUP", "10.1.2.3"}, usage},
      {{"/PRO2LOGON"}, "Could not turn ON logging!"},
      {{"/pro2logoff"}, "Could not turn OFF logging!"},
  };
  for (const auto& row : rows) {
    QByteArray out, err;
    const int rc = k7test::RunTool(Program(), row.args, &out, &err, 30000);
    EXPECT_NE(rc, 0) << row.args.join(' ').toStdString();
    EXPECT_TRUE(err.contains(row.message)) << err.constData();
  }
}

// /SERVICE runs until SIGTERM holding the server lock; a second /SERVICE ends at once.
TEST(K7ToolProgram, ServiceHoldsLockUntilSigterm) {
  K7_REQUIRE_TOOL("flock");
  k7test::ScopedK7Env env;
  UseFreePort(env);
  QProcess server;
  ASSERT_TRUE(StartServer(server)) << server.readAllStandardError().constData();
  EXPECT_EQ(FlockProbe(ServerLockFile(env)), 1);

  QByteArray out;
  EXPECT_EQ(k7test::RunTool(Program(), {"/service"}, &out, nullptr, 10000), 0);
  EXPECT_FALSE(out.contains("ready"));
  EXPECT_EQ(server.state(), QProcess::Running);

  ::kill(pid_t(server.processId()), SIGTERM);
  ASSERT_TRUE(server.waitForFinished(20000));
  EXPECT_EQ(server.exitStatus(), QProcess::NormalExit);
  EXPECT_EQ(server.exitCode(), 0);
  EXPECT_EQ(FlockProbe(ServerLockFile(env)), 0);
}

// /STOP ends a running server; /START starts one that /STOP can end again.
TEST(K7ToolProgram, StopAndStartControlTheServer) {
  K7_REQUIRE_TOOL("flock");
  k7test::ScopedK7Env env;
  UseFreePort(env);
  QProcess server;
  ASSERT_TRUE(StartServer(server)) << server.readAllStandardError().constData();
  EXPECT_EQ(k7test::RunTool(Program(), {"/STOP"}, nullptr, nullptr, 30000), 0);
  ASSERT_TRUE(server.waitForFinished(20000));
  EXPECT_EQ(server.exitCode(), 0);

  EXPECT_EQ(k7test::RunTool(Program(), {"/start"}, nullptr, nullptr, 30000), 0);
  EXPECT_EQ(FlockProbe(ServerLockFile(env)), 1);
  const long pid = k7::CNamedLock::HolderPid(kServerLockName);
  ASSERT_GT(pid, 0);
  EXPECT_EQ(k7test::RunTool(Program(), {"/stop"}, nullptr, nullptr, 30000), 0);
  EXPECT_EQ(FlockProbe(ServerLockFile(env)), 0);
  EXPECT_TRUE(WaitFor([&] { return ::kill(pid_t(pid), 0) != 0; }));
}

// A GUI starts its main window and saves its display settings when ended; a second GUI of
// the same user ends silently.
TEST(K7ToolProgram, SingleGuiPerUser) {
  k7test::ScopedK7Env env;
  k7::CNamedLock serverLock(kServerLockName);  // a server "runs": the GUI starts none
  ASSERT_TRUE(serverLock.TryLock());

  QProcess gui;
  gui.start(Program(), {});
  ASSERT_TRUE(gui.waitForStarted(10000));
  ASSERT_TRUE(WaitFor([] { return k7::CNamedLock::IsHeld(kGuiLockName); }))
      << gui.readAllStandardError().constData();

  QByteArray out, err;
  EXPECT_EQ(k7test::RunTool(Program(), {"ignored-argument"}, &out, &err, 30000), 0);
  EXPECT_TRUE(out.isEmpty());
  EXPECT_FALSE(err.contains("K7Tool:")) << err.constData();
  EXPECT_EQ(gui.state(), QProcess::Running);

  ::kill(pid_t(gui.processId()), SIGTERM);
  ASSERT_TRUE(gui.waitForFinished(20000));
  EXPECT_EQ(gui.exitCode(), 0);
  EXPECT_FALSE(k7::CNamedLock::IsHeld(kGuiLockName));
  // The display settings went to the account's "<user>.INI".
  const QStringList inis = QDir(env.DataDir()).entryList({"*.INI"}, QDir::Files);
  ASSERT_EQ(inis.size(), 1);
  QFile ini(env.DataDir() + "/" + inis[0]);
  ASSERT_TRUE(ini.open(QIODevice::ReadOnly));
  const QByteArray text = ini.readAll();
  // The device tree saves more of [Setup] beside the display settings.
  const QByteArray setup = text.mid(text.indexOf("[Setup]\n")).split('[').value(1);
  EXPECT_TRUE(setup.contains("\nK7SeperateMeasures=1\n")) << text.constData();
  EXPECT_TRUE(text.contains("K7UseGroups=1")) << text.constData();
}

// DISPLAY names an X server that is not there (nothing listens on its port): the command jobs
// run all the same and report on stderr (/STOP ends the running server), and the GUI says
// that it needs a display instead of aborting.
TEST(K7ToolProgram, DeadDisplayLeavesCommandJobsWorking) {
  k7test::ScopedK7Env env;
  UseFreePort(env);
  QProcess server;
  ASSERT_TRUE(StartServer(server)) << server.readAllStandardError().constData();
  const int deadPort = k7test::FreeTcpPort();
  ASSERT_GT(deadPort, 6000);
  const QByteArray platform = qgetenv("QT_QPA_PLATFORM"), display = qgetenv("DISPLAY");
  qunsetenv("QT_QPA_PLATFORM");
  qputenv("DISPLAY", "127.0.0.1:" + QByteArray::number(deadPort - 6000));
  const auto restore = qScopeGuard([&] {
    qputenv("QT_QPA_PLATFORM", platform);
    if (display.isEmpty()) qunsetenv("DISPLAY");
    else qputenv("DISPLAY", display);
  });
  const struct {
    QStringList args;
    int rc;
    QByteArray message;  // on stderr
  } rows[] = {
      {{"/BACKUP"}, 1, "K7Tool: Usage: K7Tool /BACKUP"},
      {{"/STOP"}, 0, ""},
      {{}, 1, "K7Tool: K7Tool needs a graphical display"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.args.join(' ').toStdString());
    QByteArray err;
    EXPECT_EQ(k7test::RunTool(Program(), row.args, nullptr, &err, 30000), row.rc) << err.constData();
    EXPECT_TRUE(err.contains(row.message)) << err.constData();
  }
  ASSERT_TRUE(server.waitForFinished(20000)) << "/STOP ended the server";
  EXPECT_EQ(server.exitCode(), 0);
}
