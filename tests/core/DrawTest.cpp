// Drawing helpers: the smallest fitting DIB and its ".bmp" file, fonts with Linux fallbacks,
// solid fills and rectangles in a parent.
#include "core/CFileOpDlg.h"
#include "core/K7Draw.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontInfo>
#include <QGuiApplication>
#include <QDir>
#include <QPainter>
#include <QTemporaryDir>
#include <QWidget>

#include <vector>

namespace {

std::uint32_t Le32(const QByteArray& b, int at) {
  return std::uint32_t(std::uint8_t(b[at])) | std::uint32_t(std::uint8_t(b[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(b[at + 2])) << 16 | std::uint32_t(std::uint8_t(b[at + 3])) << 24;
}
unsigned Le16(const QByteArray& b, int at) {
  return unsigned(std::uint8_t(b[at])) | unsigned(std::uint8_t(b[at + 1])) << 8;
}

// A picture whose pixels cycle through `colours` distinct colours, in a scattered order so that
// neighbouring pixels differ.
QImage MakePicture(int width, int height, int colours) {
  QImage image(width, height, QImage::Format_RGB32);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      const int i = ((y * width + x) * 7) % colours;
      image.setPixel(x, y, qRgb((i * 37) & 0xFF, (i * 11 + 3) & 0xFF, i >> 8 ? 200 : 17));
    }
  return image;
}

}  // namespace

// Scenario: pictures of 1, 16, 17, 256 and 257 colours in odd widths become DIBs of 4, 8 or 24
// bits with the exact header, palette size and padded rows; their ".bmp" files are read back
// pixel-identical by QImage and accepted by ImageMagick.
TEST(Bitmap, SmallestDibAndBmpFileReadBackByOthers) {
  struct Case {
    const char* name;
    int width, height, colours;
    int bits, rowBytes;
  };
  const Case cases[] = {
      {"one colour, 1 pixel", 1, 1, 1, 4, 4},
      {"one colour, width 9", 9, 3, 1, 4, 8},
      {"16 colours, width 9", 9, 4, 16, 4, 8},
      {"16 colours, width 17", 17, 3, 16, 4, 12},
      {"17 colours, width 9", 9, 4, 17, 8, 12},
      {"256 colours, width 13", 13, 21, 256, 8, 16},
      {"257 colours, width 9", 9, 29, 257, 24, 28},
      {"many colours, width 17", 17, 40, 600, 24, 52},
  };
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const bool haveIdentify = !k7test::FindTool(QStringLiteral("identify")).isEmpty();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const QImage picture = MakePicture(c.width, c.height, c.colours);
    QByteArray info, pixels;
    ASSERT_TRUE(BitmapToDib(picture, &info, &pixels));
    const int paletteEntries = c.bits == 4 ? 16 : c.bits == 8 ? 256 : 0;
    ASSERT_EQ(info.size(), 40 + 4 * paletteEntries);
    EXPECT_EQ(Le32(info, 0), 40u);
    EXPECT_EQ(Le32(info, 4), std::uint32_t(c.width));
    EXPECT_EQ(Le32(info, 8), std::uint32_t(c.height));
    EXPECT_EQ(Le16(info, 12), 1u);
    EXPECT_EQ(Le16(info, 14), unsigned(c.bits));
    EXPECT_EQ(Le32(info, 16), 0u);
    EXPECT_EQ(Le32(info, 20), std::uint32_t(c.rowBytes * c.height));
    for (int at = 24; at < 40; at += 4) EXPECT_EQ(Le32(info, at), 0u) << "offset " << at;
    EXPECT_EQ(pixels.size(), c.rowBytes * c.height);
    // Unused palette entries are FF FF FF FF.
    for (int i = c.colours; i < paletteEntries; ++i) ASSERT_EQ(Le32(info, 40 + 4 * i), 0xFFFFFFFFu);

    const QString path = dir.filePath(QString::fromLatin1(c.name).replace(' ', '_') + ".bmp");
    ASSERT_TRUE(SaveBitmapAsBmp(picture, path));
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray bytes = file.readAll();
    ASSERT_EQ(bytes.size(), 14 + info.size() + pixels.size());
    EXPECT_EQ(bytes.left(2), QByteArray("BM"));
    EXPECT_EQ(Le32(bytes, 2), std::uint32_t(bytes.size()));
    EXPECT_EQ(Le32(bytes, 6), 0u);
    EXPECT_EQ(Le32(bytes, 10), std::uint32_t(14 + info.size()));
    EXPECT_EQ(bytes.mid(14), info + pixels);

    const QImage back = QImage(path).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(back.isNull());
    EXPECT_EQ(back, picture) << "QImage reads other pixels back";

    if (haveIdentify) {
      QByteArray out;
      EXPECT_EQ(k7test::RunTool(QStringLiteral("identify"),
                                {QStringLiteral("-format"), QStringLiteral("%m %w %h"), path},
                                &out),
                0);
      // ImageMagick names a BMP with a 40-byte info header "BMP3".
      EXPECT_EQ(out.trimmed(), QStringLiteral("BMP3 %1 %2").arg(c.width).arg(c.height).toLatin1());
    }
  }
  if (!haveIdentify) GTEST_SKIP() << "identify not installed: ImageMagick check skipped";
}

