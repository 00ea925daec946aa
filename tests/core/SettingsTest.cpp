// The per-account settings file: private-profile lookup rules, the binary letter encoding,
// interchange with Python's configparser, and concurrent writers in separate processes.
#include "core/CIniFile.h"
#include "core/CK7ToolApp.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <sys/wait.h>
#include <unistd.h>

namespace {

void WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(bytes);
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

class SettingsTest : public ::testing::Test {
 protected:
  k7test::ScopedK7Env env;
  CK7ToolApp app;
  QString Ini() const { return env.DataDir() + QStringLiteral("/test.INI"); }
  void SetUp() override { app.SetProfilePath(Ini()); }
};

}  // namespace

// Existing files written by hand or by older versions: names match in any case, the first
// duplicate wins, blanks around names and values are ignored, comments and CRLF are kept.
TEST_F(SettingsTest, LookupFollowsProfileRules) {
  const QByteArray original =
      "; comment\r\n[Setup]\r\nK7UseGroups = 0\r\nk7usegroups=5\r\n\r\n"
      "[setup]\r\nK7UseGroups=7\r\nOther=x\r\n[Paths]\r\n  LogFile =  a b  \r\nnoequals\r\n";
  WriteFile(Ini(), original);

  EXPECT_EQ(app.GetProfileInt("SETUP", "k7usegroups", 9), 0);  // first section, first key
  EXPECT_EQ(app.GetProfileString("setup", "Other", "d"), "d");  // only in the duplicate section
  EXPECT_EQ(app.GetProfileString("paths", "LOGFILE"), "a b");
  EXPECT_EQ(app.GetProfileKeyNames("Setup"), QStringList({"K7UseGroups", "k7usegroups"}));
  EXPECT_EQ(app.GetProfileKeyCount("Missing"), 0);

  // Changing one key rewrites only that line and keeps the spelling of the stored key.
  ASSERT_TRUE(app.WriteProfileInt("SETUP", "K7USEGROUPS", 1));
  QByteArray expected = original;
  expected.replace("K7UseGroups = 0\r\n", "K7UseGroups=1\r\n");
  expected.replace("\r\n", "\n");
  EXPECT_EQ(ReadFile(Ini()), expected);
}

TEST_F(SettingsTest, ValuesDefaultsAndDeletion) {
  EXPECT_TRUE(app.WriteProfileString("MAIN_WINDOW", "language", QString::fromUtf8("Français ✓")));
  EXPECT_EQ(app.GetProfileString("main_window", "LANGUAGE"), QString::fromUtf8("Français ✓"));

  // An empty value counts as missing for string and integer reads.
  EXPECT_TRUE(app.WriteProfileString("S", "Empty", ""));
  EXPECT_EQ(app.GetProfileString("S", "Empty", "def"), "def");
  EXPECT_EQ(app.GetProfileInt("S", "Empty", 42), 42);
  QString out = "untouched";
  EXPECT_FALSE(app.ReadProfileStringUtf8("S", "Empty", &out));

  struct {
    const char* text;
    int value;
  } ints[] = {{"-17", -17}, {" 12abc", 12}, {"0x1F", 31}, {"abc", 0}, {"+3", 3}};
  for (const auto& row : ints) {
    app.WriteProfileString("Ints", "v", row.text);
    EXPECT_EQ(app.GetProfileInt("Ints", "v", 99), row.value) << row.text;
  }

  // A null value deletes the key; a line break cannot be stored without escaping.
  EXPECT_TRUE(app.WriteProfileString("MAIN_WINDOW", "language", QString()));
  EXPECT_EQ(app.GetProfileString("MAIN_WINDOW", "language", "default"), "default");
  EXPECT_FALSE(app.WriteProfileString("S", "k", "two\nlines"));
  EXPECT_FALSE(app.WriteProfileString("S", "a=b", "x"));
  EXPECT_FALSE(app.WriteProfileString("S]", "k", "x"));

  QString name = "untouched";
  EXPECT_TRUE(app.GetProfileKeyName("S", 0, &name));
  EXPECT_EQ(name, "Empty");
  EXPECT_FALSE(app.GetProfileKeyName("S", 2, &name));
  EXPECT_EQ(name, "Empty");

  EXPECT_TRUE(app.DeleteProfileSection("s"));
  EXPECT_EQ(app.GetProfileKeyCount("S"), 0);
  EXPECT_EQ(app.GetProfileInt("Ints", "v", 99), 3);
}

