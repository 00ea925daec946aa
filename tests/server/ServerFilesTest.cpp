// Attacks of a member of the server's group on the files, folders, socket and logon of a server
// that runs as root, each as a member would make it: two real local accounts (made with
// useradd, removed afterwards) in one group, a Python process running as one of them over the
// local socket, links planted by that account. The server must neither write nor read through
// a planted link, nor let a member store the first rights table, take a PAM service from its
// own settings file, let a member replace its socket, or give its password to a stranger.
#include "NetServerProcess.h"
#include "support/TestSupport.h"

#include "core/CIniFile.h"
#include "core/CProgramSecurity.h"
#include "server/K7ToolClient.h"
#include "server/ServerSecurity.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ServerFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
    for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel", "chpasswd", "python3"})
      if (k7test::FindTool(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " not installed";
    const QString tag = QString::number(::getpid());
    m_group = QStringLiteral("k7fg") + tag;
    m_a = QStringLiteral("k7fa") + tag;
    m_b = QStringLiteral("k7fb") + tag;
    ASSERT_EQ(Run("groupadd", {m_group}), 0);
    m_madeGroup = true;
    for (const QString& u : {m_a, m_b}) {
      ASSERT_EQ(Run("useradd", {QStringLiteral("-M"), QStringLiteral("-N"), QStringLiteral("-g"), m_group,
                                QStringLiteral("-s"), QStringLiteral("/usr/sbin/nologin"), u}),
                0);
      m_users << u;
    }
    QByteArray err;
    ASSERT_EQ(k7test::RunTool(QStringLiteral("chpasswd"), {}, nullptr, &err, 60000,
                              (m_a + QStringLiteral(":") + kPassword + QStringLiteral("\n")).toUtf8()),
              0)
        << err.constData();
    const group* g = ::getgrnam(m_group.toLocal8Bit().constData());
    ASSERT_NE(g, nullptr);
    m_gid = g->gr_gid;
    const passwd* b = ::getpwnam(m_b.toLocal8Bit().constData());
    ASSERT_NE(b, nullptr);
    m_uidB = b->pw_uid;
  }

  void TearDown() override {
    for (const QString& u : m_users) Run("userdel", {u});
    if (m_madeGroup) Run("groupdel", {m_group});
  }

  int Run(const char* tool, const QStringList& args) {
    QByteArray out, err;
    const int rc = k7test::RunTool(QString::fromLatin1(tool), args, &out, &err, 60000);
    if (rc != 0) ADD_FAILURE() << tool << " " << args.join(u' ').toStdString() << ": " << err.constData();
    return rc;
  }

  // The layout of an old installation: the group may enter the test's folders and write the
  // data and runtime folders (mode 2770).
  void OpenFoldersToGroup(const k7test::ScopedK7Env& env) {
    ASSERT_EQ(::chmod(QFile::encodeName(env.Root()).constData(), 0711), 0);
    for (const QString& dir : {env.DataDir(), env.RuntimeDir()}) {
      const QByteArray d = QFile::encodeName(dir);
      ASSERT_EQ(::chown(d.constData(), 0, m_gid), 0);
      ASSERT_EQ(::chmod(d.constData(), 02770), 0);
    }
  }

  // Lets the member reach the server's socket through the group, like the "k7tool" group of an
  // installation.
  void OpenSocketToGroup(const k7test::ScopedK7Env& env) {
    ASSERT_EQ(::chown(QFile::encodeName(Socket(env)).constData(), uid_t(-1), m_gid), 0);
  }

  // A link the member account owns, as if it had made it.
  void PlantLink(const QString& target, const QString& link) {
    ASSERT_EQ(::symlink(QFile::encodeName(target).constData(), QFile::encodeName(link).constData()), 0);
    ASSERT_EQ(::lchown(QFile::encodeName(link).constData(), m_uidB, m_gid), 0);
  }

  static QString Socket(const k7test::ScopedK7Env& env) {
    return env.RuntimeDir() + QStringLiteral("/K7TOOL_SERVER_PIPE");
  }

  bool Peer(const QStringList& args) {
    QByteArray out, err;
    const int rc = k7test::RunTool(QStringLiteral("python3"), QStringList{QStringLiteral(K7_TEST_DATA_DIR "/rights_peer.py")} + args,
                                   &out, &err, 120000);
    if (rc != 0 || !out.contains("OK")) {
      ADD_FAILURE() << args.join(u' ').toStdString() << "\n" << out.constData() << err.constData();
      return false;
    }
    return true;
  }

  static QByteArray ReadAll(const QString& path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<unreadable>");
  }

  static void WriteFile(const QString& path, const QByteArray& bytes, QFileDevice::Permissions perms) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
    f.close();
    ASSERT_TRUE(QFile::setPermissions(path, perms));
  }

  static inline const QString kPassword = QStringLiteral("K7 files pass");
  QString m_group, m_a, m_b;
  QStringList m_users;
  gid_t m_gid = 0;
  uid_t m_uidB = 0;
  bool m_madeGroup = false;
};

}  // namespace

