// Pure framing rules: the Rududori2 receiver's classes, the tagged frame addresses, and the
// result texts.
#include "core/K7Strings.h"
#include "devicecomm/ComResult.h"
#include "devicecomm/K7_COM.h"

#include <gtest/gtest.h>

namespace {

// The 16-bit sum of the body goes on low byte first, then ';'. Each char is cast to unsigned
// because a signed one would subtract for bytes from 0x80 up.
QByteArray Telegram(QByteArray body) {
  std::uint16_t s = 0;
  for (char c : body) s = static_cast<std::uint16_t>(s + static_cast<std::uint8_t>(c));
  body.append(char(s & 0xFF));
  body.append(char(s >> 8));
  body.append(';');
  return body;
}

int Classify(const QByteArray& b, int firmware = 124) {
  return K7_COM::ClassifyRududori2Frame(reinterpret_cast<const std::uint8_t*>(b.constData()),
                                        int(b.size()), firmware);
}

}  // namespace

TEST(K7ComFraming, Rududori2Classes) {
  // The explicit length keeps the trailing NUL in the body. The sum is 297 + 10 = 307 = 0x0133, so
  // byte 9 is 0x33, byte 10 is 0x01 and byte 11 is ';', the positions altered below.
  const QByteArray pru = Telegram(QByteArray("PRU2\1\2\3\4\0", 9));
  const QByteArray pushL = Telegram(QByteArray("L\1\0\0\0\2\0\0\0", 9));
  const QByteArray pre = Telegram("PRE2" + QByteArray(258, '\x11'));
  QByteArray prt = Telegram("PRT2" + QByteArray(258, '\x22'));
  QByteArray badEnd = pru;
  badEnd[11] = ':';
  QByteArray badLow = pru;
  badLow[9] = char(badLow[9] + 1);
  // Expected classes: 0 cannot be a telegram, 3 is a complete answer, 4 and 5 are a push under way
  // and complete. An unfinished answer is 2 from its third byte until the sum begins, but 1 before
  // that and while the sum or end byte is still due.
  const struct { const char* name; QByteArray bytes; int cls; } rows[] = {
      {"nothing", QByteArray(), 1},
      {"P", "P", 1},
      {"PR", "PR", 1},
      {"PRE", "PRE", 2},
      {"other first byte", "X", 0},
      {"other byte after PR", "PRX", 0},
      {"fourth byte not 2", "PRU3", 0},
      {"answer under way", pru.left(9), 2},
      {"sum low byte only", pru.left(10), 1},
      {"sum without end", pru.left(11), 1},
      {"complete answer", pru, 3},
      {"P1 answer", Telegram(QByteArray("P\1\0\0\6\2\4\0\0", 9)), 3},
      {"pushed under way", pushL.left(5), 4},
      {"pushed complete", pushL, 5},
      {"block answer", pre, 3},
      {"pushed block", prt, 5},
      {"bad end byte", badEnd, 0},
      {"bad low sum byte", badLow, 0},
  };
  for (const auto& r : rows) EXPECT_EQ(Classify(r.bytes), r.cls) << r.name;

  // Firmware 6.22/6.23 quirk: a "PRT2" whose sum is off in the way those versions get it
  // wrong ((R + L - S) & 0xFF23 == 2) is still a telegram; other firmware rejects it.
  prt[262] = char(static_cast<std::uint8_t>(prt[262]) + 2 - 0x22);
  // The true sum is 296 + 258 * 0x22 = 0x236C; the altered low byte makes it 0x234C. With L = 0x22
  // the difference is 0x234C + 0x22 - 0x236C = 2, which only the quirk accepts.
  EXPECT_EQ(Classify(prt, 122), 5);
  EXPECT_EQ(Classify(prt, 124), 0);
}

