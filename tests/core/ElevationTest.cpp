// Elevation and session start hand their argument vectors to pkexec and systemd-run unchanged:
// stub programs of those names on PATH record what they receive. Blanks, quotes and shell
// characters arrive intact; a dismissed pkexec prompt counts as refused, not as success.
#include "support/TestSupport.h"

#include "core/K7Elevation.h"

#include <QDir>
#include <QFile>

namespace {

// A folder with recording stubs, first on PATH for the life of the object.
class StubPath {
 public:
  explicit StubPath(const QString& root) : m_dir(root + QStringLiteral("/stubs")) {
    QDir().mkpath(m_dir);
    for (const char* name : {"pkexec", "systemd-run"}) {
      Write(QString::fromLatin1(name),
            QStringLiteral("#!/bin/sh\nprintf '%s\\0' \"$@\" > \"%1/%2.args\"\nexit ${K7_STUB_EXIT:-0}\n")
                .arg(m_dir, QString::fromLatin1(name)));
    }
    // Two sessions: a text console of root, and the active graphical session of "welder".
    Write(QStringLiteral("loginctl"),
          QStringLiteral("#!/bin/sh\n"
                         "if [ \"$1\" = list-sessions ]; then printf '  3 0 root tty1\\n  7 1000 welder seat0\\n'; exit 0; fi\n"
                         "case \"$2\" in\n"
                         "  3) printf 'Type=tty\\nActive=yes\\nName=root\\n';;\n"
                         "  7) printf 'Type=wayland\\nActive=yes\\nName=welder\\n';;\n"
                         "esac\n"));
    m_oldPath = qgetenv("PATH");
    qputenv("PATH", QFile::encodeName(m_dir) + ':' + m_oldPath);
  }
  ~StubPath() {
    qputenv("PATH", m_oldPath);
    qunsetenv("K7_STUB_EXIT");
  }
  QStringList Args(const char* name) const {
    QFile f(m_dir + u'/' + QString::fromLatin1(name) + QStringLiteral(".args"));
    if (!f.open(QIODevice::ReadOnly)) return {QStringLiteral("<not run>")};
    QByteArray all = f.readAll();
    if (all.endsWith('\0')) all.chop(1);
    QStringList out;
    for (const QByteArray& a : all.split('\0')) out << QString::fromUtf8(a);
    return out;
  }

 private:
  void Write(const QString& name, const QString& text) {
    QFile f(m_dir + u'/' + name);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(text.toUtf8());
    f.close();
    f.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
  }
  QString m_dir;
  QByteArray m_oldPath;
};

const QStringList kTrickyArgs = {QStringLiteral("/SERVICE"), QStringLiteral("a b"), QStringLiteral("say \"hi\""),
                                 QStringLiteral("it's"), QStringLiteral("$(touch /tmp/k7-pwned);x"),
                                 QStringLiteral(""), QStringLiteral("back\\slash ")};

}  // namespace

TEST(Elevation, PkexecGetsTheProgramAndEveryArgumentIntact) {
  k7test::ScopedK7Env env;
  StubPath stubs(env.Root());
  int rc = -2;
  EXPECT_EQ(RelaunchElevated(QStringLiteral("/opt/k7 tool/bin/K7Tool"), kTrickyArgs, &rc), ElevationResult::kDone);
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(stubs.Args("pkexec"), QStringList{QStringLiteral("/opt/k7 tool/bin/K7Tool")} + kTrickyArgs);
  EXPECT_FALSE(QFile::exists(QStringLiteral("/tmp/k7-pwned")));

  // The elevated program's own exit code comes back; a dismissed prompt is a refusal.
  const struct {
    const char* exit;
    ElevationResult result;
  } cases[] = {{"3", ElevationResult::kDone}, {"126", ElevationResult::kRefused}, {"127", ElevationResult::kRefused}};
  for (const auto& c : cases) {
    qputenv("K7_STUB_EXIT", c.exit);
    EXPECT_EQ(RelaunchElevated(QStringLiteral("/bin/true"), {}, &rc), c.result) << c.exit;
    EXPECT_EQ(rc, QByteArray(c.exit).toInt());
  }
}

TEST(Elevation, SessionStartGoesToTheGraphicalSessionsUser) {
  k7test::ScopedK7Env env;
  StubPath stubs(env.Root());
  EXPECT_EQ(GraphicalSessionUser(), QStringLiteral("welder"));
  ASSERT_TRUE(RunInSession(QStringLiteral("welder"), QStringLiteral("/usr/bin/K7 Tool"), kTrickyArgs));
  EXPECT_EQ(stubs.Args("systemd-run"),
            (QStringList{QStringLiteral("--user"), QStringLiteral("--machine=welder@"), QStringLiteral("--quiet"),
                         QStringLiteral("--collect"), QStringLiteral("--"), QStringLiteral("/usr/bin/K7 Tool")} +
             kTrickyArgs));

  // A failing start and a user name that would change what systemd-run does are failures.
  qputenv("K7_STUB_EXIT", "1");
  EXPECT_FALSE(RunInSession(QStringLiteral("welder"), QStringLiteral("/bin/true")));
  qunsetenv("K7_STUB_EXIT");
  for (const char* bad : {"", "-H", "root@host", "a/b"})
    EXPECT_FALSE(RunInSession(QString::fromLatin1(bad), QStringLiteral("/bin/true"))) << bad;
}

TEST(Elevation, RunAndWaitGivesTheExitCodeAndMinusOneWhenNothingRan) {
  EXPECT_EQ(RunAndWait(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exit 7")}), 7);
  EXPECT_EQ(RunAndWait(QStringLiteral("/no/such/program")), -1);
  EXPECT_EQ(RunProgram(QStringLiteral("/no/such/program")), 0);
  EXPECT_GT(RunProgram(QStringLiteral("/bin/true")), 0);
}
