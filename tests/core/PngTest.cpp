// The PNG decoder against QImage (libpng) on images made by make_png_fixtures.py: every colour
// type and bit depth, colour keys and palette alpha, Adam7 twins, every filter, odd chunking,
// and malformed images that must be refused. Also the premultiplied 32-bit pictures and the
// program's own icon strips.
#include "core/K7Png.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QMap>
#include <QSet>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>

namespace {

QByteArray ReadFile(const QString& path) {
  QFile f(path);
  return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

unsigned Decode(const QByteArray& bytes, std::vector<std::uint8_t>* rgba,
                CPngDecodeState* state = nullptr) {
  return DecodePng(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                   std::size_t(bytes.size()), rgba, state);
}

QByteArray AsBytes(const std::vector<std::uint8_t>& v) {
  return QByteArray(reinterpret_cast<const char*>(v.data()), qsizetype(v.size()));
}

// Where two RGBA buffers differ first, for a readable failure.
QString FirstDifference(const QByteArray& ours, const QByteArray& theirs, int width) {
  for (qsizetype i = 0; i + 3 < ours.size() && i + 3 < theirs.size(); i += 4)
    if (ours.mid(i, 4) != theirs.mid(i, 4))
      return QStringLiteral("pixel (%1,%2): ours %3, QImage %4")
          .arg(i / 4 % width).arg(i / 4 / width)
          .arg(QString::fromLatin1(ours.mid(i, 4).toHex()), QString::fromLatin1(theirs.mid(i, 4).toHex()));
  return QStringLiteral("sizes %1 and %2").arg(ours.size()).arg(theirs.size());
}

class PngFixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_dir = new QTemporaryDir;
    if (k7test::FindTool(QStringLiteral("python3")).isEmpty()) return;
    QByteArray err;
    const int rc = k7test::RunTool(
        QStringLiteral("python3"),
        {QStringLiteral(K7_SOURCE_DIR "/tests/core/make_png_fixtures.py"), s_dir->path()},
        nullptr, &err);
    s_ready = rc == 0;
    if (!s_ready) std::fprintf(stderr, "fixture generator failed: %s\n", err.constData());
  }
  static void TearDownTestSuite() {
    delete s_dir;
    s_dir = nullptr;
  }
  void SetUp() override {
    if (k7test::FindTool(QStringLiteral("python3")).isEmpty()) GTEST_SKIP() << "python3 not installed";
    ASSERT_TRUE(s_ready);
  }
  static QString Path(const QString& name) { return s_dir->filePath(name); }

  static inline QTemporaryDir* s_dir = nullptr;
  static inline bool s_ready = false;
};

}  // namespace

