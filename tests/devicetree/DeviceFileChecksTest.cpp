// Backup, update and data-file archives made with Info-ZIP, as the controllers' tools and the
// maker make them, read by the checks that run before a transfer is queued: every refusal
// carries the user's message and yields no data, every accepted file the exact bytes.
#include "devicetree/CDataArchive.h"
#include "devicetree/DeviceFileChecks.h"
#include "devicetree/DataFilePasswords.h"
#include "devicecomm/ArchivePasswords.h"
#include "devicecomm/DeviceImage.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <gtest/gtest.h>

#include <cstring>

namespace {

class DeviceFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    if (k7test::FindTool(QStringLiteral("zip")).isEmpty()) GTEST_SKIP() << "Info-ZIP zip not installed";
    dir = env.Root() + QStringLiteral("/files");
    ASSERT_TRUE(QDir().mkpath(dir));
  }
  QString Path(const QString& name) const { return dir + '/' + name; }
  void Write(const QString& path, const QByteArray& data) {
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    ASSERT_EQ(f.write(data), data.size());
  }
  // An archive of the given entries in order (entry i is "e<i>"), each encrypted with the
  // password unless it is empty, with an optional archive comment.
  QString Zip(const QString& name, const std::vector<QByteArray>& entries, const QByteArray& password,
              const QByteArray& comment = {}) {
    const QString sub = Path(name + QStringLiteral(".d"));
    QDir().mkpath(sub);
    QStringList args{QStringLiteral("-q"), QStringLiteral("-j"), QStringLiteral("-X")};
    if (!password.isEmpty()) args << QStringLiteral("-P") << QString::fromLatin1(password);
    const QString out = Path(name);
    args << out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const QString e = sub + QStringLiteral("/e%1").arg(i);
      Write(e, entries[i]);
      args << e;
    }
    EXPECT_EQ(k7test::RunTool(QStringLiteral("zip"), args), 0);
    if (!comment.isEmpty()) {
      Write(sub + QStringLiteral("/comment"), comment);
      EXPECT_EQ(k7test::RunTool(QStringLiteral("sh"),
                                {QStringLiteral("-c"), QStringLiteral("zip -q -z '%1' < '%2'").arg(out, sub + "/comment")}),
                0);
    }
    return out;
  }
  // An update program: a stub followed by the archive; `adjust` runs "zip -A" on it.
  QString UpdateProgram(const QString& name, const QString& archive, bool adjust) {
    QFile a(archive);
    EXPECT_TRUE(a.open(QIODevice::ReadOnly));
    const QString out = Path(name);
    Write(out, QByteArray(5000, 'M') + a.readAll());
    if (adjust) {
      EXPECT_EQ(k7test::RunTool(QStringLiteral("zip"), {QStringLiteral("-q"), QStringLiteral("-A"), out}), 0);
    }
    return out;
  }
  static QByteArray Pattern(qsizetype size, int seed) {
    QByteArray b(size, '\0');
    for (qsizetype i = 0; i < size; ++i) b[i] = char((i * 7 + seed + (i >> 9)) & 0xFF);
    return b;
  }
  static QByteArray FirmwareImage(const char* mark, const char* version) {
    QByteArray b = Pattern(qsizetype(kFirmwareMainSize), 1);
    std::memcpy(b.data() + 506, mark, 6);
    std::memcpy(b.data() + 514, version, 4);
    return b;
  }

  k7test::ScopedK7Env env;
  QString dir;
};

}  // namespace

