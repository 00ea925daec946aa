// Parameter images, the per-port cache file and backup archives, checked against Info-ZIP and
// Python's zipfile as independent readers and writers.
#include "core/CK7ToolApp.h"
#include "core/K7Strings.h"
#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/DeviceImage.h"
#include "devicecomm/K7ZipArchive.h"
#include "devicecomm/ParamCache.h"
#include "devicecomm/ParamImage.h"
#include "platform/K7Paths.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace {

using k7test::RunTool;
using k7test::ScopedK7Env;

// Copies the bytes into a QByteArray, so the result stays valid when the span's source is changed
// or goes out of scope.
QByteArray AsBytes(std::span<const std::uint8_t> s) {
  return QByteArray(reinterpret_cast<const char*>(s.data()), qsizetype(s.size()));
}

// Bytes that differ from block to block and from offset to offset.
template <typename Container>
void FillPattern(Container& c, std::uint32_t seed) {
  // A linear congruential generator in 32-bit unsigned arithmetic, where overflow simply wraps.
  // The same seed gives the same bytes on each run, so a failure can be reproduced.
  std::uint32_t x = seed * 2654435761u + 1;
  for (auto& b : c) {
    x = x * 1103515245u + 12345u;
    // Takes bits 16 to 23 of the state, because the lowest bits of such a generator repeat after
    // very short periods.
    b = std::uint8_t(x >> 16);
  }
}

bool WriteFile(const QString& path, const QByteArray& data) {
  QFile f(path);
  // WriteOnly truncates an existing file. A write that stores fewer bytes than given counts as
  // failure.
  return f.open(QIODevice::WriteOnly) && f.write(data) == data.size();
}

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  // A file that cannot be opened gives the same empty array as an empty file, so callers compare
  // the result with content known not to be empty.
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Python's zipfile as the oracle: prints "name size compress_type encrypted" per entry and
// writes the first entry, decrypted with the password, to outPath.
constexpr char kPyDescribe[] = R"(
import sys, zipfile
with zipfile.ZipFile(sys.argv[1]) as z:
    for i in z.infolist():
        print(i.filename, i.file_size, i.compress_type, i.flag_bits & 1)
    data = z.read(z.infolist()[0], pwd=sys.argv[2].encode())
open(sys.argv[3], 'wb').write(data)
)";

// What one run of the script yields: its exit code, the text it printed and the bytes it wrote to
// the output file. The code starts at -1, so a view that was never filled does not look like
// success.
struct PyView {
  int rc = -1;
  QByteArray listing;
  QByteArray data;
};

PyView PythonRead(const QString& zipPath, const QByteArray& password, const QString& outPath) {
  PyView v;
  QByteArray err;
  v.rc = RunTool(QStringLiteral("python3"),
                 {QStringLiteral("-c"), QString::fromLatin1(kPyDescribe), zipPath,
                  QString::fromLatin1(password), outPath},
                 &v.listing, &err);
  // ADD_FAILURE records the error and carries on. The ASSERT macros return without a value and so
  // cannot be used in a function that returns a PyView.
  if (v.rc != 0) ADD_FAILURE() << err.constData();
  v.data = ReadFile(outPath);
  return v;
}

// Flips one byte at a time in a copy of the image and checks whether the two still count as the
// same. The offsets sit mostly on the first and last byte of a compared range and just outside it,
// so a range that is off by one shows up.
TEST(ParamImageTest, IdentityComparesOnlyTheIdentifyingHeaderBytes) {
  ParamImage base;
  FillPattern(base.bytes, 1);
  struct Case {
    std::size_t offset;
    bool same;
  };
  // The header of bank g starts at g * 8192. After the four banks, 32768 bytes, come 256 bytes of
  // bank 8, a flag at 33024 and the status block at 33028, which ends at 33284, the size of the
  // whole image.
  const Case cases[] = {
      // bank-0 header: 7, 96, 97-127, 129-158, 159-174
      {7, false}, {96, false}, {97, false}, {127, false}, {129, false}, {158, false},
      {174, false}, {0, true}, {8, true}, {95, true}, {128, true}, {175, true}, {255, true},
      // bank-1 header: 3-20, 33-96, 97-127, 129-174, 176-255
      {8192 + 3, false}, {8192 + 20, false}, {8192 + 33, false}, {8192 + 96, false},
      {8192 + 127, false}, {8192 + 174, false}, {8192 + 176, false}, {8192 + 255, false},
      {8192 + 2, true}, {8192 + 21, true}, {8192 + 32, true}, {8192 + 128, true},
      {8192 + 175, true},
      // parts, other banks, bank 8, flag and status block never count
      {256, true}, {2 * 8192, true}, {3 * 8192 + 7, true}, {32768 + 7, true}, {33024, true},
      {33028 + 183, true}};
  for (const Case& c : cases) {
    ParamImage other = base;
    // XOR with a non-zero value changes the byte whatever the pattern put there, so the two images
    // differ in exactly this one place.
    other.bytes[c.offset] ^= 0x5A;
    EXPECT_EQ(IsSameParamImage(base, other), c.same) << "offset " << c.offset;
    // Asked the other way round as well, since the comparison must not depend on which image comes
    // first.
    EXPECT_EQ(IsSameParamImage(other, base), c.same) << "offset " << c.offset;
  }
}