// Scenario: each image of the manifest decodes as it says: like QImage, like its plain twin,
// to given pixels, or refused with the given error (and then nothing is returned).
TEST_F(PngFixtures, DecodesLikeQImageAndRefusesMalformed) {
  // Malformed images that libpng refuses as well; for the others it only warns or guesses.
  const QSet<QString> qimageRefuses = {
      QStringLiteral("width0.png"), QStringLiteral("height0.png"),
      QStringLiteral("unknown_critical.png"), QStringLiteral("bad_depth.png"),
      QStringLiteral("bad_interlace.png"), QStringLiteral("bad_filter.png")};
  QMap<QString, QByteArray> decoded;
  int same = 0, refused = 0;
  const QList<QByteArray> lines = ReadFile(Path(QStringLiteral("manifest.txt"))).trimmed().split('\n');
  ASSERT_GT(lines.size(), 100);
  for (const QByteArray& line : lines) {
    const QList<QByteArray> fields = line.split('\t');
    ASSERT_GE(fields.size(), 2) << line.constData();
    const QString name = QString::fromLatin1(fields[0]);
    const QByteArray expectation = fields[1];
    SCOPED_TRACE(name.toStdString() + " " + expectation.toStdString());
    const QByteArray bytes = ReadFile(Path(name));
    std::vector<std::uint8_t> rgba;
    CPngDecodeState state;
    const unsigned error = Decode(bytes, &rgba, &state);
    EXPECT_EQ(state.error, error);

    if (expectation.startsWith("fail:")) {
      ++refused;
      EXPECT_EQ(error, expectation.mid(5).toUInt());
      EXPECT_TRUE(rgba.empty());
      EXPECT_TRUE(CreatePngDibSection(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                      std::size_t(bytes.size()), nullptr, nullptr).isNull());
      if (qimageRefuses.contains(name)) {
        EXPECT_TRUE(QImage(Path(name)).isNull()) << "QImage accepts it";
      }
      continue;
    }
    ASSERT_EQ(error, unsigned(kPngOk));
    ASSERT_EQ(rgba.size(), std::size_t(state.width) * state.height * 4);
    const QByteArray ours = AsBytes(rgba);
    decoded.insert(name, ours);

    if (fields.size() > 2) {
      EXPECT_EQ(ours.toHex(), fields[2].mid(7));
    }
    if (expectation.startsWith("pixels:")) {
      EXPECT_EQ(ours.toHex(), expectation.mid(7));
      continue;
    }
    ++same;
    const QImage theirs = QImage(Path(name)).convertToFormat(QImage::Format_RGBA8888);
    ASSERT_FALSE(theirs.isNull());
    ASSERT_EQ(theirs.width(), int(state.width));
    ASSERT_EQ(theirs.height(), int(state.height));
    QByteArray reference;
    for (int y = 0; y < theirs.height(); ++y)
      reference.append(reinterpret_cast<const char*>(theirs.constScanLine(y)), theirs.width() * 4);
    // QImage keeps no colour in fully transparent pixels; ours keeps it (checked by the pixels
    // the generator computed), so only the alpha of those pixels is compared here.
    QByteArray comparable = ours;
    for (qsizetype i = 0; i + 3 < comparable.size() && i + 3 < reference.size(); i += 4)
      if (comparable[i + 3] == 0 && reference[i + 3] == 0)
        comparable[i] = comparable[i + 1] = comparable[i + 2] = reference[i] = reference[i + 1] =
            reference[i + 2] = 0;
    EXPECT_TRUE(comparable == reference) << FirstDifference(comparable, reference, int(state.width)).toStdString();
    if (expectation.startsWith("twin:")) {
      const QString twin = QString::fromLatin1(expectation.mid(5));
      ASSERT_TRUE(decoded.contains(twin));
      EXPECT_TRUE(ours == decoded.value(twin)) << "differs from its plain twin";
    }
  }
  EXPECT_GT(same, 100);
  EXPECT_GT(refused, 10);
}

// Scenario: the 32-bit picture keeps the orientation and premultiplies as channel * alpha >> 8:
// opaque red 255 becomes 254, red 255 at alpha 128 becomes 127, a transparent pixel is all 0.
TEST_F(PngFixtures, PremultipliedPictureRoundsDown) {
  const QByteArray bytes = ReadFile(Path(QStringLiteral("premultiply.png")));
  int width = -1, height = -1;
  const QImage picture = CreatePngDibSection(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                             std::size_t(bytes.size()), &width, &height);
  ASSERT_FALSE(picture.isNull());
  EXPECT_EQ(width, 4);
  EXPECT_EQ(height, 1);
  EXPECT_EQ(picture.format(), QImage::Format_ARGB32_Premultiplied);
  // Memory order of each pixel: blue, green, red, alpha.
  EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(picture.constScanLine(0)), 16).toHex(),
            QByteArray("0000feff" "00007f80" "00000000" "0c193240"));

  // A picture with several rows stays upright: row 0 is the image's top row.
  const QByteArray strip = ReadFile(Path(QStringLiteral("type6_depth8_20x17.png")));
  std::vector<std::uint8_t> rgba;
  ASSERT_EQ(Decode(strip, &rgba), unsigned(kPngOk));
  const QImage tall = CreatePngDibSection(reinterpret_cast<const std::uint8_t*>(strip.constData()),
                                          std::size_t(strip.size()), nullptr, nullptr);
  ASSERT_EQ(tall.size(), QSize(20, 17));
  for (int y : {0, 16}) {
    const auto* px = reinterpret_cast<const std::uint8_t*>(tall.constScanLine(y));
    const std::uint8_t* in = &rgba[std::size_t(y) * 20 * 4];
    EXPECT_EQ(px[2], (in[0] * in[3]) >> 8) << "row " << y;
    EXPECT_EQ(px[3], in[3]) << "row " << y;
  }
}

