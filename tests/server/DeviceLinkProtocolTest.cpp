// The link's reliability rules with the clock in the test's hand: acknowledgements across the
// sequence wrap, duplicates acknowledged again but not delivered, unsequenced answers never
// taken for duplicates, resending every 300 ms up to 10 times, bounded pending and waiting
// lists.
#include "server/DeviceFrame.h"
#include "server/DeviceLinkProtocol.h"

#include <gtest/gtest.h>

namespace {

// A frame of the unit (answer direction) with the given sequence and acknowledgement.
QByteArray FromUnit(uint8_t op, int size, uint8_t seq, uint8_t ack = 0xFF, uint8_t slot = 0) {
  QByteArray f = NewDeviceFrame(op, size, false);
  f[0] = char(seq);
  f[1] = char(ack);
  f[2] = char(slot);
  SealDeviceFrame(f);
  return f;
}

QByteArray ReadRequest() { return NewDeviceFrame(kDevReadBlock, kDevReadRequestSize, true); }

// An up opener link whose unit's next sequence is unitSeq.
CDeviceLinkProtocol UpLink(uint8_t unitSeq, int64_t now, DeviceLinkTiming t = {}) {
  CDeviceLinkProtocol p(true, t, now);
  QByteArray open = NewDeviceFrame(kDevOpenLink, kDevOpenSize, true);
  p.Queue(open, 0, 0, 0, now);
  p.Due(now);
  p.Receive(FromUnit(kDevOpenLink, kDevOpenSize, unitSeq, 0));
  EXPECT_EQ(p.TakeReady(now).size(), 1u);
  EXPECT_TRUE(p.IsUp());
  EXPECT_EQ(p.PendingCount(), 0);
  return p;
}

int Seq(const QByteArray& f) { return uint8_t(f[0]); }
int Op(const QByteArray& f) { return uint8_t(f[3]); }

}  // namespace

// Frames 60..63 and 0..2 are sent; one acknowledgement of 2 clears all of them, and a stale
// acknowledgement of 59 clears none.
TEST(DeviceLinkProtocolTest, AcknowledgementCoversTheWrap) {
  int64_t now = 1000;
  CDeviceLinkProtocol p = UpLink(10, now);
  for (int i = 1; i < 60; ++i) {  // sequences 1..59 go out and are acknowledged
    p.Queue(ReadRequest(), 0, 0, 1, now);
    p.Due(now);
    p.Receive(FromUnit(kDevReadBlock, kDevReadAnswerSize, 0xFF, uint8_t(i)));
  }
  ASSERT_EQ(p.PendingCount(), 0);
  ASSERT_EQ(p.NextSendSequence(), 60);
  for (int i = 0; i < 7; ++i) p.Queue(ReadRequest(), 0, 0, 1, now);
  const auto sent = p.Due(now);
  ASSERT_EQ(sent.size(), 7u);
  EXPECT_EQ(Seq(sent.front()), 60);
  EXPECT_EQ(Seq(sent.back()), 2);
  p.Receive(FromUnit(kDevAck, 5, 0, 59));
  EXPECT_EQ(p.PendingCount(), 7);
  p.Receive(FromUnit(kDevAck, 5, 0, 2));
  EXPECT_EQ(p.PendingCount(), 0);
}

