// "K7Tool /TRAY" on a real X display: with a tray program from Debian (trayer) the icon goes
// into the tray and follows the server (the no-server icon while it is stopped, the idle icon
// again once it runs); without any tray the monitor says so and keeps running.
#include "core/K7ServerControl.h"
#include "platform/CNamedLock.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <chrono>
#include <csignal>
#include <thread>

namespace {

QString Program() { return k7test::BuiltProgram("src/app/K7Tool"); }

// Reads the process's output until a line contains `text`; false when the time is up or the
// process ended first.
bool WaitForLine(QProcess& p, QByteArray* seen, const QByteArray& text, int ms = 30000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    *seen += p.readAllStandardOutput();
    const qsizetype at = seen->indexOf(text);
    if (at >= 0) {
      *seen = seen->mid(at + text.size());
      return true;
    }
    if (std::chrono::steady_clock::now() > end || p.state() == QProcess::NotRunning) return false;
    p.waitForReadyRead(200);
  }
}

// The tray monitor under xvfb-run, with `before` run in the background on the same display.
void StartTray(QProcess& tray, const QString& before) {
  QProcessEnvironment pe = QProcessEnvironment::systemEnvironment();
  pe.insert("K7TOOL_REPORT_TRAY", "1");
  pe.remove("QT_QPA_PLATFORM");
  pe.remove("DBUS_SESSION_BUS_ADDRESS");  // no StatusNotifier host: the X tray protocol is used
  tray.setProcessEnvironment(pe);
  tray.start("xvfb-run", {"-a", "-s", "-screen 0 800x600x24", "bash", "-c",
                          before + " \"$0\" /TRAY; rc=$?; [ -z \"${bg:-}\" ] || kill $bg; exit $rc", Program()});
}

// Ends the tray monitor through the pid in its instance lock.
void StopTray(QProcess& tray) {
  long pid = 0;
  for (int i = 0; i < 100 && pid == 0; ++i) {
    pid = k7::CNamedLock::HolderPid(QString::fromLatin1(kTrayLockName));
    if (pid == 0) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_GT(pid, 0);
  ::kill(pid_t(pid), SIGTERM);
  ASSERT_TRUE(tray.waitForFinished(20000));
  EXPECT_EQ(tray.exitCode(), 0) << tray.readAllStandardError().constData();
}

void StopServer(QProcess& server) {
  ::kill(pid_t(server.processId()), SIGTERM);
  ASSERT_TRUE(server.waitForFinished(20000));
}

}  // namespace

TEST(TrayRun, IconFollowsTheServer) {
  K7_REQUIRE_TOOL("xvfb-run");
  K7_REQUIRE_TOOL("trayer");
  k7test::ScopedK7Env env;
  const int port = k7test::FreeTcpPort();
  ASSERT_GT(port, 0);
  {
    QFile ini(env.DataDir() + "/SYSTEM.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Network]\nPort=" + QByteArray::number(port) + "\n");
  }
  QProcess server;
  ASSERT_TRUE(k7test::StartK7Server(server)) << server.readAllStandardError().constData();

  QProcess tray;
  StartTray(tray, "trayer --expand false --width 10 --SetDockType true & bg=$!;");
  QByteArray seen;
  ASSERT_TRUE(WaitForLine(tray, &seen, "K7Tool tray icon shown")) << tray.readAllStandardError().constData();
  // A running server that nobody holds and that does not log: the idle icon.
  ASSERT_TRUE(WaitForLine(tray, &seen, "K7Tool tray icon\t1105\tK7Tool Server - no connection"));

  StopServer(server);
  ASSERT_TRUE(WaitForLine(tray, &seen, "K7Tool tray icon\t1112\t"));

  QProcess again;
  ASSERT_TRUE(k7test::StartK7Server(again)) << again.readAllStandardError().constData();
  ASSERT_TRUE(WaitForLine(tray, &seen, "K7Tool tray icon\t1105\t"));
  StopTray(tray);
  StopServer(again);
}

TEST(TrayRun, SaysSoWhereThereIsNoTray) {
  K7_REQUIRE_TOOL("xvfb-run");
  k7test::ScopedK7Env env;
  QProcess tray;
  StartTray(tray, QString());
  QByteArray err;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!err.contains("no system tray") && std::chrono::steady_clock::now() < end && tray.state() != QProcess::NotRunning) {
    tray.waitForReadyRead(200);
    err += tray.readAllStandardError();
  }
  EXPECT_TRUE(err.contains("there is no system tray on this desktop")) << err.constData();
  EXPECT_EQ(tray.state(), QProcess::Running);  // it keeps trying
  StopTray(tray);
}
