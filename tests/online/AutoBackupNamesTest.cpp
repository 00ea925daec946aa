// The automatic backup's two file-name expanders: the dialog's preview (tags in any letter
// case) and the server's (exact case, values from the network made plain first), and the
// refusal of every name or folder that would leave the backup folder or the server's folder.
#include "online/AutoBackup.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <arpa/inet.h>

namespace {

// inet_addr gives the address in network byte order, the form the preview expander receives here.
// A malformed string gives INADDR_NONE instead of an error, so a row needs a valid dotted address.
uint32_t Ip(const char* dotted) { return ::inet_addr(dotted); }
// Date and zone are fixed because the expected names spell them out: At(14, 5) has to give
// 2024-03-07 and 14.05 on a machine in whatever time zone.
QDateTime At(int h, int mi, int s = 0) { return QDateTime(QDate(2024, 3, 7), QTime(h, mi, s), QTimeZone::utc()); }

TEST(AutoBackupNames, PreviewExpandsEveryTag) {
  const QString def = QString::fromLatin1(kDefaultBackupFileSpec);
  const struct {
    const char* name;
    QString text;
    uint32_t address;
    QDateTime time;
    // Separators are part of the expectation: backslashes come out as slashes, and a colon becomes
    // a dot except after a drive letter, so "%IP:%PRT" gives localhost.5551 while C: stays.
    QString want;
  } rows[] = {
      {"hour 0 on the 12-hour clock", "%H12", Ip("10.0.0.1"), At(0, 0), "12"},
      {"13 o'clock", "%H12 %AP", Ip("10.0.0.1"), At(13, 0), "01 PM"},
      {"noon is PM", "%H12 %AP", Ip("10.0.0.1"), At(12, 0), "12 PM"},
      {"morning", "%ap", Ip("10.0.0.1"), At(9, 0), "AM"},
      {"percent", "100%%", Ip("10.0.0.1"), At(9, 0), "100%"},
      {"any letter case", "%yyyy-%Mon-%dd %svr", Ip("10.0.0.1"), At(9, 0), "2024-03-07 My PC"},
      {"short year, seconds", "%YY %SS", Ip("10.0.0.1"), At(9, 0, 8), "24 08"},
      {"loopback is localhost", "%IP:%PRT", Ip("127.0.0.1"), At(9, 0), "localhost.5551"},
      {"default template", "/srv/backup/" + def, Ip("192.168.1.5"), At(14, 5),
       "/srv/backup/2024-03-07/2024-03-07_My PC_192.168.1.5_14.05.K7B"},
      {"drive colon stays", "C:\\Backup\\x", Ip("10.0.0.1"), At(9, 0), "C:/Backup/x"},
      {"cut-off tags", "a%Y%", Ip("10.0.0.1"), At(9, 0), "a%Y%"},
      {"wildcards", "a*b?c<d>", Ip("10.0.0.1"), At(9, 0), "a_b_c_d_"},
  };
  // Port and server name are the same for each row. The preview keeps the space in "My PC",
  // whereas the server's expander is expected to give My_PC for the same name.
  for (const auto& r : rows)
    EXPECT_EQ(ExpandFileSpecPreview(r.text, r.address, 5551, QStringLiteral("My PC"), r.time), r.want) << r.name;
}

TEST(AutoBackupNames, ServerExpanderMakesOneFileBelowTheFolder) {
  const QString def = QString::fromLatin1(kDefaultBackupFileSpec);
  const struct {
    const char* name;
    QString folder, spec, server;
    QDateTime time;
    // nullopt means the template is refused. "a\..\..\x" is such a case: one step down and two up
    // ends above /b. "/etc/x" is accepted, because it is appended to the folder and gives
    // /b/etc/x.
    std::optional<QString> want;
  } rows[] = {
      {"the default template", "/srv/Backups", def, "My PC", At(14, 5),
       "/srv/Backups/2024-03-07/2024-03-07_My_PC_192.168.1.5_14.05.K7B"},
      {"one separator between folder and template", "/srv/Backups/", "\\x.K7B", "s", At(9, 0), "/srv/Backups/x.K7B"},
      {"lower-case tags stay", "/b", "%svr_%SVR", "s", At(9, 0), "/b/%svr_s"},
      {"percent", "/b", "100%%_%SVR", "s", At(9, 0), "/b/100%_s"},
      {"noon is PM here too", "/b", "%H12%AP", "s", At(12, 30), "/b/12PM"},
      {"13 o'clock", "/b", "%H12%AP", "s", At(13, 0), "/b/01PM"},
      {"wildcards in a name", "/b", "%SVR.K7B", "a*b?c", At(9, 0), "/b/a_b_c.K7B"},
      // Names from the network cannot steer the path.
      {"dot-dot name", "/b", "%SVR/x.K7B", "..", At(9, 0), "/b/__/x.K7B"},
      {"name with slashes", "/b", "%SVR.K7B", "../../etc/cron.d/x", At(9, 0), "/b/.._.._etc_cron.d_x.K7B"},
      {"name with backslashes", "/b", "%SVR", "..\\..\\x", At(9, 0), "/b/.._.._x"},
      {"name with a tag", "/b", "%SVR", "%YYYY", At(9, 0), "/b/2024"},
      // The template itself may not leave the folder either.
      {"template going up", "/b", "../x.K7B", "s", At(9, 0), std::nullopt},
      {"template going up later", "/b", "a\\..\\..\\x", "s", At(9, 0), std::nullopt},
      {"absolute template", "/b", "/etc/x", "s", At(9, 0), "/b/etc/x"},
      {"empty template", "/b", "", "s", At(9, 0), std::nullopt},
      {"folder only", "/b", "sub\\", "s", At(9, 0), std::nullopt},
  };
  for (const auto& r : rows) {
    // Tags inside the server name are expanded too: "%SVR" with the name "%YYYY" ends as 2024, the
    // year set by At. Slashes in a name turn into underscores, so "../../etc" stays within one
    // path component.
    const auto got = BackupFilePath(r.folder, r.spec, r.server, QStringLiteral("192.168.1.5"), QStringLiteral("5551"), r.time);
    EXPECT_EQ(got, r.want) << r.name;
  }
}

// The backup folder must lie inside the server's folder, also through links.
TEST(AutoBackupNames, BackupFolderStaysInTheServersFolder) {
  k7test::ScopedK7Env env;
  const QString root = env.DataDir();
  ASSERT_TRUE(QDir().mkpath(root + "/backups"));
  // The link makes root/out/x begin with the root's text although it leads to /tmp, so a plain
  // prefix comparison would wrongly allow that row.
  ASSERT_TRUE(QFile::link("/tmp", root + "/out"));
  const struct {
    QString folder;
    // A folder need not exist to be allowed, as not/yet/made shows, but it must be absolute:
    // "backups" is refused even though root/backups was created above.
    bool allowed;
  } rows[] = {
      {root, true},
      {root + "/backups", true},
      {root + "/not/yet/made", true},
      {root + "/../x", false},
      {"/etc", false},
      {"backups", false},
      {root + "/out/x", false},
      {"", false},
  };
  for (const auto& r : rows) EXPECT_EQ(IsAllowedBackupFolder(r.folder, root), r.allowed) << r.folder.toStdString();
}

}  // namespace
