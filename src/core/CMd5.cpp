/*
 * Computes an MD5 digest piece by piece. Init sets the starting state, Update may be called many
 * times with data of varying size, and FinalHex finishes. Update keeps an incomplete block in
 * m_block and passes each full 64 bytes to Transform, which folds them into m_state. The fill
 * level of m_block is not stored but derived from m_bitCount, so the two must change together.
 * FinalHex sends its padding through Update as well and thereby alters the context.
 */
#include "core/CMd5.h"

#include <bit>
#include <cstring>

namespace {

// LoadLe32 handles just these two byte orders, so a mixed order stops the build.
static_assert(std::endian::native == std::endian::little || std::endian::native == std::endian::big);

inline std::uint32_t LoadLe32(const std::uint8_t* p) {
  std::uint32_t v;
  // memcpy permits a source at any alignment. The bytes 01 02 03 04 give 0x04030201 on either kind
  // of machine.
  std::memcpy(&v, p, 4);
  if constexpr (std::endian::native == std::endian::big) v = __builtin_bswap32(v);
  return v;
}

// The four auxiliary functions of RFC 1321 in forms with fewer operations: F and G select bits
// by xor/and instead of and/or/not; the results are identical.
inline std::uint32_t F(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return z ^ (x & (y ^ z)); }
// Here z selects: a 1 bit takes x, a 0 bit takes y.
inline std::uint32_t G(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (z & (x ^ y)); }
inline std::uint32_t H(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return x ^ y ^ z; }
inline std::uint32_t I(std::uint32_t x, std::uint32_t y, std::uint32_t z) { return y ^ (x | ~z); }

// Expands to two statements, so it must not be the body of an if without braces. The callers
// rotate the variable names instead of moving values between a, b, c and d.
#define K7_MD5_STEP(f, a, b, c, d, x, t, s) \
  a += f(b, c, d) + (x) + (t);              \
  a = std::rotl(a, s) + b

}  // namespace

void CMd5::Init() {
  std::memset(m_block, 0, sizeof m_block);
  m_bitCount[0] = m_bitCount[1] = 0;
  m_state[0] = 0x67452301u;
  m_state[1] = 0xEFCDAB89u;
  m_state[2] = 0x98BADCFEu;
  m_state[3] = 0x10325476u;
}

void CMd5::Update(const void* data, std::uint32_t size) {
  const auto* in = static_cast<const std::uint8_t*>(data);
  // After 70 bytes the count is 560 bits; 560 >> 3 is 70, and 70 & 63 leaves 6 bytes waiting.
  std::uint32_t used = (m_bitCount[0] >> 3) & 63;  // bytes already waiting in the block
  const std::uint32_t low = m_bitCount[0] + (size << 3);
  // A sum smaller than the old value means the low word wrapped, so one is carried.
  if (low < m_bitCount[0]) ++m_bitCount[1];
  m_bitCount[0] = low;
  // Adds the three top bits that size << 3 lost. A size of 0x20000000 adds 0 to the low word and 1
  // here.
  m_bitCount[1] += size >> 29;

  if (used != 0) {
    const std::uint32_t room = 64 - used;
    // A size equal to the room goes on and completes the block. With 6 bytes waiting and 100
    // arriving, 58 fill the block and 42 are left for the next one.
    if (size < room) {
      std::memcpy(m_block + used, in, size);
      return;
    }
    std::memcpy(m_block + used, in, room);
    Transform(m_block);
    in += room;
    size -= room;
    used = 0;
  }
  // Whole blocks straight from the caller's buffer.
  for (; size >= 64; in += 64, size -= 64) Transform(in);
  // At most 63 bytes remain, so the block is never full when Update returns.
  std::memcpy(m_block, in, size);
}

void CMd5::Transform(const std::uint8_t* block) {
  std::uint32_t x[16];
  for (int i = 0; i < 16; ++i) x[i] = LoadLe32(block + 4 * i);
  std::uint32_t a = m_state[0], b = m_state[1], c = m_state[2], d = m_state[3];

  // The first round takes the words in order, 0 to 15.
  K7_MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
  K7_MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
  K7_MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
  K7_MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
  K7_MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
  K7_MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
  K7_MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
  K7_MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
  K7_MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
  K7_MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
  K7_MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
  K7_MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
  K7_MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
  K7_MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
  K7_MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
  K7_MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

  // The word index starts at 1 and grows by 5 modulo 16: 1, 6, 11, 0 and so on.
  K7_MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
  K7_MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
  K7_MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
  K7_MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
  K7_MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
  K7_MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
  K7_MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
  K7_MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
  K7_MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
  K7_MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
  K7_MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
  K7_MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
  K7_MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
  K7_MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
  K7_MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
  K7_MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

  // The word index starts at 5 and grows by 3 modulo 16: 5, 8, 11, 14, 1.
  K7_MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
  K7_MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
  K7_MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
  K7_MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
  K7_MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
  K7_MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
  K7_MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
  K7_MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
  K7_MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
  K7_MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
  K7_MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
  K7_MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
  K7_MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
  K7_MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
  K7_MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
  K7_MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

  // The word index starts at 0 and grows by 7 modulo 16: 0, 7, 14, 5.
  K7_MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
  K7_MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
  K7_MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
  K7_MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
  K7_MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
  K7_MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
  K7_MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
  K7_MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
  K7_MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
  K7_MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
  K7_MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
  K7_MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
  K7_MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
  K7_MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
  K7_MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
  K7_MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

  // Adding to the old state, not replacing it, chains this block to those before it.
  m_state[0] += a;
  m_state[1] += b;
  m_state[2] += c;
  m_state[3] += d;
}

QString CMd5::FinalHex() {
  std::uint8_t length[8];
  // The length is saved before padding, because Update counts the padding bits too.
  for (int i = 0; i < 4; ++i) {
    length[i] = std::uint8_t(m_bitCount[0] >> (8 * i));
    length[4 + i] = std::uint8_t(m_bitCount[1] >> (8 * i));
  }
  static const std::uint8_t kPadding[64] = {0x80};
  const std::uint32_t used = (m_bitCount[0] >> 3) & 63;
  // Brings the fill level to 56 and adds 1 to 64 bytes, so the 0x80 is always included. With 3
  // bytes waiting it adds 53; with 60 it adds 60, which runs into a further block; with 56 it uses
  // the whole array.
  Update(kPadding, used < 56 ? 56 - used : 120 - used);
  // These 8 bytes complete the block, so the last Transform runs here and m_state is final.
  Update(length, 8);

  static const char kHex[] = "0123456789abcdef";
  QString hex(32, QLatin1Char('0'));
  for (int i = 0; i < 16; ++i) {
    // Takes each word from its lowest byte up: byte 5 is m_state[1] >> 8. A word 0x67452301 would
    // print as "01234567".
    const std::uint8_t byte = std::uint8_t(m_state[i / 4] >> (8 * (i % 4)));
    hex[2 * i] = QLatin1Char(kHex[byte >> 4]);
    hex[2 * i + 1] = QLatin1Char(kHex[byte & 15]);
  }
  return hex;
}

QString Md5DigestHex(const void* data, std::uint32_t size) {
  CMd5 md5;
  md5.Update(data, size);
  return md5.FinalHex();
}
