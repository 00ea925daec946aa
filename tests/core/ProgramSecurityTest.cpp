// The rights table: "Access.BIN" round trip, what a missing or damaged file grants, and how
// user, group, Everyone and administrator entries add up for an account.
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "core/CIniFile.h"
#include "core/CProgramSecurity.h"
#include "platform/K7Paths.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <gtest/gtest.h>

#include <unistd.h>

namespace {

// "nobody" (group "nogroup") exists on every Debian system and is no administrator.
CAccountInfo Nobody() {
  CAccountInfo a = CProgramSecurity::Account(QStringLiteral("nobody"));
  EXPECT_TRUE(a.valid) << "the account nobody is missing";
  return a;
}

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly));
  f.write(bytes);
}

const std::vector<CAccessEntry> kTable = {
    {CAccessEntry::kEveryone, QString(), ACCESS_WRITE_PROTECTION},
    {CAccessEntry::kUser, QStringLiteral("nobody"), ACCESS_LOGGING_ONOFF},
    {CAccessEntry::kGroup, QStringLiteral("nogroup"), ACCESS_LOG_SETTINGS},
    {CAccessEntry::kUser, QStringLiteral("Jürgen"), ACCESS_SERVER_CONNECT},
};

}  // namespace

TEST(ProgramSecurity, FileRoundTripsAndDamageIsDetected) {
  const QByteArray good = CProgramSecurity::Encode(kTable);
  std::vector<CAccessEntry> back;
  QString why;
  ASSERT_TRUE(CProgramSecurity::Decode(good, &back, &why)) << why.toStdString();
  EXPECT_EQ(back, kTable);


  struct Case {
    const char* name;
    QByteArray bytes;
  };
  QByteArray flipped = good;
  flipped[14] = char(flipped[14] ^ 0x01);  // a rights bit of the first entry; checksum now wrong
  QByteArray otherVersion = CProgramSecurity::Encode(kTable);
  otherVersion[8] = 2;
  const Case cases[] = {
      {"empty", QByteArray()},
      {"other magic", QByteArray("K7ACCESX") + good.mid(8)},
      {"cut short", good.left(good.size() - 7)},
      {"one bit changed", flipped},
      {"another version", otherVersion},
      {"trailing garbage", good + "x"},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CProgramSecurity::Decode(c.bytes, &back, &why)) << c.name;
    EXPECT_TRUE(back.empty()) << c.name;
    EXPECT_FALSE(why.isEmpty()) << c.name;
  }
}

TEST(ProgramSecurity, MissingFileGrantsAllButEditSecurityCorruptFileDeniesAllButRoot) {
  k7test::ScopedK7Env env;
  const CAccountInfo nobody = Nobody();
  const QString path = CProgramSecurity::DefaultFilePath();

  // A first start works for everybody, but only an administrator may store the first table.
  CProgramSecurity fresh;
  EXPECT_EQ(fresh.Status(), CProgramSecurity::State::kDefault);
  EXPECT_EQ(fresh.RightsOf(nobody), unsigned(ACCESS_ALL & ~ACCESS_EDIT_SECURITY));
  EXPECT_EQ(fresh.RightsOf(CProgramSecurity::Account(uid_t(0))), unsigned(ACCESS_ALL));
  EXPECT_FALSE(QFile::exists(path)) << "nothing is written without an edit";

  WriteFile(path, "garbage that is no rights file");
  CProgramSecurity corrupt;
  EXPECT_EQ(corrupt.Status(), CProgramSecurity::State::kDenyAll);
  EXPECT_TRUE(corrupt.StatusText().contains(QStringLiteral("Access.BIN")));
  EXPECT_EQ(corrupt.RightsOf(nobody), 0u);
  EXPECT_TRUE(corrupt.HasRight(uid_t(0), ACCESS_LOGGING_ONOFF));

  WriteFile(path, QByteArray());
  EXPECT_FALSE(corrupt.LoadDescriptor()) << "an empty file is damage, not a first start";
  EXPECT_EQ(corrupt.RightsOf(nobody), 0u);

  // A well-formed table that a member of the data folder's group could have written in place
  // of the server's counts as damage too.
  WriteFile(path, CProgramSecurity::Encode({{CAccessEntry::kEveryone, QString(), ACCESS_ALL}}));
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup |
                                  QFileDevice::WriteGroup);
  EXPECT_FALSE(corrupt.LoadDescriptor());
  EXPECT_TRUE(corrupt.StatusText().contains(QStringLiteral("writable by others"))) << corrupt.StatusText().toStdString();
  EXPECT_EQ(corrupt.RightsOf(nobody), 0u);
  QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther);
  EXPECT_TRUE(corrupt.LoadDescriptor());
  EXPECT_EQ(corrupt.RightsOf(nobody), unsigned(ACCESS_ALL));
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(QFile::encodeName(path).constData(), nobody.uid, gid_t(-1)), 0);
    EXPECT_FALSE(corrupt.LoadDescriptor()) << "a file of another account";
    EXPECT_EQ(corrupt.RightsOf(nobody), 0u);
  }

  if (::geteuid() == 0) {
    // Unreadable: root reads everything, so only a non-root run can show it.
    GTEST_LOG_(INFO) << "running as root: the unreadable-file case needs another account";
  } else {
    WriteFile(path, CProgramSecurity::Encode(kTable));
    QFile::setPermissions(path, QFileDevice::WriteOwner);
    EXPECT_FALSE(corrupt.LoadDescriptor());
    EXPECT_EQ(corrupt.RightsOf(nobody), 0u);
  }
}

