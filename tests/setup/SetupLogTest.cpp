// The install log's lines and the payload archive's checks, without installing anything.
#include "setup/CK7SetupApp.h"
#include "setup/K7SetupArchive.h"
#include "setup/K7SetupLog.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

using namespace k7setup;

namespace {

struct ZipEntrySpec {
  const char* name;
  QByteArray data;
  mode_t mode;  // with the file type bits
};

// A ZIP with the given entries, as another tool might have made it.
QString MakeZip(const QString& dir, const std::vector<ZipEntrySpec>& entries) {
  const QString path = dir + QStringLiteral("/p.zip");
  QFile::remove(path);
  int err = 0;
  zip_t* za = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  EXPECT_NE(za, nullptr);
  std::vector<QByteArray> keep;
  for (const auto& e : entries) {
    keep.push_back(e.data);
    zip_source_t* s = zip_source_buffer(za, keep.back().constData(), zip_uint64_t(keep.back().size()), 0);
    const zip_int64_t idx = zip_file_add(za, e.name, s, ZIP_FL_ENC_UTF_8);
    EXPECT_GE(idx, 0) << e.name;
    zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(e.mode) << 16);
  }
  EXPECT_EQ(zip_close(za), 0);
  return path;
}

}  // namespace

// Lines are UTF-8 with CR LF; the parser takes only tags at the very start of a line, and
// keeps characters beyond Latin-1.
TEST(SetupLog, LinesAreUtf8WithCrLfAndOnlyLineStartTagsCount) {
  const QString path = QStringLiteral("/opt/k7 Werkstätten/€/K7Tool");
  EXPECT_EQ(FormatLogLine(LogTag::kDelFile, path), QByteArray("[DEL_FILE] ") + path.toUtf8() + "\r\n");

  QByteArray text = FormatLogLine(LogTag::kDelDir, QStringLiteral("/opt/k7tool"));
  text += FormatLogLine(LogTag::kDelFile, path);
  text += " [DEL_FILE] /leading/blank\r\n";       // ignored
  text += "[DEL_FILE]/no/blank\r\n";              // ignored
  text += "# [DEL_DIR] /comment\n";               // ignored
  text += FormatLogLine(LogTag::kRunProgram, FormatCommandLine(QStringLiteral("/usr/sbin/userdel"), {QStringLiteral("k7tool")}));
  text += "[DEL_REGVAL] /var/lib/k7setup/m\\DisplayName";  // last line without an end
  const auto entries = ParseSetupLog(text);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].tag, LogTag::kDelDir);
  EXPECT_EQ(entries[1].argument, path);
  EXPECT_EQ(entries[2].argument, QStringLiteral("\"/usr/sbin/userdel\" k7tool"));
  QString manifest, key;
  ASSERT_TRUE(SplitRegValue(entries[3].argument, &manifest, &key));
  EXPECT_EQ(manifest, QStringLiteral("/var/lib/k7setup/m"));
  EXPECT_EQ(key, QStringLiteral("DisplayName"));
}

// A removal command is split into arguments and nothing in it reaches a shell.
TEST(SetupLog, CommandLinesSplitIntoArgumentsWithoutShellMeaning) {
  struct Row {
    const char* line;
    QStringList parts;
  } rows[] = {
      {"\"/opt/my tools/bin/K7Remove\" /Q", {"/opt/my tools/bin/K7Remove", "/Q"}},
      {"\"/usr/sbin/userdel\" k7tool", {"/usr/sbin/userdel", "k7tool"}},
      {"prog $(reboot) ; rm -rf / `id` > x", {"prog", "$(reboot)", ";", "rm", "-rf", "/", "`id`", ">", "x"}},
      {"\"a \\\"quoted\\\" name\"  \"\"", {"a \"quoted\" name", ""}},
      {"\"open quote", {}},
      {"", {}},
  };
  for (const Row& r : rows) EXPECT_EQ(SplitCommandLine(QString::fromUtf8(r.line)), r.parts) << r.line;
  const QStringList round{QStringLiteral("/opt/k7 \"x\"\\y/K7Remove"), QStringLiteral("/Q"), QStringLiteral("a b"), QString()};
  EXPECT_EQ(SplitCommandLine(FormatCommandLine(round.first(), round.mid(1))), round);
}

