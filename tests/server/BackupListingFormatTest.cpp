// The /BACKUP listings of an image in memory: the HTML frame line by line, part titles by the
// group setting, which programs and parts are listed, and a failed write that leaves nothing.
#include "devicecomm/DeviceImage.h"
#include "partdata/PartEnvironment.h"
#include "server/BackupCommand.h"
#include "support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringDecoder>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using ImageSpan = std::span<const uint8_t, DeviceImage::kSize>;

// One-program image of a current controller named "Cell <7> & Co" with parts in use at group 0
// part 1, group 1 part 5 and (visible only with 16 programs) program 1 group 0 part 2.
std::vector<uint8_t> ListingImage(bool sixteenPrograms) {
  std::vector<uint8_t> image(DeviceImage::kSize, 0);
  for (unsigned e : {0u, 1u}) {
    for (unsigned g = 0; g < 4; ++g) {
      uint8_t* h = image.data() + DeviceImage::BlockOffset(e, g, 0);
      std::memset(h, 0x20, 256);
      std::memset(h + 97, 0, 31);
      h[1] = 1;
      std::memcpy(h + 16, "99.999Ar", 8);
    }
    std::memcpy(image.data() + DeviceImage::BlockOffset(e, 1, 0) + 236, "1.3.0.0\0\0\0" "2.0.4.2", 17);
  }
  std::memcpy(image.data() + 129, "Cell <7> & Co", 13);
  image[DeviceImage::BlockOffset(0, 0, 0) + 97] = 0x80;
  image[DeviceImage::BlockOffset(0, 1, 0) + 97 + 4] = 0x80;
  image[DeviceImage::BlockOffset(1, 0, 0) + 97 + 1] = 0x80;
  uint8_t* status = image.data() + DeviceImage::kStatusOffset;
  status[StatusField::kFirmwareCode] = 124;
  status[StatusField::kHighestGroup] = 7;  // more than the four groups a program has
  status[StatusField::kFeatureFlags] = sixteenPrograms ? DeviceImage::kSixteenProgramsBit : 0;
  return image;
}

QString Decode(const QByteArray& bytes) {
  QStringDecoder utf16le(QStringDecoder::Utf16LE);
  return utf16le(bytes.mid(2));
}

QStringList Titles(const QString& text, const QStringList& candidates) {
  QStringList found;
  for (const QString& t : candidates)
    if (text.contains(t)) found << t;
  return found;
}

TEST(BackupListingFormatTest, HtmlFrameAndTitles) {
  k7test::ScopedK7Env env;
  const std::vector<uint8_t> image = ListingImage(false);
  const QString file = env.Root() + "/listing.html";
  CPartEnvironment::Get().SetUseGroups(true);
  ASSERT_EQ(WriteBackupListing(file, BackupOutput::Html, ImageSpan(image.data(), DeviceImage::kSize)), 0u);
  QFile f(file);
  ASSERT_TRUE(f.open(QIODevice::ReadOnly));
  const QByteArray bytes = f.readAll();
  ASSERT_TRUE(bytes.startsWith("\xFF\xFE"));
  const QString text = Decode(bytes);
  const QStringList lines = text.split(QStringLiteral("\r\n"));
  const QStringList head = {
      "<!DOCTYPE HTML PUBLIC \"-//IETF//DTD HTML 2.0//EN\">", "<HTML>", "<HEAD>",
      "<TITLE>Cell &lt;7&gt; &amp; Co</TITLE>", "<STYLE TYPE=\"text/css\">",
      "TABLE{empty-cells:show;border-width:0;}", "BODY", "{", "  font-family:Arial;",
      "  font-size:12px;", "  color:#000000; ", "  background-color: #FFFFFF;", "}", "</STYLE>",
      "</HEAD>", "<BODY>", "<TABLE SUMMARY=\"&nbsp;\"><TR><TD>", "<TABLE SUMMARY=\"&nbsp;\" style="};
  ASSERT_GE(lines.size(), head.size());
  for (qsizetype i = 0; i < head.size(); ++i) EXPECT_TRUE(lines[i].startsWith(head[i])) << lines[i].toStdString();
  EXPECT_TRUE(text.endsWith(QStringLiteral("</TD></TR></TABLE>\r\n</BODY>\r\n</HTML>\r\n")));
  EXPECT_TRUE(text.contains(QStringLiteral(
      "&nbsp;</TD></TR><TR><TD><FONT SIZE=-1 FACE=\"Arial\"> G0P01 </FONT></TD></TR><TR><TD>\r\n")));
  EXPECT_EQ(Titles(text, {"G0P01", "G1P05", "G4P02"}), QStringList({"G0P01", "G1P05"}));
  EXPECT_EQ(QDir(env.Root()).entryList(QDir::Files | QDir::Hidden), QStringList{"listing.html"});
  CPartEnvironment::Get().Reset();
}