TEST(ProgramSecurity, RightsAddUpOverUserGroupEveryoneAndAdministrators) {
  k7test::ScopedK7Env env;
  const CAccountInfo nobody = Nobody();
  ASSERT_TRUE(nobody.groups.contains(QStringLiteral("nogroup")));

  CProgramSecurity s;
  s.SetEntries(kTable);
  ASSERT_TRUE(s.Save());
  CProgramSecurity reread;
  ASSERT_EQ(reread.Status(), CProgramSecurity::State::kLoaded);
  EXPECT_EQ(reread.Entries(), kTable);
  EXPECT_EQ(reread.RightsOf(nobody), unsigned(ACCESS_WRITE_PROTECTION | ACCESS_LOGGING_ONOFF | ACCESS_LOG_SETTINGS));
  EXPECT_FALSE(reread.HasRight(nobody, ACCESS_EDIT_SECURITY));
  EXPECT_FALSE(reread.HasRight(nobody, ACCESS_LOG_SETTINGS | ACCESS_SERVER_CONNECT)) << "every asked bit is needed";
  EXPECT_TRUE(reread.HasRight(nobody, 0)) << "0 asks for any right";
  EXPECT_EQ(reread.RightsOf(CProgramSecurity::Account(uid_t(0))), unsigned(ACCESS_ALL));

  // An empty table still lets administrators reopen the editor, and nothing else.
  reread.SetEntries({});
  EXPECT_EQ(reread.RightsOf(nobody), 0u);
  {
    // The administrators' group comes from the installer's file, never from "SYSTEM.ini".
    CIniFile(ServerSettingsPath()).WriteString(u"Security", u"AdminGroup", u"nogroup");
    EXPECT_FALSE(CProgramSecurity::IsAdministrator(nobody)) << "SYSTEM.ini decides nothing about trust";
    const QString conf = QDir(env.Root()).filePath(QStringLiteral("k7tool.conf"));
    WriteFile(conf, "[Security]\nAdminGroup=nogroup\n");
    ASSERT_TRUE(QFile::setPermissions(conf, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    k7::SetInstallConfigPath(conf);
    EXPECT_TRUE(CProgramSecurity::IsAdministrator(nobody));
    EXPECT_EQ(reread.RightsOf(nobody), unsigned(ACCESS_EDIT_SECURITY));
    // ... and only while nobody but its owner may write it.
    ASSERT_TRUE(QFile::setPermissions(conf, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::WriteGroup));
    EXPECT_FALSE(CProgramSecurity::IsAdministrator(nobody));
    k7::SetInstallConfigPath(QString());
  }

  // The file is readable by every account and replaced whole.
  EXPECT_TRUE(QFileInfo(s.FilePath()).permissions() & QFileDevice::ReadOther);
  EXPECT_TRUE(QDir(QFileInfo(s.FilePath()).path()).entryList({QStringLiteral("*.tmp"), QStringLiteral("Access.BIN.*")}, QDir::Files | QDir::Hidden).isEmpty());
}

TEST(ProgramSecurity, SaveReportsAFileThatCannotBeWritten) {
  k7test::ScopedK7Env env;
  CProgramSecurity s(QStringLiteral("K7Tool"), QDir(env.DataDir()).filePath(QStringLiteral("no/such/folder/Access.BIN")));
  s.SetEntries(kTable);
  EXPECT_FALSE(s.Save());
}

TEST(ProgramSecurity, CheckAccessAsksTheLogonHandlerOnlyWhenDenied) {
  k7test::ScopedK7Env env;
  CProgramSecurity s;
  s.SetEntries({});
  ASSERT_TRUE(s.Save());
  std::vector<unsigned> asked;
  bool answer = false;
  s.SetLogonHandler([&](unsigned right) {
    asked.push_back(right);
    return answer;
  });
  const uid_t nobody = Nobody().uid;
  EXPECT_TRUE(s.CheckAccessFor(0, ACCESS_LOGGING_ONOFF));
  EXPECT_TRUE(asked.empty()) << "root is never asked";
  EXPECT_FALSE(s.CheckAccessFor(nobody, ACCESS_LOGGING_ONOFF));
  answer = true;
  EXPECT_TRUE(s.CheckAccessFor(nobody, ACCESS_LOG_SETTINGS));
  EXPECT_EQ(asked, (std::vector<unsigned>{ACCESS_LOGGING_ONOFF, ACCESS_LOG_SETTINGS}));

  // An account the server accepted for this process counts beside the process's own.
  asked.clear();
  s.SetEntries({{CAccessEntry::kUser, QStringLiteral("root"), ACCESS_ALL}});
  s.SetLogonAccount(0);
  EXPECT_TRUE(s.CheckAccessFor(nobody, ACCESS_LOGGING_ONOFF));
  EXPECT_TRUE(asked.empty());
}

TEST(ProgramSecurity, RightsToTextNamesTheSetRightsInBitOrder) {
  EXPECT_EQ(CProgramSecurity::RightsToText(ACCESS_LOGGING_ONOFF | ACCESS_LOG_SETTINGS),
            QStringLiteral("Change log settings,Turn logging on/off"));
  EXPECT_EQ(CProgramSecurity::RightsToText(0), QString());
  EXPECT_EQ(CProgramSecurity::RightsToText(0x20), QString());
}
