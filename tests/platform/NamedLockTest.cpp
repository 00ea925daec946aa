// Instance locks are flock()ed files in the runtime folder: one holder at a time, released when
// the holder ends, and visible to outside tools such as util-linux flock.
#include "platform/CNamedLock.h"
#include "platform/K7Paths.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#include <vector>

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

namespace {

// Sets an environment variable (or removes it with a null value) for the scope's lifetime.
class CScopedEnv {
 public:
  CScopedEnv(const char* name, const QByteArray& value) : m_name(name), m_had(qEnvironmentVariableIsSet(name)) {
    m_old = qgetenv(name);
    if (value.isNull())
      qunsetenv(name);
    else
      qputenv(name, value);
  }
  ~CScopedEnv() {
    if (m_had)
      qputenv(m_name, m_old);
    else
      qunsetenv(m_name);
  }

 private:
  const char* m_name;
  bool m_had;
  QByteArray m_old;
};

}  // namespace

// Without K7TOOL_RUNTIME and XDG_RUNTIME_DIR the runtime folder is k7tool-<uid> in the
// temporary folder. Someone else may have made that name first: it is used only when it is a
// real folder of this user that no one else may enter; otherwise there is no runtime folder,
// and no lock is taken there.
TEST(Paths, FallbackRuntimeFolderMustBeThisUsersOwn) {
  k7test::ScopedK7Env env;
  CScopedEnv runtime("K7TOOL_RUNTIME", QByteArray());
  CScopedEnv xdg("XDG_RUNTIME_DIR", QByteArray());
  CScopedEnv tmp("TMPDIR", QFile::encodeName(env.Root()));
  const QString dir = env.Root() + QStringLiteral("/k7tool-%1").arg(::getuid());
  const QByteArray d = QFile::encodeName(dir);

  // Absent: made with mode 0700 and used.
  EXPECT_EQ(k7::RuntimeFolder(), dir);
  struct stat st {};
  ASSERT_EQ(::lstat(d.constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  k7::CNamedLock lock(QStringLiteral("Ostrel_K7Tool_Is_Running"));
  EXPECT_TRUE(lock.TryLock());
  lock.Unlock();
  ASSERT_TRUE(QFile::remove(lock.FilePath()));

  struct Case {
    const char* name;
    std::function<void()> prepare;
  };
  const QByteArray other = QFile::encodeName(env.Root() + QStringLiteral("/other"));
  const std::vector<Case> refused = [&] {
    std::vector<Case> c{
        {"open to the group and others", [&] { ::chmod(d.constData(), 0777); }},
        {"a symlink to a private folder", [&] {
           ::rmdir(d.constData());
           ::mkdir(other.constData(), 0700);
           ASSERT_EQ(::symlink(other.constData(), d.constData()), 0);
         }},
        {"a file", [&] {
           ::unlink(d.constData());
           QFile f(dir);
           ASSERT_TRUE(f.open(QIODevice::WriteOnly));
         }},
    };
    // Only root can give a folder to another account.
    if (::geteuid() == 0)
      c.push_back({"another user's folder", [&] {
                     ::unlink(d.constData());
                     ::mkdir(d.constData(), 0700);
                     ASSERT_EQ(::chown(d.constData(), 65534, 65534), 0);
                   }});
    return c;
  }();
  for (const Case& c : refused) {
    SCOPED_TRACE(c.name);
    c.prepare();
    EXPECT_EQ(k7::RuntimeFolder(), QString());
    k7::CNamedLock refusedLock(QStringLiteral("Ostrel_K7Tool_Is_Running"));
    EXPECT_FALSE(refusedLock.TryLock());
    EXPECT_FALSE(QFileInfo::exists(dir + QStringLiteral("/Ostrel_K7Tool_Is_Running.lock")));
  }
}

// A name planted as a link in the runtime folder: the server's lock refuses it instead of
// truncating the file it points at, and says why.
TEST(NamedLock, ALinkAtTheLocksNameIsRefusedAndItsTargetKept) {
  k7test::ScopedK7Env env;
  const QString target = QDir(env.Root()).filePath(QStringLiteral("precious"));
  {
    QFile f(target);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("keep me\n");
  }
  k7::CNamedLock lock(QStringLiteral("Ostrel_K7Tool_Server_Is_Running"), k7::LockScope::Computer);
  ASSERT_TRUE(QFile::link(target, lock.FilePath()));
  EXPECT_FALSE(lock.TryLock());
  EXPECT_NE(lock.LastError(), EWOULDBLOCK) << "a link is no lock held by another process";
  QFile f(target);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("keep me\n"));
  // A lock file the process makes gets its fixed mode whatever the umask.
  k7::CNamedLock other(QStringLiteral("Ostrel_K7Tool_Is_Running"));
  const mode_t old = ::umask(0);
  const bool locked = other.TryLock();
  ::umask(old);
  ASSERT_TRUE(locked);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(other.FilePath()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

// The server's files and a user's own files live apart: without the tests' K7TOOL_DATA the
// server's folder is DataDir of the installer's file, the user's is $XDG_DATA_HOME/k7tool
// (mode 0700), and only the server process takes the server's folder as its own.
TEST(Paths, TheServersFolderAndTheUsersFolderAreApart) {
  k7test::ScopedK7Env env;
  const QByteArray oldData = qgetenv("K7TOOL_DATA"), oldXdg = qgetenv("XDG_DATA_HOME");
  const bool hadXdg = qEnvironmentVariableIsSet("XDG_DATA_HOME");
  const QString server = QDir(env.Root()).filePath(QStringLiteral("server"));
  const QString conf = QDir(env.Root()).filePath(QStringLiteral("k7tool.conf"));
  {
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("DataDir=" + QFile::encodeName(server) + "\n");
  }
  ASSERT_TRUE(QFile::setPermissions(conf, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
  k7::SetInstallConfigPath(conf);
  qunsetenv("K7TOOL_DATA");
  qputenv("XDG_DATA_HOME", QFile::encodeName(QDir(env.Root()).filePath(QStringLiteral("xdg"))));
  const QString user = QDir(env.Root()).filePath(QStringLiteral("xdg/k7tool"));
  EXPECT_EQ(k7::UserDataFolder(), user);
  EXPECT_EQ(k7::ServerDataFolder(), server);
  EXPECT_EQ(k7::DataFolder(), user) << "a GUI's files (K7Tool.Log, pools) go to the user's folder";
  k7::UseServerDataFolder(true);
  EXPECT_EQ(k7::DataFolder(), server);
  k7::UseServerDataFolder(false);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(user).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  k7::SetInstallConfigPath(QString());
  qputenv("K7TOOL_DATA", oldData);
  if (hadXdg) qputenv("XDG_DATA_HOME", oldXdg); else qunsetenv("XDG_DATA_HOME");
}
