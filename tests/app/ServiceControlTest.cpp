// Server control without systemd (none runs on the test machines): /STOP and /RESTART act on
// the server of the caller's runtime folder only, never on another K7Tool process of the same
// user that shares the executable. The unit file is checked by systemd-analyze.
#include "core/K7ServerControl.h"
#include "platform/CNamedLock.h"
#include "platform/ProcessFinder.h"
#include "support/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <csignal>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

QString Program() { return k7test::BuiltProgram("src/app/K7Tool"); }

// "K7Tool /SERVICE" with its own runtime and data folders, waited for by its readiness line.
bool StartServerIn(QProcess& p, const QString& root) {
  QDir(root).mkpath("run");
  QDir(root).mkpath("data");
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("K7TOOL_RUNTIME", root + "/run");
  env.insert("K7TOOL_DATA", root + "/data");
  p.setProcessEnvironment(env);
  return k7test::StartK7Server(p);
}

}  // namespace

// /BACKUP through a running server on loopback (its own TCP port) whose COM3 has no
// controller on it: the backup fails with "No K7 found" and leaves no file, not even its
// temporary one.
TEST(K7ToolServiceControl, BackupThroughServerWithoutController) {
  k7test::ScopedK7Env env;
  const int port = k7test::FreeTcpPort();
  ASSERT_GT(port, 0);
  QFile ini(env.DataDir() + "/SYSTEM.ini");
  ASSERT_TRUE(ini.open(QIODevice::WriteOnly));
  ini.write(QStringLiteral("[Network]\nPort=%1\n[ComPorts]\nCOM3=%2/missing\n")
                .arg(port)
                .arg(env.Root())
                .toUtf8());
  ini.close();
  QProcess server;
  ASSERT_TRUE(StartServerIn(server, env.Root())) << server.readAllStandardError().constData();

  const QString out = env.Root() + "/backup.K7B";
  QByteArray err;
  const int rc = k7test::RunTool(Program(), {"/BACKUP", QStringLiteral("127.0.0.1:%1.3").arg(port), out},
                                 nullptr, &err, 60000);
  EXPECT_NE(rc, 0);
  EXPECT_TRUE(err.contains("No K7 found at given address")) << err.constData();
  EXPECT_FALSE(QFile::exists(out));
  EXPECT_FALSE(QFile::exists(out + ".tmp"));
  ::kill(pid_t(server.processId()), SIGTERM);
  EXPECT_TRUE(server.waitForFinished(20000));
}

// Two servers of one user in different runtime folders (as two installations or a test run
// beside a real one): /RESTART and /STOP in the first folder end only the first server; the
// other process of the same executable keeps running.
TEST(K7ToolServiceControl, StopEndsOnlyTheServerOfItsLock) {
  k7test::ScopedK7Env env;
  QTemporaryDir otherRoot;
  QProcess mine, other;
  ASSERT_TRUE(StartServerIn(mine, env.Root())) << mine.readAllStandardError().constData();
  ASSERT_TRUE(StartServerIn(other, otherRoot.path())) << other.readAllStandardError().constData();
  const long minePid = k7::CNamedLock::HolderPid(kServerLockName);
  ASSERT_EQ(minePid, long(mine.processId()));

  // /RESTART: the old server ends, a new detached one holds the lock.
  EXPECT_EQ(k7test::RunTool(Program(), {"/RESTART"}, nullptr, nullptr, 60000), 0);
  ASSERT_TRUE(mine.waitForFinished(20000));
  EXPECT_EQ(mine.exitCode(), 0);
  const long restarted = k7::CNamedLock::HolderPid(kServerLockName);
  EXPECT_GT(restarted, 0);
  EXPECT_NE(restarted, minePid);

  EXPECT_EQ(k7test::RunTool(Program(), {"/STOP"}, nullptr, nullptr, 60000), 0);
  EXPECT_FALSE(IsServerRunning());
  // Ended (a zombie at most, until its adoptive parent reaps it).
  EXPECT_TRUE(k7::ProcessFinder::ExecutablePath(pid_t(restarted)).isEmpty());
  // A second /STOP with nothing running succeeds at once.
  EXPECT_EQ(k7test::RunTool(Program(), {"/STOP"}, nullptr, nullptr, 60000), 0);

  EXPECT_EQ(other.state(), QProcess::Running);
  ::kill(pid_t(other.processId()), SIGTERM);
  EXPECT_TRUE(other.waitForFinished(20000));
}

// The unit file passes systemd's own check (with the program path replaced by an
// executable that exists here).
TEST(K7ToolServiceControl, UnitFileVerifies) {
  K7_REQUIRE_TOOL("systemd-analyze");
  QFile unit(QStringLiteral(K7_SOURCE_DIR "/packaging/k7tool-server.service"));
  ASSERT_TRUE(unit.open(QIODevice::ReadOnly));
  QByteArray text = unit.readAll();
  EXPECT_TRUE(text.contains("\nDescription=K7Tool Server\n"));
  EXPECT_TRUE(text.contains(" /SERVICE\n"));
  text.replace("/opt/k7tool/bin/K7Tool", QFile::encodeName(Program()));
  QTemporaryDir dir;
  QFile copy(dir.path() + "/k7tool-server.service");
  ASSERT_TRUE(copy.open(QIODevice::WriteOnly));
  copy.write(text);
  copy.close();
  QByteArray out, err;
  const int rc = k7test::RunTool(k7test::FindTool("systemd-analyze"), {"verify", copy.fileName()},
                                 &out, &err, 60000);
  EXPECT_EQ(rc, 0) << out.constData() << err.constData();
}
