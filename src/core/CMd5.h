#pragma once
// MD5 digest (RFC 1321), used to compare files and to check data blocks of the automation
// interface. Digests are handed out as 32 lower-case hexadecimal digits.
#include <QString>

#include <cstdint>

class CMd5 {
 public:
  CMd5() { Init(); }

  // Starts a new digest: empty block, bit count 0, the RFC 1321 initial chaining values.
  void Init();

  // Adds `size` bytes; every block that becomes full is compressed at once.
  void Update(const void* data, std::uint32_t size);

  // The compression function on one 64-byte block.
  void Transform(const std::uint8_t* block);

  // Pads the message (0x80, zeros up to 56 mod 64, the 64-bit bit count little-endian) and
  // returns the digest as 32 lower-case hex digits. The context is not reset: call Init()
  // before digesting another message.
  QString FinalHex();

 private:
  std::uint8_t m_block[64];      // the partly filled input block
  std::uint32_t m_bitCount[2];   // message length in bits: low word, high word
  std::uint32_t m_state[4];      // chaining values A, B, C, D
};

// The digest of one buffer as 32 lower-case hex digits.
QString Md5DigestHex(const void* data, std::uint32_t size);