TEST_F(DeviceFiles, RestoreAcceptsBothBackupFormsAndRefusesEachBadArchiveWithItsMessage) {
  const QByteArray pw = BackupArchivePassword();
  const QByteArray full = Pattern(qsizetype(DeviceImage::kSize), 3);
  QByteArray shortForm = Pattern(qsizetype(kBackupShortEntrySize), 5);

  DeviceFileLoad r = LoadRestoreImage(Zip("full.k7b", {full}, pw));
  ASSERT_TRUE(r.Ok()) << r.messageId;
  EXPECT_EQ(r.data, full);

  // The short form: block 0 and the device block land in place; the extension flag and
  // block stay zero rather than receiving a copy of the device block.
  r = LoadRestoreImage(Zip("short.k7b", {shortForm}, pw));
  ASSERT_TRUE(r.Ok()) << r.messageId;
  ASSERT_EQ(std::size_t(r.data.size()), DeviceImage::kSize);
  EXPECT_EQ(r.data.left(32768), shortForm.left(32768));
  EXPECT_EQ(r.data.mid(16 * 32768, 256), shortForm.mid(32768, 256));
  EXPECT_EQ(r.data.mid(16 * 32768 + 256), QByteArray(4 + 256, '\0'));
  EXPECT_EQ(r.data.mid(32768, 15 * 32768), QByteArray(15 * 32768, '\0'));

  struct Case {
    const char* what;
    QString path;
    unsigned message;
  };
  Write(Path("plain.k7b"), full);
  const Case cases[] = {
      {"missing file", Path("nothing.k7b"), kIdsFileNotFound},
      {"not an archive", Path("plain.k7b"), kIdsFileInvalid},
      {"unencrypted entry", Zip("open.k7b", {full}, {}), kIdsFileInvalid},
      {"wrong password", Zip("other.k7b", {full}, "not the password"), kIdsFileInvalid},
      {"entry between the two sizes", Zip("mid.k7b", {Pattern(40000, 1)}, pw), kIdsFileSizeInvalid},
      {"entry too small", Zip("small.k7b", {Pattern(100, 1)}, pw), kIdsFileSizeInvalid},
      {"entry too large", Zip("large.k7b", {Pattern(qsizetype(DeviceImage::kSize) + 1, 1)}, pw), kIdsFileSizeInvalid},
  };
  for (const Case& c : cases) {
    const DeviceFileLoad bad = LoadRestoreImage(c.path);
    EXPECT_EQ(bad.messageId, c.message) << c.what;
    EXPECT_TRUE(bad.data.isEmpty()) << c.what;
  }
}

TEST_F(DeviceFiles, FirmwareUpdateProgramIsReadAtItsAppendedArchive) {
  // The update program carries five entries; entry 0 is the 128 KB image, entry 1 the 64 KB
  // image, entry 4 the one with the weld number. Adjusted ("zip -A") and plain appended
  // archives both open; the version text comes from offset 514.
  const QByteArray pw = FirmwareArchivePassword();
  const QByteArray main = FirmwareImage("771234", "6.24");
  const QByteArray second = Pattern(65536, 11), weld = Pattern(65536, 44);
  const QString archive = Zip("fw.zip", {main, second, Pattern(10, 2), Pattern(10, 3), weld}, pw);
  for (const bool adjust : {true, false}) {
    const QString exe = UpdateProgram(adjust ? "K76adj.exe" : "K76raw.exe", archive, adjust);
    EXPECT_GT(FindArchiveStart(exe), adjust ? -1 : 0);
    DeviceFileLoad r = LoadFirmwareImages(exe, false, '7');
    ASSERT_TRUE(r.Ok()) << adjust;
    EXPECT_EQ(r.data, main);
    EXPECT_EQ(r.data2, second);
    r = LoadFirmwareImages(exe, true, '7');
    ASSERT_TRUE(r.Ok());
    EXPECT_EQ(r.data2, weld);
    const FirmwareFileInfo info = ReadFirmwareFileInfo(exe);
    EXPECT_TRUE(info.valid);
    EXPECT_EQ(info.versionText, QStringLiteral("6.24"));
  }

  // Refusals: no "77" mark, a type-'8' controller, an image of the wrong size, an unencrypted
  // image. None yields data, so nothing is queued and no item is marked.
  const QString noMark = UpdateProgram("K76nomark.exe", Zip("nm.zip", {FirmwareImage("761234", "6.30"), second}, pw), true);
  EXPECT_EQ(LoadFirmwareImages(noMark, false, '7').messageId, kIdsFileInvalid);
  const FirmwareFileInfo noMarkInfo = ReadFirmwareFileInfo(noMark);
  EXPECT_FALSE(noMarkInfo.valid);
  EXPECT_EQ(noMarkInfo.versionText, QStringLiteral("6.30"));
  const QString good = UpdateProgram("K76good.exe", archive, true);
  EXPECT_EQ(LoadFirmwareImages(good, false, '8').messageId, kIdsFileInvalid);
  const QString shortImg = UpdateProgram("K76short.exe", Zip("sh.zip", {main, Pattern(1000, 1)}, pw), true);
  EXPECT_EQ(LoadFirmwareImages(shortImg, false, '7').messageId, kIdsFileInvalid);
  const QString open = UpdateProgram("K76open.exe", Zip("op.zip", {main, second}, {}), true);
  EXPECT_EQ(LoadFirmwareImages(open, false, '7').messageId, kIdsFileInvalid);
  EXPECT_FALSE(ReadFirmwareFileInfo(open).valid);
  EXPECT_EQ(ReadFirmwareFileInfo(Path("none.exe")).versionText, QString());

  // The version falls back to offset 20 and then to 0.
  QByteArray at20 = Pattern(600, 0);
  std::memcpy(at20.data() + 514, "x.yz", 4);
  std::memcpy(at20.data() + 20, "5.07", 4);
  EXPECT_EQ(FirmwareImageVersion(at20), 507);
  std::memcpy(at20.data() + 20, "5-07", 4);
  EXPECT_EQ(FirmwareImageVersion(at20), 0);
}