// Scenario: a 3 x 2 picture, top row green, bottom row blue, red, blue. The palette lists the
// colours in the order they first appear with the bottom row first (blue, red, green), as
// blue-green-red-0 entries, and the first pixel of each byte sits in the high nibble.
TEST(Bitmap, PaletteOrderIsBottomUpAndNibblesHighFirst) {
  QImage picture(3, 2, QImage::Format_RGB32);
  picture.fill(qRgb(0, 255, 0));
  picture.setPixel(0, 1, qRgb(0, 0, 255));
  picture.setPixel(1, 1, qRgb(255, 0, 0));
  picture.setPixel(2, 1, qRgb(0, 0, 255));
  QByteArray info, pixels;
  ASSERT_TRUE(BitmapToDib(picture, &info, &pixels));
  EXPECT_EQ(info.mid(40, 12), QByteArray::fromHex("ff000000" "0000ff00" "00ff0000"));
  EXPECT_EQ(pixels, QByteArray::fromHex("01000000" "22200000"));

  // Only what was asked for is produced.
  QByteArray onlyInfo;
  EXPECT_TRUE(BitmapToDib(picture, &onlyInfo, nullptr));
  EXPECT_EQ(onlyInfo, info);
  EXPECT_FALSE(BitmapToDib(QImage(), &info, &pixels));
  EXPECT_TRUE(info.isEmpty());
}

// Scenario: a save into a missing folder fails for real and goes to the file-error dialog
// with the path; Retry after the folder was made writes the file, Ignore gives false.
TEST(Bitmap, FailedSaveAsksAndRetries) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QImage picture = MakePicture(5, 5, 3);
  const QString path = dir.filePath(QStringLiteral("missing/picture.bmp"));
  struct Restore {
    ~Restore() { SetFileOpDlgHandler({}, {}); }
  } restore;

  std::vector<QString> asked;
  SetFileOpDlgHandler([&](CFileOpDlg& dlg) {
    asked.push_back(dlg.GetFileName());
    EXPECT_EQ(dlg.GetMode(), CFileOpDlg::kSave);
    return int(CFileOpDlg::kIgnore);
  }, [] { return false; });
  EXPECT_FALSE(SaveBitmapAsBmp(picture, path));
  EXPECT_EQ(asked, std::vector<QString>{path});

  asked.clear();
  SetFileOpDlgHandler([&](CFileOpDlg& dlg) {
    asked.push_back(dlg.GetFileName());
    EXPECT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("missing")));
    return int(CFileOpDlg::kRetry);
  }, [] { return false; });
  EXPECT_TRUE(SaveBitmapAsBmp(picture, path));
  EXPECT_EQ(asked, std::vector<QString>{path});
  EXPECT_EQ(QImage(path).convertToFormat(QImage::Format_RGB32), picture);
}

