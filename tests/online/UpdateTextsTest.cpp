// The update protocol's texts before they are used: which versions count as newer, which
// folder addresses and version texts are taken, and how a published checksum is read.
#include "online/UpdateCheck.h"

#include "core/CK7ToolApp.h"
#include "core/K7LanguageModule.h"
#include "online/OnlineSite.h"
#include "platform/K7Paths.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

namespace {

TEST(UpdateTexts, NewerVersionIsATextComparison) {
  const struct {
    const char *offered, *own;
    bool newer;
  } rows[] = {
      {"3.0.0.1", "3.0.0.0", true},
      {"3.0.0.1", "3.0.0.1", false},
      {"3.0.0.1", "3.0.1.0", false},
      {"4.0.0.0", "3.9.9.9", true},
      {"", "3.0.0.0", false},
  };
  for (const auto& r : rows)
    EXPECT_EQ(IsNewerVersion(QString::fromLatin1(r.offered), QString::fromLatin1(r.own)), r.newer) << r.offered << " " << r.own;
}

TEST(UpdateTexts, OnlyFourSingleDigitsMakeAVersion) {
  // The row with a zero byte passes its length, 8, because a QByteArray built from the bare
  // literal would end at "3.0" and test a short version instead.
  const struct {
    QByteArray body;
    const char* version;  // null: refused
  } rows[] = {
      {"3.0.0.1", "3.0.0.1"},
      {"3.0.0.1\n", "3.0.0.1"},
      {" 3.0.0.1\r\n", "3.0.0.1"},
      {"3.0.0.10", nullptr},
      {"3.0.0", nullptr},
      {"3.0.0.x", nullptr},
      {"../../a", nullptr},
      {"3 0 0 1", nullptr},
      {QByteArray("3.0\0.0.1", 8), nullptr},
      {"3.0.0.1\n3", nullptr},
  };
  for (const auto& r : rows) {
    const auto v = OfferedVersionFromBody(r.body);
    if (r.version) {
      // ASSERT leaves the test here, so an empty result is not dereferenced below.
      ASSERT_TRUE(v) << r.body.toStdString();
      EXPECT_EQ(*v, QString::fromLatin1(r.version));
    } else {
      EXPECT_FALSE(v) << r.body.toStdString();
    }
  }
}

TEST(UpdateTexts, UpdateFolderIsAWebAddress) {
  // An accepted address comes back with a lower-case scheme and without the trailing slash or line
  // break; a blank or line break inside it refuses the whole body.
  const struct {
    QByteArray body;
    const char* url;  // null: refused
  } rows[] = {
      {"http://www.torvane.example/k7/5010", "http://www.torvane.example/k7/5010"},
      {"HTTP://www.torvane.example/k7/5010/\n", "http://www.torvane.example/k7/5010"},
      {"https://www.torvane.example/upd", "https://www.torvane.example/upd"},
      {"ftp://www.torvane.example/upd", nullptr},
      {"file:///etc", nullptr},
      {"http:///nohost", nullptr},
      {"http://www.torvane.example/a b", nullptr},
      {"http://www.torvane.example/a\nhttp://b", nullptr},
      {"www.torvane.example/upd", nullptr},
  };
  for (const auto& r : rows) {
    const auto u = UpdateBaseFromBody(r.body);
    if (r.url) {
      ASSERT_TRUE(u) << r.body.toStdString();
      EXPECT_EQ(u->toString(), QString::fromLatin1(r.url));
      // The dropped trailing slash matters here: the file name must follow exactly one slash.
      EXPECT_EQ(UpdateFileAddress(*u, kUpdateVersionFile).toString(), QString::fromLatin1(r.url) + QStringLiteral("/version.txt"));
    } else {
      EXPECT_FALSE(u) << r.body.toStdString();
    }
  }
}

TEST(UpdateTexts, ChecksumIsTheFirstWordOf64HexDigits) {
  const QByteArray hex = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
  EXPECT_EQ(Sha256FromBody(hex + "  k7setup.exe\n"), QByteArray::fromHex(hex));
  EXPECT_EQ(Sha256FromBody(hex.toUpper()), QByteArray::fromHex(hex));
  EXPECT_FALSE(Sha256FromBody(hex.left(63)));
  // Still 64 characters, so length alone cannot refuse it; QByteArray::fromHex skips characters
  // that are not hex digits instead of failing.
  EXPECT_FALSE(Sha256FromBody(hex.left(63) + "g"));
  EXPECT_FALSE(Sha256FromBody(""));
}

// The home page and the update check ask one site: the installation's (k7tool.conf), else the
// built-in one; the user's own settings move neither.
TEST(UpdateTexts, HomePageAndUpdateCheckAskTheSameSite) {
  k7test::ScopedK7Env env;
  K7App()->WriteProfileString(QStringLiteral("Online"), QStringLiteral("Site"), QStringLiteral("http://user.example"));
  {
    CLanguageLoader loader(env.Root());
    EXPECT_EQ(loader.HomePage().toStdString(), UpdateSiteBase().toStdString());
    // Pins the address itself, since the comparison above would also pass if both sides were wrong
    // alike.
    EXPECT_EQ(loader.HomePage().toStdString(), "https://www.torvane.example/k7tool");
  }
  const QString conf = QDir(env.Root()).filePath(QStringLiteral("k7tool.conf"));
  {
    // The inner scope closes the file, so its buffered text is on disk before the path is
    // announced.
    QFile f(conf);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[Online]\nSite=http://127.0.0.1:8080/\n");
  }
  ASSERT_TRUE(QFile::setPermissions(conf, QFileDevice::ReadOwner | QFileDevice::WriteOwner));
  k7::SetInstallConfigPath(conf);
  // Clears the path on leaving the test, before env is destroyed, as locals go in reverse order.
  struct Restore {
    ~Restore() { k7::SetInstallConfigPath(QString()); }
  } restore;
  CLanguageLoader loader(env.Root());
  // The slash ending the Site value is not doubled before "k7tool".
  EXPECT_EQ(loader.HomePage().toStdString(), "http://127.0.0.1:8080/k7tool");
  EXPECT_EQ(loader.HomePage().toStdString(), UpdateSiteBase().toStdString());
}

}  // namespace