// Without "Access.BIN" a member may use the server but not store the rights table; root may.
TEST_F(ServerFiles, WithoutARightsTableOnlyAnAdministratorStoresOne) {
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  OpenFoldersToGroup(env);
  OpenSocketToGroup(env);
  const QByteArray table = CProgramSecurity::Encode({{CAccessEntry::kEveryone, QString(), ACCESS_ALL}});
  EXPECT_TRUE(Peer({QStringLiteral("set"), Socket(env), m_b, QStringLiteral("0"), QString::fromLatin1(table.toHex())}));
  EXPECT_FALSE(QFile::exists(CProgramSecurity::DefaultFilePath()));
  EXPECT_TRUE(Peer({QStringLiteral("set"), Socket(env), QStringLiteral("root"), QStringLiteral("1"),
                    QString::fromLatin1(table.toHex())}));
  // A reload and its announcement to every process are for those who may edit the rights.
  const QByteArray none = CProgramSecurity::Encode({{CAccessEntry::kUser, m_a, ACCESS_ALL}});
  EXPECT_TRUE(Peer({QStringLiteral("set"), Socket(env), QStringLiteral("root"), QStringLiteral("1"),
                    QString::fromLatin1(none.toHex())}));
  EXPECT_TRUE(Peer({QStringLiteral("updrefused"), Socket(env), m_b}));
}

// A member links "Access.BIN" to a file of root's; root's next table goes into the folder, the
// linked file stays as it was, and the folder is no longer the group's to write.
TEST_F(ServerFiles, TheRightsTableIsNeverWrittenThroughAPlantedLink) {
  k7test::ScopedK7Env env;
  const QString victim = QDir(env.Root()).filePath(QStringLiteral("roots-own"));
  WriteFile(victim, "root's own file\n", QFileDevice::ReadOwner | QFileDevice::WriteOwner);
  OpenFoldersToGroup(env);
  PlantLink(victim, CProgramSecurity::DefaultFilePath());
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  const QByteArray table = CProgramSecurity::Encode({{CAccessEntry::kUser, m_a, ACCESS_ALL}});
  EXPECT_TRUE(Peer({QStringLiteral("set"), Socket(env), QStringLiteral("root"), QStringLiteral("1"),
                    QString::fromLatin1(table.toHex())}));
  EXPECT_EQ(ReadAll(victim), QByteArray("root's own file\n"));
  const QFileInfo stored(CProgramSecurity::DefaultFilePath());
  EXPECT_FALSE(stored.isSymLink());
  EXPECT_EQ(ReadAll(stored.filePath()), table);
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(env.DataDir()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & (S_IWGRP | S_IWOTH), 0u) << "the data folder stays writable for the group";
}

// "SYSTEM.ini" is written on members' requests: a PAM service named there ("su", whose stack
// passes any caller that runs as root) must not let a member log on as root with a wrong
// password. Unknown accounts get the same answer as wrong passwords, and the name a member
// sends cannot forge a line of the server's log.
TEST_F(ServerFiles, LogonTakesNothingFromTheServersSettingsFile) {
  if (!QFile::exists(QStringLiteral("/etc/pam.d/su"))) GTEST_SKIP() << "no PAM service su on this system";
  k7test::ScopedK7Env env;
  ASSERT_TRUE(CIniFile(ServerSettingsPath()).WriteString(u"Security", u"PamService", u"su"));
  ASSERT_TRUE(CIniFile(ServerSettingsPath()).WriteString(u"Security", u"AdminGroup", m_group));
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  OpenFoldersToGroup(env);
  OpenSocketToGroup(env);
  EXPECT_TRUE(Peer({QStringLiteral("logonas"), Socket(env), m_b, QStringLiteral("root"), QStringLiteral("wrong"),
                    QStringLiteral("1")}));
  EXPECT_TRUE(Peer({QStringLiteral("logonas"), Socket(env), m_b, QStringLiteral("k7-none\nK7FORGED granted"),
                    QStringLiteral("wrong"), QStringLiteral("1")}));
  const QByteArray out = server.Output();
  for (const QByteArray& line : out.split('\n')) EXPECT_FALSE(line.startsWith("K7FORGED")) << out.constData();
  // The administrators' group named there gives no "Edit security" either.
  const QByteArray table = CProgramSecurity::Encode({{CAccessEntry::kEveryone, QString(), ACCESS_ALL}});
  EXPECT_TRUE(Peer({QStringLiteral("set"), Socket(env), m_b, QStringLiteral("0"), QString::fromLatin1(table.toHex())}));
}