TEST_F(SettingsTest, BinaryValuesAsLetterPairs) {
  const QByteArray bytes("\x12\xAF", 2);
  ASSERT_TRUE(app.WriteProfileBinary("Bin", "Key", bytes));
  EXPECT_EQ(app.GetProfileString("Bin", "Key"), "CBPK");

  app.WriteProfileString("Bin", "Odd", "CBPKA");  // last odd letter ignored
  QByteArray got;
  ASSERT_TRUE(app.GetProfileBinary("Bin", "Odd", &got));
  EXPECT_EQ(got, bytes);

  char buf[4] = {'x', 'x', 'x', 'x'};
  EXPECT_EQ(app.ReadProfileBinary("Bin", "Key", buf, 1), 0);  // too small: nothing copied
  EXPECT_EQ(buf[0], 'x');
  EXPECT_EQ(app.ReadProfileBinary("Bin", "Key", buf, 4), 2);
  EXPECT_EQ(QByteArray(buf, 2), bytes);
  EXPECT_FALSE(app.GetProfileBinary("Bin", "Missing", &got));

  QByteArray all;
  for (int i = 0; i < 256; ++i) all += char(i);
  ASSERT_TRUE(app.WriteProfileBinary("Bin", "All", all));
  ASSERT_TRUE(app.GetProfileBinary("Bin", "All", &got));
  EXPECT_EQ(got, all);
}

// Files we write are read by configparser (interpolation off, case kept) with the same
// sections, keys and values; a file configparser wrote is read back by us.
TEST_F(SettingsTest, InterchangeWithConfigParser) {
  K7_REQUIRE_TOOL("python3");
  app.WriteProfileString("MAIN_WINDOW", "language", QString::fromUtf8("Türkçe"));
  app.WriteProfileInt("MAIN_WINDOW", "FONT_SIZE", 120);
  app.WriteProfileBinary("Setup", "Blob", QByteArray("\x00\x01\xFE\xFF", 4));
  app.WriteProfileString("Paths", "LogFile", "/var/lib/k7tool/K7Tool.Log");
  app.WriteProfileString("Setup", "Percent", "100% sure; #1");

  const char* reader = R"(
import configparser, json, sys
c = configparser.ConfigParser(interpolation=None, delimiters=('=',))
c.optionxform = str
c.read(sys.argv[1], encoding='utf-8')
print(json.dumps({s: dict(c[s]) for s in c.sections()}, ensure_ascii=True))
)";
  QByteArray out, err;
  ASSERT_EQ(k7test::RunTool("python3", {"-c", reader, Ini()}, &out, &err), 0) << err.constData();
  const QJsonObject got = QJsonDocument::fromJson(out).object();
  const QJsonObject expected = QJsonDocument::fromJson(R"({
    "MAIN_WINDOW": {"language": "T\u00fcrk\u00e7e", "FONT_SIZE": "120"},
    "Setup": {"Blob": "AABAOPPP", "Percent": "100% sure; #1"},
    "Paths": {"LogFile": "/var/lib/k7tool/K7Tool.Log"}})").object();
  EXPECT_EQ(got, expected) << out.constData();

  const QString other = env.DataDir() + QStringLiteral("/py.ini");
  const char* writer = R"(
import configparser, sys
c = configparser.ConfigParser(interpolation=None)
c.optionxform = str
c['Setup'] = {'K7UseGroups': '0', 'Blob': 'CBPK'}
c['MAIN_WINDOW'] = {'language': 'Espa\u00f1ol'}
with open(sys.argv[1], 'w', encoding='utf-8') as f: c.write(f)
)";
  ASSERT_EQ(k7test::RunTool("python3", {"-c", writer, other}, nullptr, &err), 0) << err.constData();
  app.SetProfilePath(other);
  EXPECT_EQ(app.GetProfileInt("setup", "k7usegroups", 1), 0);
  EXPECT_EQ(app.GetProfileString("MAIN_WINDOW", "language"), QString::fromUtf8("Español"));
  QByteArray blob;
  ASSERT_TRUE(app.GetProfileBinary("Setup", "Blob", &blob));
  EXPECT_EQ(blob, QByteArray("\x12\xAF", 2));
}

