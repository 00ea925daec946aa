// MD5 digests checked against Python's hashlib: the RFC 1321 suite, every length from 0 to 300
// bytes, a few MB fed in ragged pieces, and a stream long enough to carry the bit count into
// its high word.
#include "core/CMd5.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QTemporaryDir>

#include <random>

namespace {

QByteArray RandomBytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  QByteArray b(qsizetype(n), Qt::Uninitialized);
  for (auto& c : b) c = char(rng() & 0xFF);
  return b;
}

bool WriteFile(const QString& path, const QByteArray& bytes) {
  QFile f(path);
  return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}

// The RFC 1321 test suite (A.5), digests as the RFC prints them.
const std::pair<const char*, const char*> kRfcSuite[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
     "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

}  // namespace

// Scenario: the RFC suite, each prefix of a random 300-byte buffer (every padding case: 55, 56,
// 63, 64 bytes ...) and 3 MB in ragged pieces give hashlib's digests, whole or piecewise.
TEST(Md5, MatchesHashlibWholeAndPiecewise) {
  K7_REQUIRE_TOOL("python3");
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray small = RandomBytes(300, 1);
  const QByteArray large = RandomBytes(3 * 1024 * 1024 + 17, 2);
  QByteArray rfc;
  for (const auto& [text, digest] : kRfcSuite) rfc += QByteArray(text) + '\n';
  ASSERT_TRUE(WriteFile(dir.filePath("small"), small));
  ASSERT_TRUE(WriteFile(dir.filePath("large"), large));
  ASSERT_TRUE(WriteFile(dir.filePath("rfc"), rfc));
  const QString script = QStringLiteral(
      "import hashlib, sys\n"
      "d = lambda b: print(hashlib.md5(b).hexdigest())\n"
      "for line in open(sys.argv[3], 'rb').read().split(b'\\n')[:-1]: d(line)\n"
      "small = open(sys.argv[1], 'rb').read()\n"
      "for n in range(len(small) + 1): d(small[:n])\n"
      "d(open(sys.argv[2], 'rb').read())\n");
  QByteArray out;
  ASSERT_EQ(k7test::RunTool(QStringLiteral("python3"),
                            {QStringLiteral("-c"), script, dir.filePath("small"),
                             dir.filePath("large"), dir.filePath("rfc")},
                            &out),
            0);
  const QList<QByteArray> expected = out.trimmed().split('\n');
  ASSERT_EQ(expected.size(), qsizetype(std::size(kRfcSuite)) + 301 + 1);

  int line = 0;
  for (const auto& [text, digest] : kRfcSuite) {
    EXPECT_EQ(Md5DigestHex(text, std::uint32_t(strlen(text))), QLatin1String(digest)) << text;
    EXPECT_EQ(QLatin1String(digest), QLatin1String(expected[line++])) << text;
  }

  std::mt19937 rng(3);
  for (std::uint32_t n = 0; n <= 300; ++n, ++line) {
    const QString want = QString::fromLatin1(expected[line]);
    ASSERT_EQ(Md5DigestHex(small.constData(), n), want) << "length " << n;
    // The same bytes in pieces of 0 to 70 bytes cross the block boundary everywhere.
    CMd5 md5;
    for (std::uint32_t at = 0; at < n;) {
      const std::uint32_t piece = std::min<std::uint32_t>(rng() % 71, n - at);
      md5.Update(small.constData() + at, piece);
      at += piece;
    }
    ASSERT_EQ(md5.FinalHex(), want) << "length " << n << " in pieces";
  }

  const QString want = QString::fromLatin1(expected[line]);
  EXPECT_EQ(Md5DigestHex(large.constData(), std::uint32_t(large.size())), want);
  CMd5 md5;
  for (qsizetype at = 0; at < large.size();) {
    const qsizetype piece = std::min<qsizetype>(rng() % 200000, large.size() - at);
    md5.Update(large.constData() + at, std::uint32_t(piece));
    at += piece;
  }
  EXPECT_EQ(md5.FinalHex(), want);

  // 64 single bytes equal one update of the 64 bytes.
  CMd5 bytewise;
  for (int i = 0; i < 64; ++i) bytewise.Update(small.constData() + i, 1);
  EXPECT_EQ(bytewise.FinalHex(), Md5DigestHex(small.constData(), 64));
}

// Scenario: 513 MiB pass 2^32 bits, so the low word of the bit count carries into the high
// word; the digest still matches hashlib over the same stream.
TEST(Md5, BitCountCarriesPast512MiB) {
  K7_REQUIRE_TOOL("python3");
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QByteArray block = RandomBytes(1024 * 1024 + 3, 4);  // odd size: blocks straddle updates
  ASSERT_TRUE(WriteFile(dir.filePath("block"), block));
  constexpr int kRepeats = 512;  // 512 * (1 MiB + 3) bytes > 2^29 bytes
  const QString script = QStringLiteral(
      "import hashlib, sys\n"
      "b = open(sys.argv[1], 'rb').read()\n"
      "h = hashlib.md5()\n"
      "for _ in range(%1): h.update(b)\n"
      "print(h.hexdigest())\n").arg(kRepeats);
  QByteArray out;
  ASSERT_EQ(k7test::RunTool(QStringLiteral("python3"),
                            {QStringLiteral("-c"), script, dir.filePath("block")}, &out),
            0);
  CMd5 md5;
  for (int i = 0; i < kRepeats; ++i) md5.Update(block.constData(), std::uint32_t(block.size()));
  EXPECT_EQ(md5.FinalHex(), QString::fromLatin1(out.trimmed()));
}
