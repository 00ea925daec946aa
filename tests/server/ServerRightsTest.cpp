// The server itself enforces the user rights: two real local accounts (made with useradd and
// removed afterwards) send the guarded requests over the local socket from a Python process
// that runs as each of them. The server answers the account that holds a right and refuses the
// one without; a corrupt "Access.BIN" leaves only root; a missing one grants everything; a
// logon with the password of the account that holds the rights lends them to that one
// connection, and a wrong password holds the next attempt back.
#include "NetServerProcess.h"
#include "support/TestSupport.h"

#include "core/CProgramSecurity.h"
#include "server/K7ToolClient.h"
#include "server/ServerSecurity.h"

#include <QDir>
#include <QFile>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

QString Peer() { return QStringLiteral(K7_TEST_DATA_DIR "/rights_peer.py"); }

class ServerRights : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "making local accounts needs root";
    for (const char* tool : {"useradd", "userdel", "groupadd", "groupdel", "chpasswd", "python3"})
      if (k7test::FindTool(QString::fromLatin1(tool)).isEmpty()) GTEST_SKIP() << tool << " not installed";
    const QString tag = QString::number(::getpid());
    m_group = QStringLiteral("k7rg") + tag;
    m_a = QStringLiteral("k7ra") + tag;
    m_b = QStringLiteral("k7rb") + tag;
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
                              (m_a + QStringLiteral(":") + kPassword + QStringLiteral("\n") + m_b +
                               QStringLiteral(":") + kPasswordB + QStringLiteral("\n"))
                                  .toUtf8()),
              0)
        << err.constData();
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

  // Lets the test accounts reach the server's socket: through the group, like the "k7tool"
  // group of an installation.
  void OpenSocketToGroup(const k7test::ScopedK7Env& env) {
    const group* g = ::getgrnam(m_group.toLocal8Bit().constData());
    ASSERT_NE(g, nullptr);
    for (const QString& dir : {env.Root(), env.RuntimeDir()})
      ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0711), 0);
    ASSERT_EQ(::chown(QFile::encodeName(Socket(env)).constData(), uid_t(-1), g->gr_gid), 0);
  }

  static QString Socket(const k7test::ScopedK7Env& env) {
    return env.RuntimeDir() + QStringLiteral("/K7TOOL_SERVER_PIPE");
  }

  // Runs the peer; true when it printed OK.
  bool Peer(const QStringList& args) {
    QByteArray out, err;
    const int rc = k7test::RunTool(QStringLiteral("python3"), QStringList{::Peer()} + args, &out, &err, 120000);
    if (rc != 0 || !out.contains("OK")) {
      ADD_FAILURE() << args.join(u' ').toStdString() << "\n" << out.constData() << err.constData();
      return false;
    }
    return true;
  }

  bool Check(const k7test::ScopedK7Env& env, const QString& user, unsigned mask, uint16_t port) {
    return Peer({QStringLiteral("check"), Socket(env), user, QString::number(mask), QString::number(port)});
  }

  static void WriteTable(const std::vector<CAccessEntry>& entries) {
    CProgramSecurity s;
    s.SetEntries(entries);
    ASSERT_TRUE(s.Save());
  }

  static inline const QString kPassword = QStringLiteral("K7 pass \"word\"");
  static inline const QString kPasswordB = QStringLiteral("b-secret 2");
  QString m_group, m_a, m_b;
  QStringList m_users;
  bool m_madeGroup = false;
};

}  // namespace

TEST_F(ServerRights, GuardedRequestsFollowTheTableForEachAccount) {
  k7test::ScopedK7Env env;
  WriteTable({{CAccessEntry::kUser, m_a, ACCESS_ALL}});
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir(), {QStringLiteral("--jobs"), QStringLiteral("2")}));
  OpenSocketToGroup(env);
  const uint16_t port = server.Port();

  EXPECT_TRUE(Check(env, m_a, ACCESS_ALL, port));
  EXPECT_TRUE(Check(env, m_b, 0, port));

  // Only an account with "Edit security" may store a new table; the server then reloads it and
  // announces it. The new table gives the group (both accounts) the log settings only.
  const QByteArray groupTable = CProgramSecurity::Encode({{CAccessEntry::kGroup, m_group, ACCESS_LOG_SETTINGS}});
  EXPECT_TRUE(Peer({QStringLiteral("set"), Socket(env), m_b, QStringLiteral("0"), QString::fromLatin1(groupTable.toHex())}));
  EXPECT_TRUE(Check(env, m_b, 0, port));
  EXPECT_TRUE(Peer({QStringLiteral("set"), Socket(env), m_a, QStringLiteral("1"), QString::fromLatin1(groupTable.toHex())}));
  EXPECT_TRUE(Check(env, m_a, ACCESS_LOG_SETTINGS, port));
  EXPECT_TRUE(Check(env, m_b, ACCESS_LOG_SETTINGS, port));

  // A damaged file leaves every right to root alone.
  {
    QFile f(CProgramSecurity::DefaultFilePath());
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("K7ACCESS but not a table");
  }
  EXPECT_TRUE(Peer({QStringLiteral("upd"), Socket(env), QStringLiteral("root")}));
  EXPECT_TRUE(Check(env, m_a, 0, port));
  EXPECT_TRUE(Check(env, QStringLiteral("root"), ACCESS_ALL, port));
  EXPECT_TRUE(server.Output().contains("every right is denied")) << server.Output().constData();

  // No file at all is a first start: everything for everybody but "Edit security"; a reload
  // is for those who may edit the rights.
  ASSERT_TRUE(QFile::remove(CProgramSecurity::DefaultFilePath()));
  EXPECT_TRUE(Peer({QStringLiteral("upd"), Socket(env), QStringLiteral("root")}));
  EXPECT_TRUE(Check(env, m_b, ACCESS_ALL & ~ACCESS_EDIT_SECURITY, port));
}