// Several processes write different keys of the same file at the same time; the lock and the
// replace-by-rename keep every write.
TEST_F(SettingsTest, ConcurrentWritersInProcessesLoseNothing) {
  constexpr int kProcs = 4, kKeys = 40;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      CIniFile ini(Ini());
      bool ok = true;
      for (int k = 0; k < kKeys; ++k)
        ok &= ini.WriteString(QStringLiteral("Sec%1").arg(k % 3), QStringLiteral("p%1k%2").arg(p).arg(k),
                              QString::number(p * 1000 + k));
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  CIniFile ini(Ini());
  for (int p = 0; p < kProcs; ++p)
    for (int k = 0; k < kKeys; ++k)
      EXPECT_EQ(ini.ReadString(QStringLiteral("sec%1").arg(k % 3), QStringLiteral("P%1K%2").arg(p).arg(k)),
                QString::number(p * 1000 + k));
  // No temporary files are left behind.
  const QStringList left = QDir(env.DataDir()).entryList({"*.tmp"}, QDir::Files | QDir::Hidden);
  EXPECT_TRUE(left.isEmpty()) << left.join(' ').toStdString();
}

TEST_F(SettingsTest, DataFilePathStaysInDataFolder) {
  const QString data = env.DataDir();
  struct {
    const char* name;
    const char* expected;
  } rows[] = {{"K7Tool.Log", "/K7Tool.Log"},
              {"Cache\\K7@x_00001_COM001.dat", "/Cache/K7@x_00001_COM001.dat"},
              {"..\\..\\etc\\passwd", "/etc/passwd"},
              {"/abs/./name", "/abs/name"}};
  for (const auto& row : rows)
    EXPECT_EQ(CK7ToolApp::GetDataFilePath("Paths", "LogFile", row.name),
              data + row.expected)
        << row.name;
}

// Names that start with U+FEFF are names like any other: found again, changed in place.
TEST_F(SettingsTest, NamesStartingWithAZeroWidthMark) {
  const QString section = QStringLiteral("\uFEFFSect"), key = QStringLiteral("\uFEFFKey");
  CIniFile ini(Ini());
  ASSERT_TRUE(ini.WriteString(section, key, QStringLiteral("1")));
  ASSERT_TRUE(ini.WriteString(section, key, QStringLiteral("\uFEFF2")));
  EXPECT_EQ(ini.ReadString(section, key), std::optional<QString>(QStringLiteral("\uFEFF2")));
  EXPECT_EQ(ini.ReadString(QStringLiteral("Sect"), QStringLiteral("Key")), std::nullopt);
  EXPECT_EQ(ini.KeyNames(section), QStringList{key});
  EXPECT_EQ(ini.SectionNames(), QStringList{section});
  EXPECT_EQ(ReadFile(Ini()), QByteArray("[\xEF\xBB\xBF" "Sect]\n\xEF\xBB\xBFKey=\xEF\xBB\xBF" "2\n"));
}

// A file that exists but cannot be read is not replaced by one that holds only the new key.
TEST(SettingsFile, UnreadableFileIsNotReplaced) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  ::chmod(QFile::encodeName(dir.path()).constData(), 0777);  // the lock and the new file may go here
  const QString path = dir.filePath(QStringLiteral("x.INI"));
  const QByteArray original = "[A]\nk=1\n";
  WriteFile(path, original);
  const QByteArray p = QFile::encodeName(path);
  ::chmod(p.constData(), 0600);
  // Root reads every file: the write runs as another account, to which this file is closed.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::setegid(65534), 0);
    ASSERT_EQ(::seteuid(65534), 0);
  } else {
    ::chmod(p.constData(), 0);
  }
  const bool written = CIniFile(path).WriteString(u"B", u"k", u"2");
  if (root) {
    ASSERT_EQ(::seteuid(0), 0);
    ASSERT_EQ(::setegid(0), 0);
  } else {
    ::chmod(p.constData(), 0600);
  }
  EXPECT_FALSE(written);
  EXPECT_EQ(ReadFile(path), original);
}
