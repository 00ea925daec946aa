// Shared helpers: formatted texts, error texts, file-name helpers, tagged data files (checked
// against an independent Python reader), versions and address texts.
#include "core/K7Utilities.h"
#include "support/TestSupport.h"

#include <QApplication>
#include <QFile>
#include <QFileInfo>
#include <QMainWindow>
#include <QtEndian>

#include <cerrno>
#include <csignal>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// A file that cannot be opened gives an empty array, the same as an empty file, so a caller has to
// compare the content to tell that the read worked.
QByteArray ReadAll(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The ASSERT leaves only this helper, so a test goes on after a failed open, with the failure
// recorded. The file is closed on return, so the next read sees all bytes.
void WriteAll(const QString& path, const QByteArray& b) {
  QFile f(path);
  ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
  f.write(b);
}

}  // namespace

TEST(K7Format, PrintfConversions) {
  const struct {
    QString format;
    QVariantList args;
    QString out;
  } rows[] = {
      {"G%dP%02d", {3, 7}, "G3P07"},
      {"Seam %04d", {12}, "Seam 0012"},
      {"%d(0x%08X): %s", {-1, -1, "x"}, "-1(0xFFFFFFFF): x"},
      {"%lu %I64d %lld", {4000000000u, qlonglong(1) << 40, qlonglong(-5)}, "4000000000 1099511627776 -5"},
      {"[%-5s][%5s][%.2s]", {"ab", "cd", "efgh"}, "[ab   ][   cd][ef]"},
      {"%c%c %5.1f %%", {QChar(u'Z'), 0x41, 3.14159}, "ZA   3.1 %"},
      {"%*d|%s", {4, 7, QString::fromUtf8("Grüße")}, "   7|Grüße"},
      {"missing %d and %s end", {1}, "missing 1 and  end"},
      {"odd %y and trailing %", {}, "odd %y and trailing %"},
  };
  // The value -1 prints as FFFFFFFF under %08X. "%*d" takes two arguments, the width 4 and then 7,
  // giving three spaces and a 7. Once the arguments run out a conversion yields empty text, while
  // an unknown conversion or a lone trailing percent sign is copied as it stands.
  for (const auto& r : rows) EXPECT_EQ(K7Sprintf(r.format, r.args), r.out) << r.format.toStdString();
  EXPECT_EQ(K7Format("%s is %d", "K7", 7), "K7 is 7");
  EXPECT_EQ(FormatResString(62118), "Could not turn ON logging!");
}

TEST(K7Utilities, ErrorTexts) {
  EXPECT_TRUE(FormatErrorText(EACCES).startsWith(QStringLiteral("13(0x0000000D): ")));
  // The prefix "13(0x0000000D): " is exactly 16 characters, so anything longer proves that a
  // description follows; its wording is left open.
  EXPECT_GT(FormatErrorText(EACCES).size(), 16);
  // Set directly before the call, because a library call in between could overwrite errno.
  errno = ENOENT;
  EXPECT_TRUE(GetLastErrorText().startsWith("2(0x00000002): "));
}

TEST(K7Utilities, FileNames) {
  const struct {
    const char* in;
    const char* out;
  } bak[] = {{"/data/K7DefMat.Bin", "/data/K7DefMat.bak"},
             {"C:\\x\\pool.dat", "C:\\x\\pool.bak"},
             {"/data/pool", "/data/pool.bak"},
             {"/data/pool.BAK", ""},
             {"/my.dir/file", "/my.dir/file.bak"}};
  // Only a dot in the last path component starts an extension, so "/my.dir/file" gains ".bak"
  // instead of being cut at the folder's dot. A name that already ends in .bak, in any case,
  // yields an empty text.
  for (const auto& b : bak) EXPECT_EQ(GetBackupFileName(b.in), QString::fromUtf8(b.out)) << b.in;

  const struct {
    const char* in;
    const char* out;
  } names[] = {{"  a:b?c  ", "a_b_c"},
               {"K7 \"x\"<1>|*/\\", "K7 _x__1_____"},
               {"ctl\x01\x1f", "ctl__"},
               {"..", "__"},
               {"Grüße, Welt; 1", "Grüße, Welt; 1"}};
  for (const auto& n : names) {
    QString s = QString::fromUtf8(n.in);
    // Works in place: outer spaces go, and each forbidden or control character becomes one
    // underscore, so the five characters after the 1 in the second row give five underscores. The
    // name ".." is replaced too, as it would mean the parent folder.
    MakeValidFileName(s);
    EXPECT_EQ(s, QString::fromUtf8(n.out)) << n.in;
  }

  k7test::ScopedK7Env env;
  EXPECT_FALSE(FileExists(env.DataDir()));  // a folder is no file
  EXPECT_FALSE(FileExists(env.DataDir() + "/none"));
  WriteAll(env.DataDir() + "/f", "x");
  EXPECT_TRUE(FileExists(env.DataDir() + "/f"));
}

