/*
 * Converts between bytes and UTF-16 one character at a time, with a single table serving both
 * directions: indexed for decoding, searched for encoding.
 */
#include "core/Cp1252.h"

namespace {

// Code points of the bytes 0x80-0x9F.
constexpr char16_t kHigh[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0x008D, 0x017D, 0x008F,  // 88-8F
    0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,  // 98-9F
};

}  // namespace

char16_t Cp1252ToUnicode(unsigned char byte) {
  // Byte 0x80 reads entry 0, U+20AC.
  if (byte >= 0x80 && byte < 0xA0) return kHigh[byte - 0x80];
  return byte;
}

char ToCp1252Char(char16_t ch) {
  // U+0080 to U+009F must go through the table: U+0081 is found at index 1 and gives 0x81, while
  // U+0080 has no entry and gives '?'.
  if (ch < 0x80 || (ch >= 0xA0 && ch <= 0xFF)) return static_cast<char>(ch);
  for (int i = 0; i < 32; ++i)
    if (kHigh[i] == ch) return static_cast<char>(0x80 + i);
  return '?';
}

QString FromCp1252(QByteArrayView bytes) {
  QString out(bytes.size(), Qt::Uninitialized);
  QChar* d = out.data();
  for (qsizetype i = 0; i < bytes.size(); ++i)
    d[i] = QChar(Cp1252ToUnicode(static_cast<unsigned char>(bytes[i])));
  return out;
}

QByteArray ToCp1252(QStringView text) {
  // Sized for one byte per UTF-16 unit; surrogate pairs need fewer, hence the final truncate.
  QByteArray out(text.size(), Qt::Uninitialized);
  char* d = out.data();
  qsizetype n = 0;
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar c = text[i];
    // A surrogate pair is one character the code page cannot hold: one '?', not two.
    if (c.isHighSurrogate() && i + 1 < text.size() && text[i + 1].isLowSurrogate()) ++i;
    d[n++] = ToCp1252Char(c.unicode());
  }
  out.truncate(n);
  return out;
}