TEST(ParamImageTest, PackedDateTimeFields) {
  const QDateTime t(QDate(2026, 12, 17), QTime(19, 45, 30));
  // From the lowest bit up: minute in 6 bits, hour in 5, day in 5, month in 4, then the year from
  // bit 20. The 30 seconds of the sample time have no place in the value and are dropped.
  EXPECT_EQ(PackDateTime(t), 45u | 19u << 6 | 17u << 11 | 12u << 16 | 2026u << 20);
  // An invalid QTime reports -1 for hour and minute, which fills their fields with ones (31 and
  // 63). An invalid QDate reports 0 for day, month and year, so the upper bits stay clear.
  EXPECT_EQ(PackDateTime(QDateTime()), 63u | 31u << 6);
}

TEST(ParamCacheTest, PathPerComPortInDataFolder) {
  ScopedK7Env env;
  EXPECT_EQ(ParamCachePath(1), env.DataDir() + "/Cache/K7COM001.dat");
  EXPECT_EQ(ParamCachePath(42), env.DataDir() + "/Cache/K7COM042.dat");
  EXPECT_EQ(ParamCachePath(99), env.DataDir() + "/Cache/K7COM099.dat");
}

TEST(ParamCacheTest, WrittenCacheIsReadByInfoZipPythonAndItself) {
  K7_REQUIRE_TOOL("unzip");
  K7_REQUIRE_TOOL("zipinfo");
  K7_REQUIRE_TOOL("python3");
  ScopedK7Env env;
  ParamImage image;
  FillPattern(image.bytes, 7);
  const QString path = ParamCachePath(3);
  ASSERT_TRUE(WriteParamCacheFile(path, image));  // creates the Cache folder
  EXPECT_FALSE(QFile::exists(path + ".tmp"));

  QByteArray out, err;
  // With -p the entry goes to standard output without any messages, so the output can be compared
  // byte for byte with the image.
  ASSERT_EQ(RunTool("unzip", {"-p", "-P", QString::fromLatin1(ParamCachePassword()), path,
                              "K7p.dat"},
                    &out, &err),
            0)
      << err.constData();
  EXPECT_EQ(out, AsBytes(image.bytes));

  // One entry "K7p.dat", encrypted (upper-case "B"), deflated at the maximum level ("defX").
  ASSERT_EQ(RunTool("zipinfo", {path}, &out), 0);
  EXPECT_TRUE(out.contains("number of entries: 1")) << out.constData();
  // The dot after "B" accepts any character, because zipinfo uses that column for extra fields and
  // extended local headers, which do not matter here.
  EXPECT_TRUE(QString::fromLatin1(out).contains(
      QRegularExpression(QStringLiteral(" 33284 B. defX .* K7p\\.dat\n"))))
      << out.constData();

  const PyView py = PythonRead(path, ParamCachePassword(), env.Root() + "/py.bin");
  // Method 8 is deflate, and the final 1 is bit 0 of the entry's flags, which marks it as
  // encrypted.
  EXPECT_EQ(py.listing, "K7p.dat 33284 8 1\n");
  EXPECT_EQ(py.data, AsBytes(image.bytes));

  const auto back = ReadParamCacheFile(path);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, image.bytes);

  // Rewriting replaces the file whole.
  FillPattern(image.bytes, 8);
  ASSERT_TRUE(WriteParamCacheFile(path, image));
  EXPECT_EQ(ReadParamCacheFile(path)->bytes, image.bytes);
  // The listing covers the whole folder, so a leftover temporary file or a second cache file would
  // fail the test too.
  EXPECT_EQ(QDir(env.DataDir() + "/Cache").entryList(QDir::Files), QStringList{"K7COM003.dat"});
}