// Text and CSV carry the same parts; seam numbers without groups; program 1 only on a
// controller with 16 programs.
TEST(BackupListingFormatTest, TitlesBySettingAndProgramCount) {
  struct Case {
    const char* what;
    BackupOutput output;
    bool groups, sixteen;
    QStringList titles;
  };
  const QStringList all = {"G0P01", "G1P05", "G4P02", "Seam 0001", "Seam 0036", "Seam 0126"};
  const Case cases[] = {
      {"text, groups", BackupOutput::Text, true, false, {"G0P01", "G1P05"}},
      {"csv, seams", BackupOutput::Csv, false, false, {"Seam 0001", "Seam 0036"}},
      {"csv, seams, 16 programs", BackupOutput::Csv, false, true, {"Seam 0001", "Seam 0036", "Seam 0126"}},
      {"text, groups, 16 programs", BackupOutput::Text, true, true, {"G0P01", "G1P05", "G4P02"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    CPartEnvironment::Get().SetUseGroups(c.groups);
    const std::vector<uint8_t> image = ListingImage(c.sixteen);
    const QString text = MakeBackupListing(c.output, ImageSpan(image.data(), DeviceImage::kSize));
    EXPECT_EQ(Titles(text, all), c.titles);
    // Each title stands on a line of its own after an empty line.
    for (const QString& t : c.titles) EXPECT_TRUE(text.contains("\r\n\r\n" + t + "\r\n")) << t.toStdString();
  }
  CPartEnvironment::Get().Reset();
}

TEST(BackupListingFormatTest, UnwritableTargetLeavesNothing) {
  k7test::ScopedK7Env env;
  const std::vector<uint8_t> image = ListingImage(false);
  const ImageSpan span(image.data(), DeviceImage::kSize);
  EXPECT_EQ(WriteBackupListing(env.Root() + "/missing/x.csv", BackupOutput::Csv, span), 63058u);
  EXPECT_FALSE(QDir(env.Root() + "/missing").exists());
  // A folder in the way: it stays, and no temporary file is left beside it.
  ASSERT_TRUE(QDir(env.Root()).mkdir("taken.txt"));
  const QStringList before = QDir(env.Root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
  EXPECT_EQ(WriteBackupListing(env.Root() + "/taken.txt", BackupOutput::Text, span), 63058u);
  EXPECT_TRUE(QFileInfo(env.Root() + "/taken.txt").isDir());
  EXPECT_EQ(QDir(env.Root()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), before);
}

TEST(BackupListingFormatTest, OutputByExtension) {
  EXPECT_EQ(BackupOutputFor("a/b.HTML"), BackupOutput::Html);
  EXPECT_EQ(BackupOutputFor("b.htm"), BackupOutput::Html);
  EXPECT_EQ(BackupOutputFor("b.Txt"), BackupOutput::Text);
  EXPECT_EQ(BackupOutputFor("b.CSV"), BackupOutput::Csv);
  EXPECT_EQ(BackupOutputFor("b.html.k7b"), BackupOutput::Archive);
  EXPECT_EQ(BackupOutputFor("csv"), BackupOutput::Archive);
}

}  // namespace