// In a runtime folder the group may write, a member could rename the socket away and bind its
// own; the server makes its folder its own first.
TEST_F(ServerFiles, AMemberCannotTakeTheSocketsPlace) {
  k7test::ScopedK7Env env;
  OpenFoldersToGroup(env);
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  EXPECT_TRUE(Peer({QStringLiteral("rename"), Socket(env), m_b}));
  EXPECT_TRUE(QFileInfo::exists(Socket(env)));
  struct stat st {};
  ASSERT_EQ(::lstat(QFile::encodeName(Socket(env)).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0660u);
}

// A server that runs as an ordinary account (one that took the socket's name) gets no password.
TEST_F(ServerFiles, AClientGivesNoPasswordToAServerOfAnotherAccount) {
  k7test::ScopedK7Env env;
  const passwd* pw = ::getpwnam(m_b.toLocal8Bit().constData());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chmod(QFile::encodeName(env.Root()).constData(), 0755), 0);
  ASSERT_EQ(::chown(QFile::encodeName(env.RuntimeDir()).constData(), pw->pw_uid, pw->pw_gid), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(env.RuntimeDir()).constData(), 0755), 0);
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir(), {QStringLiteral("--user"), m_b}));
  CK7ToolClient client;
  ASSERT_TRUE(client.ConnectPipe());
  EXPECT_FALSE(client.ServerIsTrusted());
  QByteArray password = kPassword.toUtf8();
  EXPECT_FALSE(LogonWithCredentials(client, m_a, &password).has_value());
  EXPECT_TRUE(password.isEmpty()) << "the password is wiped all the same";
  EXPECT_FALSE(server.Output().contains("logon as")) << server.Output().constData();
}

// A settings file planted as a link to a file only its owner may read is neither read nor
// copied into the folder, nor is its lock made through a link; a settings file someone made
// first with mode 0666 gets the fixed mode when it is rewritten. (Runs as any account: a link
// is refused whoever made it.)
TEST(ServerFilesLinks, SettingsAreNeverReadOrWrittenThroughAPlantedLink) {
  k7test::ScopedK7Env env;
  const QString secret = QDir(env.Root()).filePath(QStringLiteral("secret"));
  {
    QFile f(secret);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Secret]\nKey=root only\n");
  }
  ASSERT_TRUE(QFile::setPermissions(secret, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
  ASSERT_TRUE(QFile::link(secret, ServerSettingsPath()));
  EXPECT_FALSE(CIniFile(ServerSettingsPath()).WriteString(u"Network", u"Port", u"5551"));
  EXPECT_FALSE(CIniFile(ServerSettingsPath()).ReadString(u"Secret", u"Key").has_value());
  EXPECT_TRUE(QFileInfo(ServerSettingsPath()).isSymLink()) << "replaced by a copy of what it points at";
  ASSERT_TRUE(QFile::remove(ServerSettingsPath()));

  const QString made = QDir(env.Root()).filePath(QStringLiteral("made-by-lock"));
  const QString lock = QDir(env.DataDir()).filePath(QStringLiteral(".SYSTEM.ini.lock"));
  QFile::remove(lock);  // made by the write above
  ASSERT_TRUE(QFile::link(made, lock));
  EXPECT_FALSE(CIniFile(ServerSettingsPath()).WriteString(u"Network", u"Port", u"5551"));
  EXPECT_FALSE(QFileInfo::exists(made));
  QFile f(secret);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_EQ(f.readAll(), QByteArray("[Secret]\nKey=root only\n"));

  const QString other = QDir(env.DataDir()).filePath(QStringLiteral("other.INI"));
  {
    QFile o(other);
    ASSERT_TRUE(o.open(QIODevice::WriteOnly));
    o.write("[A]\nB=1\n");
  }
  ASSERT_TRUE(QFile::setPermissions(other, QFileDevice::Permissions(0x6666)));
  ASSERT_TRUE(CIniFile(other).WriteString(u"A", u"C", u"2"));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(other).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(CIniFile(other).ReadString(u"A", u"B"), std::optional<QString>(QStringLiteral("1")));
}

// A logon's password is wiped wherever the server had it: once the answer is given, the
// server's memory holds no copy of it (read from outside, as root can).
TEST_F(ServerFiles, NoCopyOfALogonPasswordStaysInTheServer) {
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  OpenFoldersToGroup(env);
  OpenSocketToGroup(env);
  const QString secret = QStringLiteral("K7wipe%1Zq").arg(::getpid());
  EXPECT_TRUE(Peer({QStringLiteral("logonas"), Socket(env), m_b, m_a, secret, QStringLiteral("1")}));
  QByteArray out, err;
  ASSERT_EQ(k7test::RunTool(QStringLiteral("python3"),
                            {QStringLiteral(K7_TEST_DATA_DIR "/memscan.py"), QString::number(server.Pid()), secret}, &out, &err),
            0)
      << err.constData();
  EXPECT_EQ(out.trimmed(), QByteArray("0")) << "copies of the password in the server's memory";
}
