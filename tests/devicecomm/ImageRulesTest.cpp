// Rules of the parameter image (which blocks it keeps and answers) and of the live-log records
// built from pushed telegrams.
#include "devicecomm/ParamImage.h"
#include "devicecomm/Pro2LogMessage.h"

#include <gtest/gtest.h>

#include <array>
#include <vector>

namespace {

using Block = std::array<std::uint8_t, 256>;

// std::array starts with indeterminate bytes, so the fill makes all 256 defined and lets a test
// compare a whole block with one value.
Block Filled(std::uint8_t v) {
  Block b;
  b.fill(v);
  return b;
}

// Reads four bytes, lowest first: 78 56 34 12 gives 0x12345678. QByteArray holds char, which may
// be signed, so each byte goes through uint8_t first; otherwise a byte from 0x80 up would
// sign-extend over the higher ones. The caller must know that at + 3 is inside the array.
std::uint32_t U32(const QByteArray& r, int at) {
  return std::uint32_t(std::uint8_t(r[at])) | std::uint32_t(std::uint8_t(r[at + 1])) << 8 |
         std::uint32_t(std::uint8_t(r[at + 2])) << 16 | std::uint32_t(std::uint8_t(r[at + 3])) << 24;
}
// The low word comes first, the high word four bytes later, so eight bytes from at must exist.
std::uint64_t U64(const QByteArray& r, int at) {
  return std::uint64_t(U32(r, at)) | std::uint64_t(U32(r, at + 4)) << 32;
}

TEST(ImageRulesTest, StoreKeepsBlocksWhereTheCurrentBankPutsThem) {
  struct Case {
    const char* what;
    // The low seven bits of typeByte select the block, with 32 + part for a part or header; bit 7
    // marks a written block instead of a read one. 0x80 | 63 is therefore part 31, written.
    std::uint8_t bank, typeByte;
    ImageStore expect;
    std::size_t offset;  // where the block lands when kept
  };
  const Case cases[] = {
      {"part 1 read, bank 2", 2, 33, ImageStore::Kept, ParamImage::BlockOffset(2, 1)},
      {"part 31 written, bank 3", 3, 0x80 | 63, ImageStore::Kept, ParamImage::BlockOffset(3, 31)},
      {"header bank 1", 1, 32, ImageStore::Kept, ParamImage::BlockOffset(1, 0)},
      {"header bank 0, new name", 0, 32, ImageStore::KeptNameChanged, 0},
      {"header bank 8", 8, 32, ImageStore::Kept, ParamImage::kBank8HeaderOffset},
      {"header bank 5", 5, 32, ImageStore::NotKept, 0},
      {"part, bank 8", 8, 40, ImageStore::NotKept, 0},
      {"welding data", 0, 0, ImageStore::NotKept, 0},
      {"error page", 0, 25, ImageStore::NotKept, 0},
      {"device state", 0, 64, ImageStore::NotKept, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParamImage image;
    // StoreBlockInParamImage takes no bank argument. It uses the bank noted in the image's status
    // byte, so this must be set before the store.
    image.SetStatusByte(StatusField::kCurrentBank, c.bank);
    // Copied after the bank byte is set, so that later differences come from the store alone.
    const ParamImage before = image;
    const Block block = Filled(0xA5);
    EXPECT_EQ(StoreBlockInParamImage(image, block, c.typeByte, nullptr, 0), c.expect);
    // A refused block must leave the whole image as it was. The offset 0 in these rows is only a
    // filler, and the continue keeps it from being checked as a landing place.
    if (c.expect == ImageStore::NotKept) {
      EXPECT_EQ(image.bytes, before.bytes);
      continue;
    }
    // Walks the whole image, not just the target, so a block that lands in the right place but
    // also spills elsewhere fails too.
    for (std::size_t i = 0; i < ParamImage::kSize; ++i) {
      const bool inBlock = i >= c.offset && i < c.offset + 256;
      // Storing the bank 8 header also raises its flag, the one change allowed outside the 256
      // stored bytes.
      const bool flag = c.offset == ParamImage::kBank8HeaderOffset &&
                        i == ParamImage::kBank8FlagOffset;
      if (inBlock) {
        ASSERT_EQ(image.bytes[i], 0xA5) << i;
      } else if (flag) {
        ASSERT_EQ(image.Bank8Flag(), 1u);
      } else {
        ASSERT_EQ(image.bytes[i], before.bytes[i]) << i;
      }
    }
  }
}

TEST(ImageRulesTest, StatusBlockAndBankZeroName) {
  ParamImage image;
  Block status = Filled(0);
  status[StatusField::kCurrentBank] = 2;
  status[184] = 0x10;  // controller clock 0x1000 s
  status[185] = 0x10;
  // A start value the store cannot produce here, so the check below proves that the offset was
  // written.
  std::int64_t offset = -1;
  EXPECT_EQ(StoreBlockInParamImage(image, status, 24, &offset, 50000), ImageStore::Kept);
  // The clock is read lowest byte first: bytes 184 and 185 give 0x1010 = 4112 and the next two are
  // zero, so the offset is 50000 - 4112 = 45888.
  EXPECT_EQ(offset, 50000 - 0x1010);
  EXPECT_EQ(image.StatusByte(StatusField::kCurrentBank), 2);  // the bank byte is current now
  // A written status block (type with bit 7) does not touch the clock offset.
  EXPECT_EQ(StoreBlockInParamImage(image, status, 0x98, &offset, 99999), ImageStore::Kept);
  EXPECT_EQ(offset, 50000 - 0x1010);

  // The status block stored above left bank 2 current. Type 32 means the bank 0 header, which
  // carries the name, only while bank 0 is current.
  image.SetStatusByte(StatusField::kCurrentBank, 0);
  Block header = Filled(0);
  // The name field is 30 bytes, 129 to 158. Only a difference inside it turns Kept into
  // KeptNameChanged.
  std::fill_n(header.begin() + 129, 30, ' ');
  EXPECT_EQ(StoreBlockInParamImage(image, header, 32, nullptr, 0), ImageStore::KeptNameChanged);
  header[128] = header[159] = 7;  // bytes next to the name field
  EXPECT_EQ(StoreBlockInParamImage(image, header, 32, nullptr, 0), ImageStore::Kept);
  // Byte 158 is the last of the name field, so this pins its upper edge against the byte 159
  // changed just before.
  header[158] = 'X';
  EXPECT_EQ(StoreBlockInParamImage(image, header, 32, nullptr, 0), ImageStore::KeptNameChanged);
}

TEST(ImageRulesTest, ReadAnswersFromTheImage) {
  ParamImage image;
  // Each block gets its own value, from 0 for bank 0 part 0 to 3 * 32 + 31 = 127, so the content
  // of an answer tells which block it came from.
  for (unsigned b = 0; b < 4; ++b)
    for (unsigned p = 0; p < 32; ++p) std::ranges::fill(image.Block(b, p), std::uint8_t(b * 32 + p));
  std::ranges::fill(image.Bank8Header(), 0xB8);
  image.SetStatusByte(StatusField::kFirmwareCode, 124);
  // Controller time is now - offset, here 0x12345678, whose four different bytes show up any wrong
  // byte order.
  const std::int64_t offset = 1000, now = 0x12345678 + offset;

  Block out{};
  // The status block is answered without live logging too, with the clock words set to now.
  ASSERT_TRUE(ReadBlockFromParamImage(image, out, 24, false, offset, now));
  // Both clock words, at 184 to 187 and 188 to 191, carry the same time, lowest byte first: 0x78
  // opens and 0x12 closes each.
  EXPECT_EQ(out[184], 0x78);
  EXPECT_EQ(out[187], 0x12);
  EXPECT_EQ(out[188], 0x78);
  EXPECT_EQ(out[191], 0x12);
  EXPECT_EQ(out[183], 124);
  // Firmware code 0 means that no status is known, and then even the status block is refused, with
  // live logging on.
  image.SetStatusByte(StatusField::kFirmwareCode, 0);
  EXPECT_FALSE(ReadBlockFromParamImage(image, out, 24, true, offset, now));  // no firmware known
  image.SetStatusByte(StatusField::kFirmwareCode, 124);

  struct Case {
    std::uint8_t bank, type;
    bool logging, ok;
    int fill;  // expected content of every byte when ok
  };
  // For a part or header the fill is bank * 32 + type - 32, so bank 3 type 63 gives 127. Types 8,
  // 15, 25 and 26 are answered with zeros, while 0, 16 and 64 are refused.
  const Case cases[] = {
      {1, 33, false, false, 0},  // without live logging only the status block
      {1, 33, true, true, 33},   {3, 63, true, true, 127}, {2, 32, true, true, 64},
      {8, 32, true, false, 0},   // bank 8 before its header was read
      {8, 40, true, false, 0},   {5, 33, true, false, 0},
      {0, 8, true, true, 0},     {0, 15, true, true, 0},   {0, 25, true, true, 0},
      {0, 26, true, true, 0},    {0, 0, true, false, 0},   {0, 16, true, false, 0},
      {0, 64, true, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "bank " << int(c.bank) << " type " << int(c.type));
    image.SetStatusByte(StatusField::kCurrentBank, c.bank);
    // No row expects 0xEE, so an answer of zeros passes only if the call really wrote them.
    out.fill(0xEE);
    EXPECT_EQ(ReadBlockFromParamImage(image, out, c.type, c.logging, offset, now), c.ok);
    if (c.ok) {
      EXPECT_EQ(out, Filled(std::uint8_t(c.fill)));
    }
  }
  // Bank 8 type 32 was refused in the table; with the flag set, the same request is answered from
  // the separate bank 8 header.
  image.SetStatusByte(StatusField::kCurrentBank, 8);
  image.SetBank8Flag(1);
  ASSERT_TRUE(ReadBlockFromParamImage(image, out, 32, true, offset, now));
  EXPECT_EQ(out, Filled(0xB8));
}

TEST(ImageRulesTest, PartChangedIgnoresBytesTheControllerKeepsChanging) {
  struct Case {
    const char* what;
    std::uint8_t kind;
    std::uint8_t programFresh, programCached;  // byte 15 of each block
    std::size_t offset;                        // byte that differs (256: none)
    bool changed;
  };
  // Bytes are skipped only when byte 15 is 1 in both blocks and the kinds in byte 14 agree. Which
  // ones depends on the kind: byte 25 is skipped for kind 2 but counts for 3 and 5, and byte 129
  // is skipped for 3, 6 and 7 but counts for 1. Bytes 16 and 18 show that the neighbours of byte
  // 17 still count.
  const Case cases[] = {
      {"identical", 0, 0, 0, 256, false},     {"byte 17, kind 0", 0, 1, 1, 17, false},
      {"byte 25, kind 2", 2, 1, 1, 25, false}, {"byte 25, kind 3", 3, 1, 1, 25, true},
      {"byte 129, kind 6", 6, 1, 1, 129, false}, {"byte 129, kind 7", 7, 1, 1, 129, false},
      {"byte 129, kind 1", 1, 1, 1, 129, true}, {"byte 129, kind 3", 3, 1, 1, 129, false},
      {"byte 17, kind 5", 5, 1, 1, 17, false}, {"byte 25, kind 5", 5, 1, 1, 25, true},
      {"byte 17, not a program", 0, 0, 0, 17, true}, {"byte 17, one program", 0, 1, 0, 17, true},
      {"byte 16", 0, 1, 1, 16, true},          {"byte 18", 0, 1, 1, 18, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Block cached = Filled(0x11), fresh = Filled(0x11);
    cached[14] = fresh[14] = c.kind;
    cached[15] = c.programCached;
    fresh[15] = c.programFresh;
    // The XOR guarantees a different value whatever the byte held; offset 256 lies past the block
    // and leaves the two equal.
    if (c.offset < 256) fresh[c.offset] ^= 0xFF;
    EXPECT_EQ(IsPartBlockChanged(fresh, cached), c.changed);
  }
  // Different kinds: every byte counts.
  Block cached = Filled(0), fresh = Filled(0);
  cached[15] = fresh[15] = 1;
  cached[14] = 0;
  // The kind byte is the only difference between the two blocks here, and that alone must report a
  // change.
  fresh[14] = 1;
  EXPECT_TRUE(IsPartBlockChanged(fresh, cached));
}

TEST(ImageRulesTest, DeviceTypeFromStatusBlock) {
  struct Case {
    std::uint8_t firmware, highestGroup, typeCode;
    int expect;
  };
  // Firmware 255 gives 65 whatever the type code. Codes 1 to 129 give 54, and from 130 on the
  // block's own type code is used, so 200 with code 57 gives 57. Firmware 0 falls back on the
  // highest group: 52 for group 0, 53 for group 3.
  const Case cases[] = {{255, 3, 99, 65}, {1, 0, 99, 54},   {129, 0, 99, 54}, {130, 0, 99, 99},
                        {200, 0, 57, 57}, {0, 0, 99, 52},   {0, 3, 99, 53}};
  for (const Case& c : cases) {
    Block s = Filled(0);
    s[183] = c.firmware;
    s[118] = c.highestGroup;
    s[128] = c.typeCode;
    EXPECT_EQ(DeviceTypeFromStatusBlock(s), c.expect) << int(c.firmware) << "/" << int(c.highestGroup);
  }
}

// A pushed telegram: letter, four bytes of the first word, four of the second, sum and ";".
std::vector<std::uint8_t> Telegram(char letter, std::array<std::uint8_t, 8> body) {
  // The letter is byte 0, the two words are bytes 1 to 8, and the sum at 9 and 10 stays zero; the
  // records expected below do not depend on it.
  std::vector<std::uint8_t> t(12, 0);
  t[0] = std::uint8_t(letter);
  for (int i = 0; i < 8; ++i) t[1 + i] = body[i];
  t[11] = ';';
  return t;
}

TEST(Pro2RecordsTest, PushedTelegramsGiveFilteredRecordsInOrder) {
  const std::int64_t clockOffset = 13000000000;  // controller seconds -> seconds since 1601
  const std::uint64_t now = 133800000000000000ULL;
  struct Case {
    const char* what;
    std::vector<std::uint8_t> telegram;
    const char* kinds;  // kinds of the records queued, in order
    // Noting and queueing are separate: event 6/41 gives no record but its part and group are
    // still noted, while 5/2 leaves both status bytes alone.
    int part, group;    // noted in status bytes 82 and 115 (-1: unchanged)
  };
  // "L"/"F" byte 1: bits 0-4 part, 5-7 group.
  const Case cases[] = {
      {"seam start", Telegram('L', {2 | 1 << 5, 0, 1, 0, 0x10, 0, 0, 0}), "tl", 2, 1},
      {"seam end", Telegram('L', {3, 0, 2, 9, 0x10, 0, 0, 0}), "tl", 3, 0},
      {"seam event 5", Telegram('L', {4, 0, 5, 1, 0, 0, 0, 0}), "l", 4, 0},
      {"seam event 5/2 dropped", Telegram('L', {4, 0, 5, 2, 0, 0, 0, 0}), "", -1, -1},
      {"seam event 6/41 dropped", Telegram('L', {5, 0, 6, 41, 0, 0, 0, 0}), "", 5, 0},
      {"seam event 6/40", Telegram('L', {5, 0, 6, 40, 0, 0, 0, 0}), "l", 5, 0},
      {"seam event 7 dropped", Telegram('L', {6, 0, 7, 0, 0, 0, 0, 0}), "", 6, 0},
      {"group above 3: no t", Telegram('L', {7 | 5 << 5, 0, 1, 0, 0, 0, 0, 0}), "l", 7, 5},
      {"alarm 0/0x04 dropped", Telegram('F', {9, 0, 0, 0x04, 0, 0, 0, 0}), "", 9, 0},
      {"alarm 0/0x05", Telegram('F', {9 | 2 << 5, 0, 0, 0x05, 0, 0, 0, 0}), "a", 9, 2},
      {"alarm 0/0x84", Telegram('F', {9, 0, 0, 0x84, 0, 0, 0, 0}), "a", 9, 0},
      {"alarm 1/0x04", Telegram('F', {9, 0, 1, 0x04, 0, 0, 0, 0}), "a", 9, 0},
      // "M": part in bits 3-7 of byte 5, group in bits 0-1 of byte 8.
      {"measured value", Telegram('M', {1, 2, 3, 4, 11 << 3 | 7, 6, 7, 0xFE}), "m", 11, 2},
      {"unknown letter", Telegram('X', {}), "", -1, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ParamImage image;
    // The block of a group and part is filled with group * 32 + part, which lets the "t" check
    // below see whose program was copied. Only groups 0 to 3 have blocks, so the group 5 row
    // expects no "t".
    for (unsigned b = 0; b < 4; ++b)
      for (unsigned p = 0; p < 32; ++p) std::ranges::fill(image.Block(b, p), std::uint8_t(b * 32 + p));
    // 0xEE is no part or group in the table, so an untouched byte can be told from a noted one.
    image.SetStatusByte(StatusField::kCurrentPart, 0xEE);
    image.SetStatusByte(StatusField::kCurrentGroup, 0xEE);
    std::vector<Pro2LogMessage> records;
    HandlePro2PushedTelegram(c.telegram, image, clockOffset, now, records);
    QByteArray kinds;
    for (const auto& r : records) kinds += r[0];
    EXPECT_EQ(kinds, QByteArray(c.kinds));
    // In the "M" row, byte 5 is 11 << 3 | 7, so the part is 11 only if the low three bits are
    // shifted out; byte 8 is 0xFE, whose low two bits give group 2.
    EXPECT_EQ(image.StatusByte(StatusField::kCurrentPart), c.part < 0 ? 0xEE : c.part);
    EXPECT_EQ(image.StatusByte(StatusField::kCurrentGroup), c.group < 0 ? 0xEE : c.group);
    for (const auto& r : records) {
      switch (r[0]) {
        case 't':
          // The size is asserted first because the reads below index the record. Group, part, 256
          // block bytes and time follow the letter, which puts the time at 3 + 256 = 259.
          ASSERT_EQ(r.size(), kPro2ProgramLength);
          EXPECT_EQ(r[1], c.group);
          EXPECT_EQ(r[2], c.part);
          // Seam start has group 1 and part 2, so each copied byte is 1 * 32 + 2 = 34.
          EXPECT_EQ(r.mid(3, 256), QByteArray(256, char(c.group * 32 + c.part)));
          EXPECT_EQ(U64(r, 259), now);
          break;
        case 'l':
        case 'a':
          ASSERT_EQ(r.size(), 13);
          EXPECT_EQ(r.mid(1, 4), QByteArray(reinterpret_cast<const char*>(&c.telegram[1]), 4));
          // Seam and alarm records are stamped with the controller's clock, not with now. Telegram
          // bytes 5 to 8 hold its seconds; adding the offset and multiplying by 10000000 gives 100
          // ns units. With 0x10 that is (16 + 13000000000) * 10000000.
          EXPECT_EQ(U64(r, 5), std::uint64_t(U32(QByteArray(reinterpret_cast<const char*>(
                                                             c.telegram.data()), 12), 5) +
                                              clockOffset) * 10000000ULL);
          break;
        case 'm':
          ASSERT_EQ(r.size(), kPro2MeasureLength);
          // Both words are copied unchanged, and the time is now, since the second word of an "M"
          // telegram carries part and group instead of a clock.
          EXPECT_EQ(r.mid(1, 8), QByteArray(reinterpret_cast<const char*>(&c.telegram[1]), 8));
          EXPECT_EQ(U64(r, 9), now);
          break;
      }
    }
  }
  // A "PRT2" pushed block gives nothing.
  std::vector<std::uint8_t> prt(265, 0);
  std::copy_n("PRT2", 4, prt.begin());
  ParamImage image;
  std::vector<Pro2LogMessage> records;
  HandlePro2PushedTelegram(prt, image, 0, 0, records);
  EXPECT_TRUE(records.empty());
}

TEST(Pro2RecordsTest, StatusCodeFollowsTheLinkState) {
  struct Case {
    Pro2LinkState state;
    std::int32_t code, value;
  };
  // Logged on, the fourth field is passed on as the value up to 1500; from 1501 the code is 9 with
  // value 0. Not logged on, kinds 0 and 6 give 6. For kind 5 the firmware code decides: 124 and up
  // gives 13, 1 to 123 gives 14, and 0 gives 9 until the last field reaches 2000, then 6.
  const Case cases[] = {
      {{true, 6, 124, 0, 0}, 5, 0},          {{true, 6, 124, 1500, 0}, 5, 1500},
      {{true, 6, 124, 1501, 0}, 9, 0},       {{false, 6, 124, 0, 0}, 6, 0},
      {{false, 0, 0, 0, 0}, 6, 0},           {{false, 5, 0, 9999, 1999}, 9, 0},
      {{false, 5, 0, 9999, 2000}, 6, 0},     {{false, 5, 124, 0, 0}, 13, 0},
      {{false, 5, 255, 0, 0}, 13, 0},        {{false, 5, 123, 0, 0}, 14, 0},
      {{false, 5, 1, 0, 0}, 14, 0},
  };
  for (const Case& c : cases) {
    const auto [code, value] = Pro2StatusFor(c.state);
    EXPECT_EQ(code, c.code) << c.state.loggedOn << " kind " << c.state.kind << " fw "
                            << int(c.state.firmwareCode);
    EXPECT_EQ(value, c.value);
  }
}

TEST(Pro2RecordsTest, DeviceInfoAndStatusRecordLayout) {
  ParamImage image;
  const char name[] = "Cell 4 robot";
  std::ranges::fill(image.Block(0, 0).subspan(129, 30), ' ');
  std::copy_n(name, sizeof name - 1, image.Block(0, 0).begin() + 129);
  image.SetStatusByte(StatusField::kFirmwareCode, 124);
  // Eight different bytes, so swapped halves or a wrong byte order in the time would show.
  const std::uint64_t ft = 0x0102030405060708ULL;

  const Pro2LogMessage n = MakePro2DeviceInfoRecord(image, 6240, ft);
  ASSERT_EQ(n.size(), 46);
  EXPECT_EQ(n[0], 'n');
  // The field's space padding is dropped and the rest of the 31 bytes is zero: 12 characters, then
  // 19 zeros.
  EXPECT_EQ(n.mid(1, 31), QByteArray(name) + QByteArray(31 - (sizeof name - 1), '\0'));
  // Firmware code 124 in the image comes out as version 624, stored low byte first.
  EXPECT_EQ(std::uint8_t(n[32]) | std::uint8_t(n[33]) << 8, 624);
  EXPECT_EQ(U32(n, 34), 6240u);
  EXPECT_EQ(U64(n, 38), ft);
  // With false as the last argument, everything between the letter and the time stays zero, even
  // the 6240 passed in.
  const Pro2LogMessage bare = MakePro2DeviceInfoRecord(image, 6240, ft, false);
  EXPECT_EQ(bare.left(38), QByteArray("n") + QByteArray(37, '\0'));
  EXPECT_EQ(U64(bare, 38), ft);

  const Pro2LogMessage c = MakePro2StatusRecord(11, 57, ft);
  // One letter, two 32-bit numbers and a 64-bit time: 1 + 4 + 4 + 8 = 17.
  ASSERT_EQ(c.size(), 17);
  EXPECT_EQ(c[0], 'c');
  EXPECT_EQ(U32(c, 1), 11u);
  EXPECT_EQ(U32(c, 5), 57u);
  EXPECT_EQ(U64(c, 9), ft);
}

}  // namespace