// A tagged file: the data, then tag, length and byte sum, checked by Python's struct module.
TEST(TaggedFile, TrailerReadByIndependentReader) {
  K7_REQUIRE_TOOL("python3");
  k7test::ScopedK7Env env;
  const QString path = env.DataDir() + "/tagged.dat";
  QByteArray data;
  // Holds each byte value once, 255 down to 0, so the sum is 255 * 256 / 2 = 32640. Summing signed
  // chars would give a different total.
  for (int i = 0; i < 256; ++i) data += char(255 - i);
  ASSERT_TRUE(WriteTaggedFile(path, data, 2));
  // 256 data bytes plus a trailer of three 32-bit fields, 12 bytes.
  EXPECT_EQ(QFileInfo(path).size(), 268);

  // The "<" in the struct format fixes little-endian order without padding: a signed tag, then
  // unsigned length and sum.
  const char* reader = R"(
import struct, sys
b = open(sys.argv[1], 'rb').read()
tag, length, total = struct.unpack('<iII', b[-12:])
data = b[:-12]
ok = length == len(data) and total == sum(data) % 2**32
print(tag, length, total, 'ok' if ok else 'bad')
)";
  QByteArray out, err;
  ASSERT_EQ(k7test::RunTool("python3", {"-c", reader, path}, &out, &err), 0) << err.constData();
  EXPECT_EQ(out.trimmed(), "2 256 32640 ok");

  QByteArray back;
  EXPECT_TRUE(ReadTaggedFile(path, &back, -1, 2));
  EXPECT_EQ(back, data);
  EXPECT_FALSE(ReadTaggedFile(path, &back, -1, 3));
  EXPECT_EQ(LoadTaggedFile(path, 2), std::optional<QByteArray>(data));
  EXPECT_FALSE(LoadTaggedFile(path, 3).has_value());

  // One flipped data byte, and a truncated trailer, are refused.
  QByteArray bytes = ReadAll(path);
  // Byte 100 goes from 155 to 154, so the data adds up to 32639 against the stored 32640. Tag and
  // length still match, which leaves the sum alone to reveal the change.
  bytes[100] = char(bytes[100] ^ 0x01);
  WriteAll(path, bytes);
  EXPECT_FALSE(ReadTaggedFile(path, &back, -1, 2));
  EXPECT_FALSE(LoadTaggedFile(path, 2).has_value());
  // Keeps the data and 10 of the 12 trailer bytes. The inner read finishes before WriteAll
  // truncates the same file.
  WriteAll(path, ReadAll(path).left(266));
  EXPECT_FALSE(ReadTaggedFile(path, &back, 256, 2));

  // A file written by Python with a sum that wraps past 2^32 is accepted.
  const char* writer = R"(
import struct, sys
data = bytes([255]) * 16843010
open(sys.argv[1], 'wb').write(data + struct.pack('<iII', 7, len(data), sum(data) % 2**32))
)";
  // 16843010 * 255 is 4294967550, which is 2^32 + 254, so the stored sum is 254. One byte fewer
  // would give 2^32 - 1 and not wrap.
  ASSERT_EQ(k7test::RunTool("python3", {"-c", writer, path}, nullptr, &err), 0) << err.constData();
  const auto big = LoadTaggedFile(path, 7);
  ASSERT_TRUE(big.has_value());
  EXPECT_EQ(big->size(), 16843010);

  // Without a tag the file is plain data.
  ASSERT_TRUE(WriteTaggedFile(path, "abc"));
  EXPECT_EQ(ReadAll(path), "abc");
  EXPECT_EQ(LoadTaggedFile(path), std::optional<QByteArray>("abc"));
}