// Scenario: Windows faces that Linux lacks resolve to DejaVu; size is in tenths.
TEST(Draw, FacesFallBackToDejaVu) {
  QFont font;
  CreateFaceFont(font, 120, QStringLiteral("Verdana"), true);
  EXPECT_EQ(font.pixelSize(), 12);
  EXPECT_EQ(font.weight(), QFont::Bold);
  const QFont mono = CreateFaceFontHandle(95, QStringLiteral("Lucida Sans Typewriter"), false);
  EXPECT_EQ(mono.pixelSize(), 9);
  EXPECT_EQ(mono.weight(), QFont::Normal);
  if (!QFontDatabase::families().contains(QStringLiteral("DejaVu Sans"))) {
    GTEST_SKIP() << "fonts-dejavu-core not installed";
  }
  if (!QFontDatabase::families().contains(QStringLiteral("Verdana"))) {
    EXPECT_EQ(QFontInfo(font).family(), QStringLiteral("DejaVu Sans"));
  }
  if (!QFontDatabase::families().contains(QStringLiteral("Lucida Sans Typewriter"))) {
    EXPECT_EQ(QFontInfo(mono).family(), QStringLiteral("DejaVu Sans Mono"));
    EXPECT_TRUE(QFontInfo(mono).fixedPitch());
  }
}

// Scenario: fills cover exactly the rectangle (right and bottom edges excluded) and an empty
// or missing rectangle paints nothing; palette colours swap to RGB for HTML.
TEST(Draw, SolidFillsAndPaletteColours) {
  QImage canvas(4, 4, QImage::Format_RGB32);
  canvas.fill(Qt::white);
  {
    QPainter painter(&canvas);
    FillSolidColorXY(&painter, 1, 1, 2, 2, GetPaletteColor(58, false));
    FillSolidColorXY(&painter, 0, 0, 0, 3, K7Rgb(0, 0, 0));
    FillSolidColor(&painter, nullptr, K7Rgb(0, 0, 0));
  }
  int filled = 0;
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 4; ++x) {
      if (canvas.pixel(x, y) == qRgb(255, 255, 255)) continue;
      ++filled;
      EXPECT_EQ(canvas.pixel(x, y), qRgb(168, 53, 63)) << x << "," << y;
      EXPECT_TRUE(x >= 1 && x <= 2 && y >= 1 && y <= 2) << x << "," << y;
    }
  EXPECT_EQ(filled, 4);

  EXPECT_EQ(GetPaletteColorHtml(58, false), 0xA8353Fu);
  EXPECT_EQ(GetPaletteColor(51, true), K7Rgb(229, 229, 229));
  EXPECT_EQ(GetPaletteColor(51, false), K7Rgb(240, 240, 240));
  EXPECT_EQ(GetPaletteColor(0, false), K7Rgb(255, 255, 255));
  const QColor base = QGuiApplication::palette().color(QPalette::Base);
  EXPECT_EQ(K7ColorToQColor(GetPaletteColor(61, true)), base.toRgb());
}

// Scenario: a widget two levels below the parent reports its rectangle in the parent's
// client coordinates.
TEST(Draw, RectInParentAcrossNestedWidgets) {
  QWidget parent;
  parent.setGeometry(100, 100, 300, 200);
  auto* box = new QWidget(&parent);
  box->setGeometry(10, 20, 150, 100);
  auto* child = new QWidget(box);
  child->setGeometry(5, 7, 30, 40);
  EXPECT_EQ(GetRectInParent(child, &parent), QRect(15, 27, 30, 40));
}