// The unit's frames arrive with gaps, repeats and across 63 -> 0: each is taken once, in
// order, and a repeat makes an acknowledgement go out within 100 ms.
TEST(DeviceLinkProtocolTest, InOrderDeliveryAcrossWrapWithRepeats) {
  int64_t now = 5000;
  CDeviceLinkProtocol p = UpLink(61, now);  // expects 62 next
  auto answer = [](uint8_t seq) { return FromUnit(kDevReadBlock, kDevReadAnswerSize, seq, 0xFF, 5); };
  p.Receive(answer(0));  // ahead: waits
  p.Receive(answer(63));
  EXPECT_TRUE(p.TakeReady(now).empty());
  EXPECT_EQ(p.WaitingCount(), 2);
  p.Receive(answer(62));
  p.Receive(answer(0));  // a repeat of a waiting frame is kept once
  auto got = p.TakeReady(now);
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(Seq(got[0]), 62);
  EXPECT_EQ(Seq(got[1]), 63);
  EXPECT_EQ(Seq(got[2]), 0);
  EXPECT_EQ(p.ExpectedSequence(), 1);
  // The acknowledgement of the in-order frames goes out within 100 ms, carrying 0.
  auto out = p.Due(now + 100);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Op(out[0]), kDevAck);
  EXPECT_EQ(uint8_t(out[0][1]), 0);
  EXPECT_TRUE(CheckDeviceFrame(out[0]));
  // A repeat of 63 (its acknowledgement was lost) is not delivered but acknowledged again.
  now += 1000;
  EXPECT_TRUE(p.Due(now).empty());
  p.Receive(answer(63));
  EXPECT_TRUE(p.TakeReady(now).empty());
  EXPECT_TRUE(p.Due(now + 99).empty());
  out = p.Due(now + 100);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(Op(out[0]), kDevAck);
}

// A frame the unit gave up after its resends leaves a gap: the frames behind it wait only as
// long as the unit could still resend it, then go on in order. Waiting longer would let the
// unit's next round of sequence numbers fill the gap and hand on the stale frames of the
// previous round instead of the current ones.
TEST(DeviceLinkProtocolTest, AGapIsGivenUpOnceTheUnitStopsResending) {
  int64_t now = 1000;
  CDeviceLinkProtocol p = UpLink(9, now);  // expects 10, which is lost on all its sends
  auto frame = [](int seq, int round) {
    QByteArray f = FromUnit(kDevReadBlock, kDevReadAnswerSize, uint8_t(seq), 0xFF, 5);
    f[8] = char(round);
    SealDeviceFrame(f);
    return f;
  };
  for (int s = 11; s <= 30; ++s) ASSERT_TRUE(p.Receive(frame(s, 1)));
  EXPECT_TRUE(p.TakeReady(now).empty());
  now += p.GapLimitMs();
  EXPECT_TRUE(p.TakeReady(now).empty());  // the unit may still resend 10
  now += 1;
  std::vector<int> seen;
  for (const QByteArray& f : p.TakeReady(now)) seen.push_back(Seq(f));
  std::vector<int> want;
  for (int s = 11; s <= 30; ++s) want.push_back(s);
  EXPECT_EQ(seen, want);
  // The unit goes on through the wrap to its next 10 and 11: each is handed on once, as it
  // comes, and always the current round's frame.
  seen.clear();
  want.clear();
  int round = 1;
  for (int i = 0, s = 31; i < 45; ++i, s = (s + 1) & 63) {
    if (s == 0) round = 2;
    want.push_back(s);
    ASSERT_TRUE(p.Receive(frame(s, round)));
    for (const QByteArray& f : p.TakeReady(now)) {
      seen.push_back(Seq(f));
      EXPECT_EQ(int(f[8]), round) << "sequence " << Seq(f);
    }
  }
  EXPECT_EQ(seen, want);
}

// Unsequenced answers (0xFF) arrive whatever the expected number is; they are never taken for
// repeats of an earlier frame.
TEST(DeviceLinkProtocolTest, UnsequencedAnswersAreNeverDuplicates) {
  for (uint8_t unitSeq : {0, 5, 29, 30, 40, 63}) {
    CDeviceLinkProtocol p = UpLink(unitSeq, 0);
    p.Receive(FromUnit(kDevGetState, kDevStateAnswerSize, 0xFF, 0xFF, 3));
    p.Receive(FromUnit(kDevDiscovery, kDevDiscoveryAnswerSize, 0xFF, 0xFF, 4));
    EXPECT_EQ(p.TakeReady(0).size(), 2u) << int(unitSeq);
  }
}