// The temporary log is made under an unguessable name, private to its owner, and only used
// through its descriptor: a file put at its name later changes nothing.
TEST(SetupLog, TemporaryLogIsPrivateAndNotReopenedByName) {
  QTemporaryDir dir;
  CSetupLogFile log;
  ASSERT_TRUE(log.Open(dir.path()));
  struct stat st {};
  ASSERT_EQ(::lstat(QFile::encodeName(log.Path()).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(log.Write(LogTag::kDelDir, QStringLiteral("/a")));
  // Someone swaps the name for a link to another file: the log goes on in its own file.
  const QString victim = dir.filePath(QStringLiteral("victim"));
  QFile(victim).open(QIODevice::WriteOnly);
  ASSERT_TRUE(QFile::remove(log.Path()));
  ASSERT_TRUE(QFile::link(victim, log.Path()));
  EXPECT_TRUE(log.Write(LogTag::kDelFile, QStringLiteral("/a/b")));
  EXPECT_EQ(log.Contents(), QByteArray("[DEL_DIR] /a\r\n[DEL_FILE] /a/b\r\n"));
  EXPECT_EQ(QFileInfo(victim).size(), 0);
  EXPECT_TRUE(log.Reset());
  EXPECT_TRUE(log.Contents().isEmpty());
}

// Entry names that would leave the install folder, and entries that are links, make the whole
// payload refused before anything is extracted.
TEST(SetupPayload, UnsafeEntriesRefuseTheWholeArchive) {
  struct Row {
    const char* name;
    mode_t mode;
    bool accepted;
  } rows[] = {
      {"bin/K7Tool", S_IFREG | 0755, true},
      {"share/k7tool/Überschrift €.txt", S_IFREG | 0644, true},
      {"../etc/passwd", S_IFREG | 0644, false},
      {"bin/../../x", S_IFREG | 0644, false},
      {"/etc/shadow", S_IFREG | 0644, false},
      {"bin/./K7Tool", S_IFREG | 0644, false},
      {"bin//K7Tool", S_IFREG | 0644, false},
      {"bin\\..\\x", S_IFREG | 0644, false},
      {"bin/link", S_IFLNK | 0777, false},
  };
  QTemporaryDir dir;
  for (const Row& r : rows) {
    const QString zip = MakeZip(dir.path(), {{"bin/K7Remove", "r", S_IFREG | 0755}, {r.name, "data", r.mode}});
    CPayloadArchive a;
    EXPECT_EQ(a.Open(zip), r.accepted) << r.name << " " << a.ErrorText().toStdString();
    if (!r.accepted) {
      EXPECT_TRUE(a.Entries().empty());
    }
  }
}

// Space: every entry rounded up to 32 KB, then whole MB plus one; modes come from the archive
// without set-id bits or write rights for others.
TEST(SetupPayload, SizeRoundingAndModes) {
  QTemporaryDir dir;
  CPayloadArchive one;
  ASSERT_TRUE(one.Open(MakeZip(dir.path(), {{"a", "x", S_IFREG | 0644}})));
  EXPECT_EQ(one.SizeMB(), 1);
  CPayloadArchive full;
  ASSERT_TRUE(full.Open(MakeZip(dir.path(), {{"a", QByteArray(1048576 - 32768, 'a'), S_IFREG | 0644},
                                             {"b", QByteArray(1, 'b'), S_IFREG | 04777}})));
  EXPECT_EQ(full.SizeMB(), 2);
  EXPECT_EQ(full.Entries()[1].mode, mode_t(0755));
  ASSERT_TRUE(full.ExtractTo(1, dir.filePath(QStringLiteral("b.out"))));
  struct stat st {};
  ASSERT_EQ(::stat(QFile::encodeName(dir.filePath(QStringLiteral("b.out"))).constData(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
}

// The log stored behind a program: the program's own bytes stay, and a second store replaces the
// first archive instead of stacking a second one.
TEST(SetupPayload, LogAppendedToProgramIsReadBackAndReplaced) {
  QTemporaryDir dir;
  const QString prog = dir.filePath(QStringLiteral("K7Remove"));
  const QByteArray elf = QByteArray("\x7f" "ELF program bytes PK\x05\x06 not an end record", 45);
  {
    QFile f(prog);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(elf);
  }
  EXPECT_EQ(FindAppendedArchive(prog), -1);
  QString err;
  ASSERT_TRUE(AppendArchiveWithEntry(prog, QStringLiteral("K7Setup.LOG"), "first\r\n", &err)) << err.toStdString();
  ASSERT_TRUE(AppendArchiveWithEntry(prog, QStringLiteral("K7Setup.LOG"), "second\r\n", &err)) << err.toStdString();
  EXPECT_EQ(FindAppendedArchive(prog), elf.size());
  QByteArray back;
  ASSERT_TRUE(ReadAppendedEntry(prog, QStringLiteral("K7Setup.LOG"), &back));
  EXPECT_EQ(back, QByteArray("second\r\n"));
  QFile f(prog);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  EXPECT_TRUE(f.readAll().startsWith(elf));
}

// The installer's arguments: Windows-style switches in any case, the update command after
// /AUTOUPDATE even when it is a path, and nothing unknown.
TEST(SetupArguments, SwitchesPathsAndRefusals) {
  struct Row {
    QStringList args;
    bool quiet, update;
    const char* command;
    const char* prefix;
    const char* root;
    bool error;
  } rows[] = {
      {{"/q"}, true, false, "", "", "", false},
      {{"/AutoUpdate", "\"/opt/k7tool/bin/K7Tool\" /TRAY"}, false, true, "\"/opt/k7tool/bin/K7Tool\" /TRAY", "", "", false},
      {{"/AUTOUPDATE", "/Q"}, true, true, "", "", "", false},
      {{"/AUTOUPDATE", "--prefix", "/srv/k7"}, false, true, "", "/srv/k7", "", false},
      {{"--root", "/tmp/r", "--prefix", "/opt/k7tool", "/Q"}, true, false, "", "/opt/k7tool", "/tmp/r", false},
      {{"--prefix", "relative"}, false, false, "", "relative", "", true},
      {{"/X"}, false, false, "", "", "", true},
  };
  for (const Row& r : rows) {
    const SetupArguments a = ParseSetupArguments(r.args);
    const std::string what = r.args.join(u' ').toStdString();
    EXPECT_EQ(a.quiet, r.quiet) << what;
    EXPECT_EQ(a.update, r.update) << what;
    EXPECT_EQ(a.updateCommand, QString::fromUtf8(r.command)) << what;
    EXPECT_EQ(a.prefix, QString::fromUtf8(r.prefix)) << what;
    EXPECT_EQ(a.root, QString::fromUtf8(r.root)) << what;
    EXPECT_EQ(!a.error.isEmpty(), r.error) << what;
  }
}
