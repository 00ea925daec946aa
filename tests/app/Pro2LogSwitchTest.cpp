// The server program's log jobs: an idle server switches logging on for "/PRO2LOGON", keeps the
// state and its jobs (one without hosts) across a restart, and switches off for "/PRO2LOGOFF".
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>

#include <csignal>
#include <unistd.h>

namespace {

QString Program() { return k7test::BuiltProgram("src/app/K7Tool"); }

// An unreadable file gives an empty array, so the callers' contains() checks fail and print
// nothing after them.
QByteArray Ini(const k7test::ScopedK7Env& env) {
  QFile f(env.DataDir() + "/SYSTEM.ini");
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Void because ASSERT_TRUE returns from the function it stands in: a server that outlives the 20 s
// ends this helper only, and the calling test runs on.
void Stop(QProcess& server) {
  ::kill(pid_t(server.processId()), SIGTERM);
  ASSERT_TRUE(server.waitForFinished(20000));
  EXPECT_EQ(server.exitCode(), 0);
}

}  // namespace

TEST(K7ToolProgram, LoggingSwitchesOnAndSurvivesARestart) {
  k7test::ScopedK7Env env;
  const int port = k7test::FreeTcpPort();
  ASSERT_GT(port, 0);
  {
    QFile ini(env.DataDir() + "/SYSTEM.ini");
    ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
    ini.write("[Network]\nPort=" + QByteArray::number(port) +
              "\n[Setup]\nPro2LogJobs=P2L00\n[P2L00]\nPro2JobName=Line 1\nSeparateSeams=1\n");
  }
  QProcess server;
  ASSERT_TRUE(k7test::StartK7Server(server)) << server.readAllStandardError().constData();
  QByteArray out, err;
  EXPECT_EQ(k7test::RunTool(Program(), {"/PRO2LOGON"}, &out, &err, 30000), 0) << err.constData();
  // Both streams are joined, so the message may come on either one.
  EXPECT_TRUE((out + err).contains("Logging has been turned ON!")) << err.constData();
  Stop(server);
  // Read only after the server has exited, so settings it writes as late as its shutdown are
  // included.
  const QByteArray saved = Ini(env);
  EXPECT_TRUE(saved.contains("Pro2LogEnabled=1")) << saved.constData();
  EXPECT_TRUE(saved.contains("Pro2JobName=Line 1")) << saved.constData();

  // Same env and an untouched SYSTEM.ini: this server starts from what the first one left there.
  QProcess again;
  ASSERT_TRUE(k7test::StartK7Server(again)) << again.readAllStandardError().constData();
  EXPECT_EQ(k7test::RunTool(Program(), {"/PRO2LOGOFF"}, &out, &err, 30000), 0) << err.constData();
  EXPECT_TRUE((out + err).contains("Logging has been turned OFF!")) << err.constData();
  Stop(again);
  const QByteArray after = Ini(env);
  // The key must be present with 0; a file that merely lacks it fails.
  EXPECT_TRUE(after.contains("Pro2LogEnabled=0")) << after.constData();
  EXPECT_TRUE(after.contains("Pro2JobName=Line 1")) << after.constData();
  EXPECT_TRUE(after.contains("SeparateSeams=1")) << after.constData();
}