// Archives made by Info-ZIP: a proper one is read; foreign ones count as no cache.
TEST(ParamCacheTest, InfoZipArchivesAcceptedOrRefused) {
  K7_REQUIRE_TOOL("zip");
  ScopedK7Env env;
  const QString pw = QString::fromLatin1(ParamCachePassword());
  // One byte less and one byte more than the exact size, the nearest lengths that must be refused.
  std::vector<std::uint8_t> good(ParamImage::kSize), shortOne(ParamImage::kSize - 1),
      longOne(ParamImage::kSize + 1);
  FillPattern(good, 11);
  FillPattern(shortOne, 12);
  FillPattern(longOne, 13);
  struct Case {
    const char* name;
    QByteArray content;
    QStringList zipOptions;  // empty: the file is written as it is, not zipped
    ZipReadStatus status;
  };
  // "stored" shows that the compression method is left open, while encryption, password and size
  // are not. "notzip" begins with the signature of a local file header but has no archive
  // structure behind it.
  const Case cases[] = {
      {"good", AsBytes(good), {"-9", "-P", pw}, ZipReadStatus::Ok},
      {"stored", AsBytes(good), {"-0", "-P", pw}, ZipReadStatus::Ok},
      {"unencrypted", AsBytes(good), {"-9"}, ZipReadStatus::NotEncrypted},
      {"short", AsBytes(shortOne), {"-9", "-P", pw}, ZipReadStatus::WrongSize},
      {"long", AsBytes(longOne), {"-9", "-P", pw}, ZipReadStatus::WrongSize},
      {"wrongpw", AsBytes(good), {"-9", "-P", pw + "x"}, ZipReadStatus::WrongPassword},
      {"backuppw", AsBytes(good), {"-9", "-P", QString::fromLatin1(BackupArchivePassword())},
       ZipReadStatus::WrongPassword},
      {"notzip", QByteArray("PK\3\4 not really an archive"), {}, ZipReadStatus::NoArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A folder for each case, because the archive and the entry have the same names throughout and
    // zip would otherwise update the archive of the case before.
    const QString dir = env.Root() + "/" + c.name;
    ASSERT_TRUE(QDir().mkpath(dir));
    const QString archive = dir + "/K7COM001.dat";
    if (c.zipOptions.isEmpty()) {
      ASSERT_TRUE(WriteFile(archive, c.content));
    } else {
      ASSERT_TRUE(WriteFile(dir + "/K7p.dat", c.content));
      QByteArray err;
      // The -j option drops the folder part, so the entry is called plain "K7p.dat" as in a cache
      // file written by the program.
      ASSERT_EQ(RunTool("zip", QStringList{"-q", "-j"} + c.zipOptions +
                                   QStringList{archive, dir + "/K7p.dat"},
                        nullptr, &err),
                0)
          << err.constData();
    }
    // The archive is read at two levels: this call tells the reason for a refusal, while
    // ReadParamCacheFile below gives just an image or none.
    const ZipEntryData entry =
        ReadEncryptedZipEntry(archive, ParamCachePassword(), ParamImage::kSize);
    EXPECT_EQ(entry.status, c.status);
    const auto image = ReadParamCacheFile(archive);
    EXPECT_EQ(bool(image), c.status == ZipReadStatus::Ok);
    if (image) {
      EXPECT_EQ(AsBytes(image->bytes), c.content);
    }
  }
  EXPECT_FALSE(ReadParamCacheFile(env.Root() + "/missing.dat"));
}

// The passwords are settings: a changed cache password is used for writing and reading.
TEST(ParamCacheTest, PasswordComesFromTheSettings) {
  ScopedK7Env env;
  const QByteArray defaultPassword = ParamCachePassword();
  ASSERT_EQ(defaultPassword.size(), 24);
  EXPECT_EQ(BackupArchivePassword().size(), 26);
  ASSERT_TRUE(K7App()->WriteProfileString("Archives", "CachePassword", "another secret"));
  EXPECT_EQ(ParamCachePassword(), "another secret");
  ParamImage image;
  FillPattern(image.bytes, 5);
  const QString path = ParamCachePath(9);
  ASSERT_TRUE(WriteParamCacheFile(path, image));
  // The file was written under the new password, so the earlier default must no longer open it.
  EXPECT_EQ(ReadEncryptedZipEntry(path, defaultPassword).status, ZipReadStatus::WrongPassword);
  ASSERT_TRUE(ReadParamCacheFile(path));
  EXPECT_EQ(ReadParamCacheFile(path)->bytes, image.bytes);
  ASSERT_TRUE(K7App()->WriteProfileString("Archives", "CachePassword", QString()));
  EXPECT_EQ(ParamCachePassword(), defaultPassword);
  // The file on disk still carries the other password. With the default back in force it counts as
  // no cache, which shows that a change of the setting does not re-encrypt existing files.
  EXPECT_FALSE(ReadParamCacheFile(path));
}

// Bit 1 of the feature flags decides what is saved: 0xFD has all the other bits set and still
// gives entry "0", while 0x02 alone gives entry "1" with the whole image.
TEST(DeviceImageZipTest, EntryChosenByProgramCountAndReadByPython) {
  K7_REQUIRE_TOOL("python3");
  ScopedK7Env env;
  std::vector<std::uint8_t> image(DeviceImage::kSize);
  FillPattern(image, 21);
  struct Case {
    std::uint8_t flags;
    const char* name;
  };
  const Case cases[] = {{0x00, "0"}, {0x01, "0"}, {0xFD, "0"}, {0x02, "1"}, {0x03, "1"}};
  for (const Case& c : cases) {
    // Without the cast the flags would be traced as a character instead of a number.
    SCOPED_TRACE(int(c.flags));
    image[DeviceImage::kFeatureFlagsOffset] = c.flags;
    const QString path = env.Root() + QStringLiteral("/backup%1.k7b").arg(c.flags);
    ASSERT_EQ(SaveDeviceImageZip(path, image), 0u);
    EXPECT_FALSE(QFile::exists(path + ".tmp"));

    // The status block lies behind sixteen programs of 32768 bytes, at 524288. Entry "0" is
    // therefore 32768 + 256 = 33024 bytes long, and its listing reads "0 33024 8 1".
    QByteArray expected;
    if (QByteArray(c.name) == "1") {
      expected = AsBytes(image);
    } else {
      // Program 0, then the status block of the device image (not program 1's first bytes).
      expected = AsBytes(std::span(image).first(32768)) +
                 AsBytes(std::span(image).subspan(524288, 256));
    }
    const PyView py = PythonRead(path, BackupArchivePassword(), path + ".py");
    EXPECT_EQ(py.listing, QByteArray(c.name) + " " + QByteArray::number(expected.size()) +
                              " 8 1\n");
    EXPECT_EQ(py.data, expected);
    EXPECT_EQ(ReadEncryptedZipEntry(path, BackupArchivePassword()).data, expected);
  }
}

// Zero means success, and any other result here is the id of the message text that LoadK7String
// loads. An image of the wrong size and a file that cannot be written have separate messages.
TEST(DeviceImageZipTest, FailuresReturnTheirMessageAndKeepThePreviousFile) {
  ScopedK7Env env;
  std::vector<std::uint8_t> image(DeviceImage::kSize);
  FillPattern(image, 31);
  const QString path = env.Root() + "/unit.k7b";

  EXPECT_EQ(LoadK7String(kMsgBackupInternalError), "Backup failed:\nInternal Error");
  EXPECT_EQ(LoadK7String(kMsgBackupFileWriteError), "Backup failed:\nFile write error");
  EXPECT_EQ(SaveDeviceImageZip(path, {}), kMsgBackupInternalError);
  EXPECT_EQ(SaveDeviceImageZip(path, std::span(image).first(DeviceImage::kSize - 1)),
            kMsgBackupInternalError);
  // A refused image must not leave even an empty file at the target path.
  EXPECT_FALSE(QFile::exists(path));

  ASSERT_EQ(SaveDeviceImageZip(path, image), 0u);
  const QByteArray before = ReadFile(path);
  // A folder in the way of the temporary file makes the write fail.
  ASSERT_TRUE(QDir().mkpath(path + ".tmp/blocker"));
  // Byte 5 belongs to program 0 and so to both kinds of entry. Changing it makes the new content
  // differ from the saved archive, so a replaced file could not pass for the old one.
  image[5] ^= 0xFF;
  EXPECT_EQ(SaveDeviceImageZip(path, image), kMsgBackupFileWriteError);
  EXPECT_EQ(ReadFile(path), before);
  // A target folder that cannot be created.
  ASSERT_TRUE(WriteFile(env.Root() + "/plainfile", "x"));
  // A regular file stands where the path needs a folder, so the folder cannot be created.
  EXPECT_EQ(SaveDeviceImageZip(env.Root() + "/plainfile/unit.k7b", image),
            kMsgBackupFileWriteError);
}

}  // namespace