// A write that cannot complete (no folder; the file-size limit reached half way) reports
// failure and leaves the old file as it was.
TEST(TaggedFile, FailedWriteKeepsOldFile) {
  k7test::ScopedK7Env env;
  EXPECT_FALSE(WriteTaggedFile(env.DataDir() + "/no/such/folder/x.dat", "abc", 1));

  const QString path = env.DataDir() + "/keep.dat";
  ASSERT_TRUE(WriteTaggedFile(path, "old", 1));
  // The size limit holds for a whole process and a lowered hard limit cannot normally be raised
  // again, so the write runs in a child.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // With SIGXFSZ ignored, passing the limit makes the write fail instead of killing the child.
  // Leaving through _exit skips the exit handlers inherited from the test process; code 0 means
  // that the failure was reported.
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // 4096 bytes is far below the 65536 to be written, so the limit is reached part way.
    struct rlimit lim = {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    ::_exit(WriteTaggedFile(path, QByteArray(64 * 1024, 'n'), 1) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child ended by a signal has no exit code to trust, hence both checks.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the failed write was reported as success";
  EXPECT_EQ(LoadTaggedFile(path, 1), std::optional<QByteArray>("old"));
}

TEST(K7Utilities, NamesVersionsAddresses) {
  EXPECT_FALSE(GetLocalUserName().isEmpty());
  EXPECT_FALSE(GetLocalComputerName().isEmpty());
  EXPECT_EQ(GetProgramVersion(), QStringLiteral("%1.%2.%3.0").arg(K7TOOL_VERSION_MAJOR).arg(K7TOOL_VERSION_MINOR).arg(K7TOOL_VERSION_PATCH));
  // Each part counts only by its low four bits: 1.2.3 gives 1230, and a part of 17 would count as
  // 1.
  EXPECT_EQ(GetProgramVersionNumber(),
            (K7TOOL_VERSION_MAJOR & 15) * 1000 + (K7TOOL_VERSION_MINOR & 15) * 100 + (K7TOOL_VERSION_PATCH & 15) * 10);
  QMainWindow w;
  w.setWindowTitle("K7Tool");
  SetTitleWithVersion(&w);
  EXPECT_EQ(w.windowTitle(), "K7Tool " + GetProgramVersion() + " - Build 5");

  const struct {
    quint32 hostOrder;
    const char* text;
  } ips[] = {{0x7F000001u, "localhost"}, {0xFFFFFFFFu, "localhost"}, {0xC0A80105u, "192.168.1.5"},
             {0x0A000001u, "10.0.0.1"},   {0u, "0.0.0.0"}};
  for (const auto& ip : ips) EXPECT_EQ(IpAddressToText(qToBigEndian(ip.hostOrder)), ip.text) << ip.text;

  // Only the end is compared, since the part before it depends on where the test program lies.
  EXPECT_TRUE(GetProgramCommandLine("/STOP").endsWith(" /STOP"));
}

// Resources written out as files land under their own name; missing resources fail.
TEST(K7Utilities, SaveResourceToFile) {
  k7test::ScopedK7Env env;
  EXPECT_TRUE(SaveResourceToFile(":/strings/core.txt", env.Root()));
  EXPECT_TRUE(ReadAll(env.Root() + "/core.txt").contains("63059\t"));
  EXPECT_FALSE(SaveResourceToFile(":/strings/none.txt", env.Root()));
}

// Guards restore the window's enabled state and the cursor.
TEST(K7Utilities, WaitGuardsRestoreState) {
  QWidget w;
  {
    CWaitDisableWnd guard(&w);
    EXPECT_FALSE(w.isEnabled());
    EXPECT_TRUE(QApplication::overrideCursor() != nullptr);
  }
  EXPECT_TRUE(w.isEnabled());
  // Qt keeps override cursors on a stack, so null shows that the guard removed the one it had set.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
  // A window disabled beforehand must stay disabled, so the guard has to bring back the earlier
  // state and not simply enable.
  w.setEnabled(false);
  { CWaitDisableWnd guard(&w); }
  EXPECT_FALSE(w.isEnabled());
  { CWaitDisableWnd guard(nullptr); }
  // A guard without a window must leave no cursor behind either.
  EXPECT_EQ(QApplication::overrideCursor(), nullptr);
}