TEST(DeviceLinkProtocolTest, ResendsEvery300MsTenTimesThenDrops) {
  CDeviceLinkProtocol p = UpLink(0, 0);
  ASSERT_TRUE(p.Queue(ReadRequest(), 0, 77, 9, 0));
  // An unsequenced request goes once.
  ASSERT_TRUE(p.Queue(NewDeviceFrame(kDevGetState, kDevStateRequestSize, true), 0, 78, 9, 0));
  int sends = 0;
  EXPECT_EQ(p.Due(0).size(), 2u);
  ++sends;
  for (int64_t t = 1; t <= 5000; ++t) {
    const auto out = p.Due(t);
    for (const QByteArray& f : out)
      if (Op(f) == kDevReadBlock) {
        ++sends;
        EXPECT_EQ(t % 300, 0) << "resent at " << t;
      }
  }
  EXPECT_EQ(sends, 10);
  EXPECT_EQ(p.PendingCount(), 0);
  // The slot (2: the open request had 1) still tells whose request it was.
  EXPECT_EQ(p.Slot(2).packetSlot, 77u);
  EXPECT_EQ(p.Slot(2).requester, 9);
}

// Many repeats of handled frames while the link's thread is busy do not fill the waiting list:
// the next new frame is still taken.
TEST(DeviceLinkProtocolTest, RepeatsDoNotCrowdOutNewFrames) {
  CDeviceLinkProtocol p = UpLink(0, 0);  // expects 1
  ASSERT_TRUE(p.Receive(FromUnit(kDevReadBlock, kDevReadAnswerSize, 1)));
  ASSERT_EQ(p.TakeReady(0).size(), 1u);
  for (int i = 0; i < 200; ++i) EXPECT_TRUE(p.Receive(FromUnit(kDevReadBlock, kDevReadAnswerSize, 1)));
  ASSERT_TRUE(p.Receive(FromUnit(kDevReadBlock, kDevReadAnswerSize, 2)));
  EXPECT_EQ(p.TakeReady(0).size(), 1u);
}

// At most 32 frames wait; a flood of unit frames ahead of a gap is kept only up to the cap,
// and frames far out of the window are not delivered.
TEST(DeviceLinkProtocolTest, PendingAndWaitingListsAreBounded) {
  CDeviceLinkProtocol p = UpLink(0, 0);
  for (int i = 0; i < CDeviceLinkProtocol::kMaxPending; ++i) EXPECT_TRUE(p.Queue(ReadRequest(), 0, 0, 1, 0));
  EXPECT_FALSE(p.Queue(ReadRequest(), 0, 0, 1, 0));
  int kept = 0;
  for (int round = 0; round < 10; ++round)
    for (int s = 2; s < 64; ++s) kept += p.Receive(FromUnit(kDevReadBlock, kDevReadAnswerSize, uint8_t(s))) ? 1 : 0;
  EXPECT_LE(p.WaitingCount(), CDeviceLinkProtocol::kMaxWaiting);
  EXPECT_FALSE(p.Receive(FromUnit(kDevReadBlock, kDevReadAnswerSize, 200)));  // no such sequence
  // Frames 2.. wait for 1, which never came: nothing is delivered out of order.
  EXPECT_TRUE(p.TakeReady(0).empty());
}

// Request slots run 1..127 and start again at 1; the answerer side echoes the unit's slot.
TEST(DeviceLinkProtocolTest, RequestSlotsWrapAndAnswersEchoTheUnitsSlot) {
  CDeviceLinkProtocol p = UpLink(0, 0, DeviceLinkTiming{1, 1, 600000, 100});
  int last = 0;
  for (int i = 0; i < 130; ++i) {
    p.Queue(NewDeviceFrame(kDevAlive, 5, true), 0, uint32_t(i), 1, i);
    for (const QByteArray& f : p.Due(i + 1)) last = uint8_t(f[2]) & 0x7F;
  }
  EXPECT_EQ(last, 4);  // 130 frames after the open request's slot 1: 2..127, then 1..4
  CDeviceLinkProtocol answerer(false, {}, 0);
  answerer.StartInbound(17);
  EXPECT_EQ(answerer.ExpectedSequence(), 18);
  answerer.Queue(NewDeviceFrame(kDevReadBlock, kDevReadAnswerSize, false), 0x85, 0, 0, 0);
  const auto out = answerer.Due(0);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(uint8_t(out[0][2]), 0x05);
  EXPECT_EQ(uint8_t(out[0][1]), 17);
}
