// Device frames as they come off the network: the length table decides with the direction
// bit, checksums and lengths are checked before anything else, and a unit's log push is
// delimited by its datagram, never by a data byte that happens to equal a running checksum.
#include "server/DeviceFrame.h"

#include "core/ByteOrder.h"
#include "k7unit/CK7Unit.h"

#include <gtest/gtest.h>

#include <string>

namespace {

QByteArray Sealed(QByteArray f) {
  SealDeviceFrame(f);
  return f;
}

QByteArray Frame(int size, uint8_t op, bool request, uint8_t seq = 0) {
  QByteArray f = NewDeviceFrame(op, size, request);
  f[0] = char(seq);
  return Sealed(f);
}

// A push on port p with the given sub-records.
QByteArray Push(int port, const QByteArray& subRecords, uint8_t seq = 0) {
  QByteArray f = NewDeviceFrame(uint8_t(kDevLogPush + port), 5 + int(subRecords.size()), false);
  f[0] = char(seq);
  f.replace(4, subRecords.size(), subRecords);
  return Sealed(f);
}

QByteArray Sub(char kind, std::initializer_list<uint8_t> bytes) { return k7unit::CK7Unit::SubRecord(kind, bytes); }

}  // namespace

// Table of datagrams a hostile or broken peer may send: each must be refused.
TEST(DeviceFrameTest, RefusesMalformedDatagrams) {
  struct Row {
    const char* name;
    QByteArray bytes;
  };
  QByteArray badSum = Frame(9, kDevReadBlock, true);
  badSum[8] = char(badSum[8] + 1);
  QByteArray zeroSub = NewDeviceFrame(kDevLogPush, 10, false);
  zeroSub[4] = 0;
  QByteArray overlong = NewDeviceFrame(kDevLogPush, 12, false);
  overlong[4] = 20;  // the sub-record would reach past the datagram
  QByteArray huge(4 + 470 + 1, 0);
  huge[3] = char(kDevLogPush);
  for (int at = 4; at + 10 <= 474; at += 10) huge[at] = 10;
  const Row rows[] = {
      {"empty", QByteArray()},
      {"four bytes", QByteArray(4, 0)},
      {"bad checksum", badSum},
      {"read request one byte short", Sealed(NewDeviceFrame(kDevReadBlock, 8, true))},
      {"read answer as long as a request", Frame(9, kDevReadBlock, false)},
      {"invalid op 6", Frame(5, 6, true)},
      {"invalid op 0", Frame(5, 0, true)},
      {"invalid op 0xC0", Frame(5, 0xC0, true)},
      {"invalid op 0xF3", Frame(5, 0xF3, false)},
      {"push with a zero length byte", Sealed(zeroSub)},
      {"push whose sub-record passes the end", Sealed(overlong)},
      {"push over 465 bytes of sub-records", Sealed(huge)},
      {"push with a one-byte sub-record", Push(0, QByteArray(1, char(1)))},
  };
  for (const Row& r : rows) EXPECT_FALSE(CheckDeviceFrame(r.bytes)) << r.name;
}

TEST(DeviceFrameTest, AcceptsEveryFamilyAtItsLengthInBothDirections) {
  struct Row {
    uint8_t op;
    int request, answer;
    bool sequenced;
  };
  const Row rows[] = {{1, 11, 11, true},    {2, 5, 5, false},     {3, 5, 5, false},
                      {4, 5, 103, false},   {8, 71, 7, true},     {11, 5, 9, true},
                      {13, 71, 1457, true}, {15, 1457, 71, false}, {0x1F, 7, 7, true},
                      {0x23, 7, 9, false},  {0x30, 9, 267, true}, {0x4F, 265, 11, true},
                      {0x55, 5, 43, true},  {0x80, 5, 37, true},  {0xA1, 5, 69, true},
                      {0xBF, 1457, 1457, true}};
  for (const Row& r : rows) {
    EXPECT_TRUE(CheckDeviceFrame(Frame(r.request, r.op, true))) << int(r.op);
    EXPECT_TRUE(CheckDeviceFrame(Frame(r.answer, r.op, false))) << int(r.op);
    EXPECT_EQ(IsSequencedDeviceOp(r.op), r.sequenced) << int(r.op);
  }
  EXPECT_FALSE(IsSequencedDeviceOp(0x95));
}