// Scenario: inputs broken before any chunk is read are refused with their reason.
TEST_F(PngFixtures, RefusesBrokenHeaders) {
  const QByteArray good = ReadFile(Path(QStringLiteral("type2_depth8_3x2.png")));
  ASSERT_EQ(Decode(good, nullptr), unsigned(kPngOk));
  QByteArray badSignature = good;
  badSignature[1] = 'Q';
  QByteArray notIhdr = good;
  notIhdr[12] = 'X';
  QByteArray badChunkLength = good;
  badChunkLength[33] = char(0x80);  // the chunk after IHDR claims 2 GiB
  const struct {
    const char* name;
    QByteArray bytes;
    unsigned error;
  } cases[] = {
      {"empty", QByteArray(), kPngErrEmpty},
      {"28 bytes", good.left(28), kPngErrTooShort},
      {"signature", badSignature, kPngErrSignature},
      {"first chunk not IHDR", notIhdr, kPngErrNoHeader},
      {"chunk length top bit", badChunkLength, kPngErrChunkBounds},
      {"no IEND", good.left(good.size() - 12), kPngErrNoEnd},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> rgba{1, 2, 3};
    EXPECT_EQ(Decode(c.bytes, &rgba), c.error) << c.name;
    EXPECT_TRUE(rgba.empty()) << c.name;
  }
}

// Scenario: a 65-byte image whose header claims 16384 x 16384 pixels of 16-bit RGBA (2 GiB
// of scanlines) but whose data inflates to nothing is refused without the memory its header
// claims: the decoder runs under an address-space limit of 512 MiB above what the process
// already uses.
TEST(PngLimits, HugeHeaderWithoutDataCostsNoMemory) {
  const QByteArray png = QByteArray::fromHex(
      "89504e470d0a1a0a0000000d4948445200004000000040001006000000f958ccc70000000849444154789c"
      "030000000001480689d20000000049454e44ae426082");
  ASSERT_EQ(png.size(), 65);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto decodeUnderLimit = [&png] {
    long pages = 0;
    if (FILE* f = std::fopen("/proc/self/statm", "r")) {
      if (std::fscanf(f, "%ld", &pages) != 1) pages = 0;
      std::fclose(f);
    }
    const rlim_t allowed = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (rlim_t(512) << 20);
    rlimit limit{};
    limit.rlim_cur = limit.rlim_max = allowed;
    if (pages == 0 || setrlimit(RLIMIT_AS, &limit) != 0) std::_Exit(100);
    std::vector<std::uint8_t> rgba;
    std::_Exit(int(Decode(png, &rgba)));
  };
  EXPECT_EXIT(decodeUnderLimit(),
      ::testing::ExitedWithCode(int(kPngErrShortData)), "");
}

// Scenario: every icon strip of the tree and the lists loads from the program's resources by
// its name in any case, with the strip geometry (69 square icons side by side), decodes like
// QImage, and has something drawn in every icon. Other types and unknown names give nothing.
TEST(PngResources, IconStripsLoadWithTheirGeometry) {
  for (const char* prefix : {"ImgList_", "ImgListGY_"}) {
    for (int size : {16, 22, 32, 48, 64}) {
      const QString name = QLatin1String(prefix) + QString::number(size);
      SCOPED_TRACE(name.toStdString());
      int width = 0, height = 0;
      const QImage strip = LoadPngResourceDib(name, QStringLiteral("PNG_FILE"), &width, &height);
      ASSERT_FALSE(strip.isNull());
      EXPECT_EQ(width, 69 * size);
      EXPECT_EQ(height, size);
      EXPECT_EQ(strip.size(), QSize(width, height));

      const QByteArray bytes = ReadFile(QStringLiteral(":/icons/") + name.toUpper() + ".png");
      std::vector<std::uint8_t> rgba;
      CPngDecodeState state;
      ASSERT_EQ(Decode(bytes, &rgba, &state), unsigned(kPngOk));
      EXPECT_EQ(state.colourType, 6);
      EXPECT_EQ(state.bitDepth, 8);
      const QImage theirs = QImage::fromData(bytes).convertToFormat(QImage::Format_RGBA8888);
      QByteArray reference;
      for (int y = 0; y < theirs.height(); ++y)
        reference.append(reinterpret_cast<const char*>(theirs.constScanLine(y)), theirs.width() * 4);
      EXPECT_TRUE(AsBytes(rgba) == reference);

      for (int icon = 0; icon < 69; ++icon) {
        int opaque = 0;
        for (int y = 0; y < size; ++y)
          for (int x = icon * size; x < (icon + 1) * size; ++x)
            opaque += qAlpha(strip.pixel(x, y)) > 128;
        EXPECT_GT(opaque, size) << "icon " << icon << " is (nearly) empty";
      }
    }
  }
  int width = -1;
  EXPECT_TRUE(LoadPngResourceDib(QStringLiteral("IMGLIST_16"), QStringLiteral("BITMAP"), &width,
                                 nullptr).isNull());
  EXPECT_EQ(width, 0);
  EXPECT_TRUE(LoadPngResourceDib(QStringLiteral("IMGLIST_17"), QStringLiteral("PNG_FILE"), nullptr,
                                 nullptr).isNull());
}