TEST(K7ComFraming, TaggedFrameAddresses) {
  // Part frames follow 2048 + 32 * (4 * station + bank) + (type - 32), with station = node + 8
  // when the third argument is 1. Bank 3 of station 15, type 63, gives 2048 + 32 * 63 + 31 = 4095.
  // Negative results are not frames: -1 means none is needed, while -1009 and -1016 reject the
  // block or the address.
  const struct { const char* name; BlockAddress a; unsigned bank; int frame; } rows[] = {
      {"plain address", BlockAddress(7631) << 8 | BlockAddress(24) << 32, 0, 7631},
      {"plain address too big", BlockAddress(8192) << 8 | BlockAddress(24) << 32, 0, -1016},
      {"status of station 0", MakeBlockAddress(0, 0, 0, 0, 24, 0, true), 0, 7632},
      {"error page 1 of station 15", MakeBlockAddress(0, 7, 1, 0, 26, 0, true), 0, 7679},
      {"measure 0 of station 0", MakeBlockAddress(0, 0, 0, 0, 8, 0, true), 0, 7680},
      {"measure 7 of station 15", MakeBlockAddress(0, 7, 1, 0, 15, 0, true), 0, 7807},
      {"header of bank 0, station 0", MakeBlockAddress(0, 0, 0, 0, 32, 0, true), 0, 2048},
      {"part 31 of bank 3, station 15", MakeBlockAddress(0, 7, 1, 3, 63, 0, true), 0, 4095},
      {"current bank kept", MakeBlockAddress(0, 0, 0, kBankKeep, 33, 0, true), 2, 32 * 65 + 33},
      {"write sets bit 15", MakeBlockAddress(0, 0, 0, 0, 0x80 | 32, 0, true), 0, 0x8000 | 2048},
      {"welding data: no frame", MakeBlockAddress(0, 0, 0, 0, 0, 0, true), 0, -1},
      {"node above 7", MakeBlockAddress(0, 8, 0, 0, 24, 0, true), 0, -1016},
      {"block type without frame", MakeBlockAddress(0, 0, 0, 0, 64, 0, true), 0, -1009},
      // Bank 4 of station 0 would be bank 0 of station 1.
      {"bank outside 0-3", MakeBlockAddress(0, 0, 0, 4, 33, 0, true), 0, -1009},
      {"bank 8", MakeBlockAddress(0, 0, 0, 8, 32, 0, true), 0, -1009},
  };
  // The bank argument matters to the kBankKeep row, where current bank 2 gives 2048 + 64 + 1 =
  // 2113, the same as 32 * 65 + 33.
  for (const auto& r : rows) EXPECT_EQ(K7_COM::MapTaggedAddress(r.a, r.bank), r.frame) << r.name;
}

TEST(K7ComFraming, ResultTexts) {
  CComResultTexts texts;
  EXPECT_EQ(texts.Text(12), QStringLiteral("Battery low Error"));
  EXPECT_EQ(texts.Text(20), QStringLiteral("K7 Tool has been disconnected"));
  // A number without a text yields an empty string.
  EXPECT_EQ(texts.Text(23), QString());
  // Loading the string resource replaces built-in wording, as results 12 and 20 show.
  texts.Reload(LoadK7String(kComResultStringId));
  EXPECT_EQ(texts.Text(12), QStringLiteral("WARNING: Battery low"));
  EXPECT_EQ(texts.Text(17), QStringLiteral("The K7p-Part contains no material data"));
  EXPECT_EQ(texts.Text(20), QStringLiteral("The server connection has been cut!"));
  EXPECT_EQ(texts.Text(22), QStringLiteral("The Material requires a K7p with firmware version 6.22 or higher"));
  // A language text with fewer entries keeps the built-in ones for the rest.
  texts.Reload(QStringLiteral("Kein Fehler\nZeitablauf"));
  // Lines are numbered from 0, so the second one is the text of result 1.
  EXPECT_EQ(texts.Text(1), QStringLiteral("Zeitablauf"));
  EXPECT_EQ(texts.Text(6), QStringLiteral("Invalid data block checksum"));
  // The kind separates a device that answered with a refusal from a damaged exchange and from a
  // failure of the line itself.
  EXPECT_EQ(ComResultKindOf(16), ComResultKind::DeviceRefused);
  EXPECT_EQ(ComResultKindOf(6), ComResultKind::ProtocolFault);
  EXPECT_EQ(ComResultKindOf(4), ComResultKind::Transport);
}