// A data byte equal to the checksum of the bytes before it does not end the push early: the
// record after it is still delivered.
TEST(DeviceFrameTest, PushEndsWithItsDatagramNotAtAChecksumLookalike) {
  QByteArray subs = Sub('M', {1, 2, 3, 4, 5, 6, 7, 8});
  // Choose the alarm word's first byte so that it equals the running checksum.
  QByteArray head = NewDeviceFrame(kDevLogPush + 2, 5, false);
  head[0] = 3;
  QByteArray prefix = head.left(4) + subs + QByteArray(1, char(6)) + QByteArray(1, 'F');
  const uint8_t lookalike = DeviceChecksum(reinterpret_cast<const uint8_t*>(prefix.constData()), size_t(prefix.size()));
  subs += Sub('F', {lookalike, 0x12, 0x34, 0x56});
  const QByteArray f = Push(2, subs, 3);
  ASSERT_TRUE(CheckDeviceFrame(f));
  bool changed = true;
  const auto records = ParseDeviceLogFrame(f, 42, &changed);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0][0], 'm');
  EXPECT_EQ(records[1][0], 'a');
  EXPECT_EQ(uint8_t(records[1][1]), lookalike);
  EXPECT_FALSE(changed);
}

TEST(DeviceFrameTest, LogRecordsFromSubRecords) {
  // Parameters changed (L 7/1) becomes a "c" 13; L 6/41 and a bare "no news" F are skipped;
  // a short M is skipped; an unknown kind gives nothing; the push without records is "c" 5.
  QByteArray subs = Sub('L', {0x21, 0x10, 7, 1}) + Sub('L', {0, 0, 6, 41}) + Sub('F', {0, 0, 0x00, 0x04}) +
                    Sub('M', {1, 2}) + Sub('X', {1}) + Sub('L', {0x22, 0x10, 1, 0}) + Sub('F', {9, 0, 1, 0});
  bool changed = false;
  auto records = ParseDeviceLogFrame(Push(0, subs), 7, &changed);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_TRUE(changed);
  EXPECT_EQ(records[0][0], 'c');
  EXPECT_EQ(GetU32(records[0], 1), 13u);
  EXPECT_EQ(records[1][0], 'l');
  EXPECT_EQ(records[1].mid(1, 4), QByteArray::fromHex("22100100"));
  EXPECT_EQ(GetU64(records[1], 5), 7u);
  EXPECT_EQ(records[2][0], 'a');

  records = ParseDeviceLogFrame(Push(0, {}), 7, &changed);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0][0], 'c');
  EXPECT_EQ(GetU32(records[0], 1), 5u);
  EXPECT_FALSE(changed);
}

TEST(DeviceFrameTest, VersionNumberAndText) {
  EXPECT_EQ(DeviceVersionText(2351), "2.3.5.1");
  EXPECT_EQ(DeviceVersionNumber("2.3.5.1"), 2351);
  EXPECT_EQ(DeviceVersionNumber("1.0.0"), 1000);
  EXPECT_EQ(DeviceVersionNumber("1.12.0"), 0);  // a part above 9 has no place
  // A long first part is refused, not wrapped into a small number (the sum once overflowed).
  EXPECT_EQ(DeviceVersionNumber("65.5.3.5"), 65535);
  EXPECT_EQ(DeviceVersionNumber("65.5.3.6"), 0);
  EXPECT_EQ(DeviceVersionNumber("66.0.0.0"), 0);
  EXPECT_EQ(DeviceVersionNumber("3000000.0.0.0"), 0);
  EXPECT_EQ(DeviceVersionNumber("99999999999999999999.1"), 0);
  EXPECT_EQ(DeviceVersionNumber("-1.0"), 0);
}