TEST_F(ServerRights, PamLogonLendsTheAccountsRightsToOneConnection) {
  k7test::ScopedK7Env env;
  WriteTable({{CAccessEntry::kUser, m_a, ACCESS_ALL}});
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir(), {QStringLiteral("--jobs"), QStringLiteral("2")}));
  OpenSocketToGroup(env);
  EXPECT_TRUE(Peer({QStringLiteral("logon"), Socket(env), m_b, m_a, kPassword, QStringLiteral("not it"),
                    QString::number(server.Port())}));
  // The password never reaches the server's output.
  EXPECT_FALSE(server.Output().contains("pass")) << server.Output().constData();
}

TEST_F(ServerRights, AServerThatIsNotRootChecksOnlyItsOwnAccount) {
  k7test::ScopedK7Env env;
  WriteTable({{CAccessEntry::kUser, m_a, ACCESS_ALL}});
  // The server runs as the first account: it needs its runtime folder and may read the data.
  const QByteArray a = m_a.toLocal8Bit();
  const passwd* pw = ::getpwnam(a.constData());
  ASSERT_NE(pw, nullptr);
  ASSERT_EQ(::chown(QFile::encodeName(env.RuntimeDir()).constData(), pw->pw_uid, pw->pw_gid), 0);
  for (const QString& dir : {env.Root(), env.DataDir()}) ASSERT_EQ(::chmod(QFile::encodeName(dir).constData(), 0755), 0);
  ASSERT_EQ(::chmod(QFile::encodeName(env.RuntimeDir()).constData(), 0750), 0);
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir(), {QStringLiteral("--user"), m_a}));
  const QString socket = Socket(env);
  // Its own account's password it can check; another account's it cannot, and says so.
  EXPECT_TRUE(Peer({QStringLiteral("logonas"), socket, m_b, m_a, kPassword, QStringLiteral("0")}));
  EXPECT_TRUE(Peer({QStringLiteral("logonas"), socket, m_b, m_b, kPasswordB, QStringLiteral("2")}));
  EXPECT_TRUE(server.Output().contains("does not run as root")) << server.Output().constData();
}

TEST_F(ServerRights, TheClientsLogonAndTableRequestsReachTheServer) {
  k7test::ScopedK7Env env;
  CNetServerProcess server;
  ASSERT_TRUE(server.Start(env.RuntimeDir()));
  CK7ToolClient client;
  ASSERT_TRUE(client.ConnectPipe());

  // The password bytes are wiped by the call, whatever the answer.
  QByteArray wrong = QByteArrayLiteral("not it");
  const auto refused = LogonWithCredentials(client, m_a, &wrong);
  ASSERT_TRUE(refused.has_value());
  EXPECT_EQ(refused->result, kLogonRefused);
  EXPECT_TRUE(wrong.isEmpty());
  QByteArray right = kPassword.toUtf8();
  const auto granted = LogonWithCredentials(client, m_a, &right);
  ASSERT_TRUE(granted.has_value());
  EXPECT_EQ(granted->result, kLogonGranted);
  EXPECT_EQ(granted->uid, long(CProgramSecurity::Account(m_a).uid));
  EXPECT_GT(granted->heldBackMs, 0u);
  QByteArray none;
  // An account that does not exist is refused like a wrong password: the answer tells nothing.
  EXPECT_EQ(LogonWithCredentials(client, QStringLiteral("k7-no-such-account"), &none)->result, kLogonRefused);

  // A table from root is stored in the data folder, and a damaged one is refused.
  const std::vector<CAccessEntry> table = {{CAccessEntry::kGroup, m_group, ACCESS_LOG_SETTINGS}};
  EXPECT_TRUE(SendSecurityTable(client, table));
  CProgramSecurity reread;
  EXPECT_EQ(reread.Entries(), table);
  EXPECT_EQ(client.ServerRequest(PACKET_ID_SECURITY_SET, QByteArrayLiteral("K7ACCESS?"), 4, 10000),
            std::optional<QByteArray>(QByteArray(4, 0)));
  EXPECT_EQ(CProgramSecurity().Entries(), table) << "the stored table is unchanged";
}