TEST_F(DeviceFiles, FerloDataFileNeedsItsNameAndTwoMegabytes) {
  const QByteArray pw = FerloArchivePassword();
  const QByteArray data = Pattern(qsizetype(kFerloDataFileSize), 9);
  const QString good = Zip("FRL0line.bin", {data}, pw, "Line 4 weld data\nversion <2>");
  DeviceFileLoad r = LoadFerloDataFile(good);
  ASSERT_TRUE(r.Ok()) << r.messageId;
  EXPECT_EQ(r.data, data);
  EXPECT_TRUE(LoadFerloDataFile(Zip("frl1lower.bin", {data}, pw)).Ok());

  EXPECT_EQ(LoadFerloDataFile(Zip("data.bin", {data}, pw)).messageId, kIdsInvalidFileName);
  EXPECT_EQ(LoadFerloDataFile(Path("FRL9missing.bin")).messageId, kIdsFileNotFound);
  EXPECT_EQ(LoadFerloDataFile(Zip("FRL2small.bin", {Pattern(1024, 1)}, pw)).messageId, kIdsFileSizeInvalid);
  EXPECT_EQ(LoadFerloDataFile(Zip("FRL2open.bin", {data}, {})).messageId, kIdsFileSizeInvalid);

  // The browse-only panel shows the archive's comment and keeps OK for a file that extracts.
  const DataFileInfo info = ReadDataFileInfo(good, 1);
  EXPECT_TRUE(info.okEnabled);
  EXPECT_EQ(info.description, QStringLiteral("Line 4 weld data\r\nversion <2>"));
  EXPECT_FALSE(ReadDataFileInfo(Path("FRL9missing.bin"), 0).okEnabled);
}

TEST_F(DeviceFiles, K7pDataFileMustMatchTheControllersFirmware) {
  // A D7ar data archive holds the 64 KB data block at 0x40000 (type '7') or 0x50000 (type '8')
  // with the firmware byte at 0x5FF of that block; a type-'6' controller also takes a plain
  // 64 KB file.
  const int code = 500 + 124;
  QByteArray package7 = Pattern(0x60000, 4);
  package7[0x405FF] = char(124);
  QByteArray package8 = Pattern(0x60000, 6);
  package8[0x505FF] = char(124);
  const QString d7 = Zip("K624lang.bin", {package7}, D7arDataArchivePassword());
  const QString d8 = Zip("K624lang8.bin", {package8}, D7arDataArchivePassword());

  DeviceFileLoad r = LoadK7pDataFile(d7, code, '7');
  ASSERT_TRUE(r.Ok()) << r.messageId;
  EXPECT_EQ(r.data, package7.mid(0x40000, 0x10000));
  r = LoadK7pDataFile(d8, code, '8');
  ASSERT_TRUE(r.Ok()) << r.messageId;
  EXPECT_EQ(r.data, package8.mid(0x50000, 0x10000));
  EXPECT_TRUE(ReadDataFileInfo(d7, 2, code, '7').okEnabled);

  EXPECT_EQ(LoadK7pDataFile(d7, code + 1, '7').messageId, kIdsFileInvalid);
  EXPECT_FALSE(ReadDataFileInfo(d7, 2, code + 1, '7').okEnabled);
  EXPECT_EQ(LoadK7pDataFile(Zip("short.bin", {Pattern(0x40100, 1)}, D7arDataArchivePassword()), code, '7').messageId,
            kIdsFileInvalid);
  EXPECT_EQ(LoadK7pDataFile(Path("none.bin"), code, '7').messageId, kIdsFileNotFound);

  QByteArray plain = Pattern(65536, 8);
  plain[0x5FF] = char(124);
  Write(Path("K624plain.bin"), plain);
  r = LoadK7pDataFile(Path("K624plain.bin"), code, '6');
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.data, plain);
  EXPECT_TRUE(ReadDataFileInfo(Path("K624plain.bin"), 2, code, '6').okEnabled);
  EXPECT_EQ(LoadK7pDataFile(Path("K624plain.bin"), code, '7').messageId, kIdsFileInvalid);
}
