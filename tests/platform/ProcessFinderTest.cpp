// Ending instances of a program by its executable path, with real child processes: copies of
// bash under a name of the test's own, so that no other process on the machine matches.
#include "platform/ProcessFinder.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <memory>
#include <unistd.h>

namespace {

class ProcessFinderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const QString bash = k7test::FindTool("bash");
    if (bash.isEmpty()) GTEST_SKIP() << "bash not installed";
    ASSERT_TRUE(m_dir.isValid());
    m_exe = m_dir.path() + "/k7-endme";
    ASSERT_TRUE(QFile::copy(bash, m_exe));
    ASSERT_TRUE(QFile::setPermissions(m_exe, QFile::ReadOwner | QFile::ExeOwner));
  }

  // A copy of bash that waits on its stdin (a pipe that stays open); with ignoreTerm it
  // ignores SIGTERM as a hung program would.
  QProcess* Start(bool ignoreTerm, const QString& exe = {}) {
    auto p = std::make_unique<QProcess>();
    const QString script = ignoreTerm ? "trap '' TERM; read -r _" : "read -r _";
    p->start(exe.isEmpty() ? m_exe : exe, {"-c", script});
    if (!p->waitForStarted(10000)) return nullptr;
    m_children.push_back(std::move(p));
    return m_children.back().get();
  }

  static bool Ended(QProcess* p) {
    return p->state() == QProcess::NotRunning || p->waitForFinished(10000);
  }

  QTemporaryDir m_dir;
  QString m_exe;
  std::vector<std::unique_ptr<QProcess>> m_children;
};

// Nothing runs the program: nothing is ended, the caller survives, the answer is "none left".
TEST_F(ProcessFinderTest, NoInstanceEndsNothing) {
  EXPECT_TRUE(k7::ProcessFinder::FindProcesses(m_exe, ::getuid()).empty());
  EXPECT_TRUE(k7::CloseProcessByPath(m_exe, true));
  // The caller is never among the instances found (other test programs of this build may
  // run in parallel, so this one must not be asked to end "this program").
  const QString self = k7::ProcessFinder::ExecutablePath(::getpid());
  ASSERT_FALSE(self.isEmpty());
  for (pid_t pid : k7::ProcessFinder::FindProcesses(self, ::getuid())) EXPECT_NE(pid, ::getpid());
}

// Three instances, the last of which ignores SIGTERM: without terminateAll only the first
// (lowest pid) is ended; with terminateAll the next one gets SIGTERM and its grace and the
// rest are killed at once (the hung one does not cost another 5 s). The process under the same file name
// in another folder is another program and stays.
TEST_F(ProcessFinderTest, ClosesFirstInstanceThenAll) {
  QTemporaryDir other;
  const QString sameName = other.path() + "/k7-endme";
  ASSERT_TRUE(QFile::copy(m_exe, sameName));
  QProcess* stranger = Start(false, sameName);
  QProcess* a = Start(false);
  QProcess* b = Start(false);
  QProcess* c = Start(true);
  ASSERT_TRUE(stranger && a && b && c);

  const auto found = k7::ProcessFinder::FindProcesses(m_exe, ::getuid());
  ASSERT_EQ(found.size(), 3u);
  QProcess* first = a;
  for (QProcess* p : {a, b, c})
    if (p->processId() == found.front()) first = p;

  EXPECT_TRUE(k7::CloseProcessByPath(m_exe, false));
  EXPECT_TRUE(Ended(first));
  EXPECT_EQ(k7::ProcessFinder::FindProcesses(m_exe, ::getuid()).size(), 2u);

  EXPECT_TRUE(k7::CloseProcessByPath(m_exe, true));
  for (QProcess* p : {a, b, c}) EXPECT_TRUE(Ended(p));
  EXPECT_TRUE(k7::ProcessFinder::FindProcesses(m_exe, ::getuid()).empty());
  EXPECT_EQ(stranger->state(), QProcess::Running);
}

// EndProcess: SIGTERM first (a well-behaved process exits by it), SIGKILL after the grace for
// one that ignores it; a pid that runs another program, or belongs to another uid, is refused.
TEST_F(ProcessFinderTest, EndProcessTermThenKillAndRefusesStrangers) {
  QProcess* polite = Start(false);
  QProcess* hung = Start(true);
  ASSERT_TRUE(polite && hung);
  const pid_t hungPid = pid_t(hung->processId());

  EXPECT_TRUE(k7::EndProcess(pid_t(polite->processId()), m_exe, ::getuid(), 5000));
  ASSERT_TRUE(Ended(polite));
  EXPECT_EQ(polite->exitStatus(), QProcess::CrashExit);
  EXPECT_EQ(polite->error(), QProcess::Crashed);

  EXPECT_FALSE(k7::EndProcess(pid_t(hung->processId()), "/bin/true", ::getuid(), 100));
  EXPECT_FALSE(k7::EndProcess(pid_t(hung->processId()), m_exe, ::getuid() + 1, 100));
  EXPECT_EQ(hung->state(), QProcess::Running);

  EXPECT_TRUE(k7::EndProcess(pid_t(hung->processId()), m_exe, ::getuid(), 300));
  ASSERT_TRUE(Ended(hung));
  EXPECT_EQ(hung->exitStatus(), QProcess::CrashExit);

  // Ending what is already gone is success; the caller's own pid is never ended.
  EXPECT_TRUE(k7::EndProcess(hungPid, m_exe, ::getuid(), 0));
  EXPECT_FALSE(k7::EndProcess(::getpid(), {}, ::getuid(), 0));
}

}  // namespace
