#pragma once
// Fixed-size byte records of the part editor. The bytes are the stored or transmitted form
// (little-endian, packed); accessors decode them field by field, never by casting a struct.
#include <QByteArray>
#include <QByteArrayView>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <span>

template <int N>
class CByteRecord {
 public:
  static constexpr int kSize = N;

  // A new record is all 0xFF: the "nothing stored" pattern of the controllers.
  CByteRecord() { m_bytes.fill(0xFF); }

  // Copies the first N bytes of the block; missing bytes stay 0xFF. Never reads more than
  // the block holds.
  static CByteRecord FromBytes(std::span<const uint8_t> block) {
    CByteRecord r;
    std::memcpy(r.m_bytes.data(), block.data(), std::min<size_t>(block.size(), N));
    return r;
  }

  // Offsets outside the record read as 0 and are not written: a descriptor row with a bad
  // offset must not reach memory beyond the record.
  uint8_t U8(int offset) const { return In(offset, 1) ? m_bytes[offset] : 0; }
  void SetU8(int offset, uint8_t v) {
    if (In(offset, 1)) m_bytes[offset] = v;
  }
  uint16_t U16(int offset) const {
    return In(offset, 2) ? uint16_t(m_bytes[offset] | (m_bytes[offset + 1] << 8)) : 0;
  }
  void SetU16(int offset, uint16_t v) {
    if (!In(offset, 2)) return;
    m_bytes[offset] = uint8_t(v);
    m_bytes[offset + 1] = uint8_t(v >> 8);
  }
  uint32_t U32(int offset) const {
    if (!In(offset, 4)) return 0;
    return uint32_t(m_bytes[offset]) | (uint32_t(m_bytes[offset + 1]) << 8) |
           (uint32_t(m_bytes[offset + 2]) << 16) | (uint32_t(m_bytes[offset + 3]) << 24);
  }
  void SetU32(int offset, uint32_t v) {
    if (!In(offset, 4)) return;
    for (int i = 0; i < 4; ++i) m_bytes[offset + i] = uint8_t(v >> (8 * i));
  }
  bool Has(int offset, uint8_t mask) const { return (U8(offset) & mask) != 0; }
  void SetBits(int offset, uint8_t mask) { SetU8(offset, U8(offset) | mask); }
  void ClearBits(int offset, uint8_t mask) { SetU8(offset, U8(offset) & uint8_t(~mask)); }

  // Raw bytes of a field, cut to the record.
  QByteArray Bytes(int offset, int length) const {
    if (offset < 0 || length <= 0 || offset >= N) return {};
    length = std::min(length, N - offset);
    return QByteArray(reinterpret_cast<const char*>(m_bytes.data() + offset), length);
  }
  // Writes bytes into a field of the given length, padding with `pad`; never past the record.
  void SetBytes(int offset, QByteArrayView bytes, int length, char pad = ' ') {
    if (offset < 0 || length <= 0 || offset >= N) return;
    length = std::min(length, N - offset);
    for (int i = 0; i < length; ++i)
      m_bytes[offset + i] = uint8_t(i < bytes.size() ? bytes[i] : pad);
  }
  void Fill(int offset, int length, uint8_t v) {
    for (int i = 0; i < length; ++i) SetU8(offset + i, v);
  }

  uint8_t* data() { return m_bytes.data(); }
  const uint8_t* data() const { return m_bytes.data(); }
  static constexpr int size() { return N; }
  std::span<const uint8_t, N> span() const { return std::span<const uint8_t, N>(m_bytes); }
  QByteArray ToByteArray() const { return Bytes(0, N); }
  uint8_t& operator[](int i) { return m_bytes[i]; }
  uint8_t operator[](int i) const { return m_bytes[i]; }
  bool operator==(const CByteRecord& o) const { return m_bytes == o.m_bytes; }

 protected:
  static constexpr bool In(int offset, int len) { return offset >= 0 && offset + len <= N; }
  std::array<uint8_t, N> m_bytes;
};
