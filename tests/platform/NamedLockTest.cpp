// Instance locks are flock()ed files in the runtime folder: one holder at a time, released when
// the holder ends, and visible to outside tools such as util-linux flock.
#include "platform/CNamedLock.h"
#include "platform/K7Paths.h"
#include "support/TestSupport.h"

#include <QDir>

TEST(NamedLock, OneHolderAtATimeAndReleasedOnUnlock) {
  k7test::ScopedK7Env env;
  k7::CNamedLock a(QStringLiteral("Ostrel_K7Tool_Is_Running"));
  k7::CNamedLock b(QStringLiteral("Ostrel_K7Tool_Is_Running"));
  ASSERT_TRUE(a.TryLock());
  EXPECT_TRUE(a.FilePath().startsWith(env.RuntimeDir()));
  EXPECT_FALSE(b.TryLock());  // flock locks are per open file description
  EXPECT_TRUE(k7::CNamedLock::IsHeld(QStringLiteral("Ostrel_K7Tool_Is_Running")));
  EXPECT_EQ(k7::CNamedLock::HolderPid(QStringLiteral("Ostrel_K7Tool_Is_Running")), ::getpid());
  a.Unlock();
  EXPECT_FALSE(k7::CNamedLock::IsHeld(QStringLiteral("Ostrel_K7Tool_Is_Running")));
  EXPECT_TRUE(b.TryLock());
}

TEST(NamedLock, OutsideFlockSeesTheLockAndIsSeen) {
  K7_REQUIRE_TOOL("flock");
  k7test::ScopedK7Env env;
  k7::CNamedLock lock(QStringLiteral("Ostrel_K7Tool_Server_Is_Running"));
  ASSERT_TRUE(lock.TryLock());
  EXPECT_NE(k7test::RunTool(QStringLiteral("flock"), {QStringLiteral("-n"), lock.FilePath(),
                                                      QStringLiteral("true")}), 0);
  lock.Unlock();
  EXPECT_EQ(k7test::RunTool(QStringLiteral("flock"), {QStringLiteral("-n"), lock.FilePath(),
                                                      QStringLiteral("true")}), 0);
}

TEST(Paths, EnvironmentOverridesAndNames) {
  k7test::ScopedK7Env env;
  EXPECT_EQ(k7::DataFolder(), env.DataDir());
  EXPECT_EQ(k7::RuntimeFolder(), env.RuntimeDir());
  EXPECT_TRUE(QDir(k7::ProgramFolder()).exists());
  EXPECT_FALSE(k7::CurrentUserName().isEmpty());
  EXPECT_FALSE(k7::ComputerName().isEmpty());
}

TEST(Paths, ServerThingsShareTheOverriddenRuntimeFolder) {
  // With K7TOOL_RUNTIME set (tests, hand-run servers) the GUI's and the server's locks live in
  // the same folder, so a test sees both.
  k7test::ScopedK7Env env;
  EXPECT_EQ(k7::ServerRuntimeFolder(), env.RuntimeDir());
  k7::CNamedLock server(QStringLiteral("Ostrel_K7Tool_Server_Is_Running"), k7::LockScope::Computer);
  ASSERT_TRUE(server.TryLock());
  EXPECT_TRUE(server.FilePath().startsWith(env.RuntimeDir()));
  EXPECT_TRUE(k7::CNamedLock::IsHeld(QStringLiteral("Ostrel_K7Tool_Server_Is_Running"),
                                     k7::LockScope::Computer));
}
