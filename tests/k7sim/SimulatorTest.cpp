// The simulator speaks the controllers' side: requests built here byte by byte get the
// answers the protocols define, its faults show on the line, and it logs what it received.
#include "support/PtyPairStart.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLineTest.h"
#include "support/TestSupport.h"

#include <chrono>

#include <signal.h>

namespace {

QByteArray WithSum(QByteArray body, char end) {
  const auto s = k7sim::CK7Simulator::Sum16(reinterpret_cast<const std::uint8_t*>(body.constData()),
                                            int(body.size()));
  body.append(char(s & 0xFF));
  body.append(char(s >> 8));
  body.append(end);
  return body;
}

QByteArray Exchange(k7::SerialLine& line, const QByteArray& req, int answer, int timeoutMs = 3000) {
  line.Write(reinterpret_cast<const std::uint8_t*>(req.constData()), int(req.size()), 1000);
  QByteArray b(answer, '\0');
  const int got = line.Read(reinterpret_cast<std::uint8_t*>(b.data()), answer, timeoutMs, 0);
  b.resize(std::max(got, 0));
  return b;
}

struct SimOnTestLine {
  explicit SimOnTestLine(int kind, int baud = -1) : sim({kind, baud}) {
    pair = k7::CTestLinePair::Create();
    pc = pair->OpenEnd(0);
    sim.Start(pair->OpenEnd(1));
  }
  std::shared_ptr<k7::CTestLinePair> pair;
  std::unique_ptr<k7::SerialLine> pc;
  k7sim::CK7Simulator sim;
};

}  // namespace

// Rududori2: the wake-up answer carries the clock; a block read returns the block with its
// sum; noise before an answer and a pushed telegram arrive ahead of it; a bad request is
// not answered but counted.
TEST(Simulator, Rududori2Answers) {
  SimOnTestLine t(5);
  const QByteArray pru = Exchange(*t.pc, WithSum(QByteArray("PRU2\0\0\0\0\0", 9), ';'), 12);
  ASSERT_EQ(pru.size(), 12);
  EXPECT_TRUE(pru.startsWith("PRU2"));
  EXPECT_EQ(pru, WithSum(pru.left(9), ';'));
  const std::int64_t clock = k7sim::GetU32(reinterpret_cast<const std::uint8_t*>(pru.constData()) + 4);
  EXPECT_NEAR(double(clock), double(k7sim::PcSecondsSince1601() - 11644473600LL - 3600), 5);

  const QByteArray pre = Exchange(*t.pc, WithSum(QByteArray("PRE2\x01\x21\0\0\0", 9), ';'), 265);
  ASSERT_EQ(pre.size(), 265);
  EXPECT_EQ(pre.left(6), QByteArray("PRE2\x01\x21"));
  const auto pattern = k7sim::CK7SimDevice::Pattern(1, 33);
  EXPECT_EQ(pre.mid(6, 256), QByteArray(reinterpret_cast<const char*>(pattern.data()), 256));
  EXPECT_EQ(pre, WithSum(pre.left(262), ';'));

  k7sim::CK7SimFaults f;
  f.noise = 1;
  t.sim.SetFaults(f);
  const QByteArray pushL = WithSum(QByteArray("L\1\0\0\0\2\0\0\0", 9), ';');
  t.sim.QueuePush(pushL);
  const QByteArray noisy = Exchange(*t.pc, WithSum(QByteArray("PRI2\1\0\0\0\0", 9), ';'), 3 + 12 + 12);
  EXPECT_EQ(noisy.mid(3, 12), pushL);
  EXPECT_EQ(noisy.mid(15, 3), QByteArray("P\1\0", 3));
  EXPECT_EQ(noisy.mid(18, 4), QByteArray("\0\6\2\4", 4));  // firmware 6.24

  EXPECT_EQ(Exchange(*t.pc, WithSum(QByteArray("PRU2\0\0\0\0\0", 9), ':'), 12, 300).size(), 0);
  EXPECT_GT(t.sim.BadFrames(), 0);
  EXPECT_EQ(t.sim.Received().back().what, QStringLiteral("PRI2 1"));
}

// Tagged frames: a read answers the block with the sum over request and data; a write with a
// wrong sum is refused with status 0 and changes nothing, a good one is stored.
TEST(Simulator, TaggedFramesReadAndWrite) {
  SimOnTestLine t(4);
  const QByteArray req("VORN\x08\x00", 6);  // frame address 2048
  const QByteArray ans = Exchange(*t.pc, req, 259);
  ASSERT_EQ(ans.size(), 259);
  std::uint16_t sum = k7sim::CK7Simulator::Sum16(reinterpret_cast<const std::uint8_t*>(req.constData()), 6) +
                      k7sim::CK7Simulator::Sum16(reinterpret_cast<const std::uint8_t*>(ans.constData()), 256);
  EXPECT_EQ(std::uint8_t(ans[256]), sum & 0xFF);
  EXPECT_EQ(std::uint8_t(ans[257]), sum >> 8);
  EXPECT_EQ(ans[258], 7);

  QByteArray frame = QByteArray("VORN\x88\x00", 6) + QByteArray(256, '\x42');
  QByteArray bad = WithSum(frame, 7);
  bad[262] = char(bad[262] ^ 0xFF);
  const QByteArray refused = Exchange(*t.pc, bad, 3);
  ASSERT_EQ(refused.size(), 3);
  EXPECT_EQ(refused.left(2), WithSum(frame, 7).mid(262, 2));  // the true sum comes back
  EXPECT_EQ(refused[2], 0);
  EXPECT_EQ(Exchange(*t.pc, WithSum(frame, 7), 3)[2], 6);
  EXPECT_EQ(Exchange(*t.pc, req, 259).left(256), QByteArray(256, '\x42'));
}

// The program on the far end of a pty: ready line, one log line per request, paced output
// (a 265-byte answer at 9600 baud needs about 300 ms), stopped by its pid.
TEST(Simulator, ProgramOnPty) {
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  QString why;
  k7sim::CK7SimProcess proc;
  ASSERT_TRUE(proc.Start(QStringLiteral(K7_BINARY_DIR "/tools/k7sim/k7sim"),
                         {QStringLiteral("--kind"), QStringLiteral("5"), pair.End(1)}, &why))
      << why.toStdString();
  auto line = k7::OpenSerialLine(pair.End(0));
  ASSERT_TRUE(line);
  k7::SerialSettings s;
  line->Configure(s);
  const auto t0 = std::chrono::steady_clock::now();
  const QByteArray pre = Exchange(*line, WithSum(QByteArray("PRE2\0\x18\0\0\0", 9), ';'), 265);
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(pre.size(), 265);
  EXPECT_GE(took, std::chrono::milliseconds(280));
  EXPECT_TRUE(proc.WaitForLine(QStringLiteral("rx "), 5000));
  EXPECT_TRUE(proc.WaitForLine(QStringLiteral("PRE2 bank 0 type 24"), 5000));
  proc.Stop();
}

// The key switch of the program: "--keylock closed" sets bit 0 of status byte 0 in a status
// read, SIGUSR2 opens it and SIGUSR1 closes it again while the program runs; a status-block
// write from the PC does not move it.
TEST(Simulator, ProgramKeylockTurnsBySignal) {
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  QString why;
  k7sim::CK7SimProcess proc;
  ASSERT_TRUE(proc.Start(QStringLiteral(K7_BINARY_DIR "/tools/k7sim/k7sim"),
                         {QStringLiteral("--kind"), QStringLiteral("5"), QStringLiteral("--keylock"),
                          QStringLiteral("closed"), QStringLiteral("--quiet"), pair.End(1)},
                         &why))
      << why.toStdString();
  auto line = k7::OpenSerialLine(pair.End(0));
  ASSERT_TRUE(line);
  line->Configure(k7::SerialSettings{});
  const QByteArray readStatus = WithSum(QByteArray("PRE2\0\x18\0\0\0", 9), ';');
  auto keylockBit = [&] {
    const QByteArray pre = Exchange(*line, readStatus, 265);
    return pre.size() == 265 ? int(std::uint8_t(pre[6]) & 1) : -1;
  };
  EXPECT_EQ(keylockBit(), 1);
  ASSERT_TRUE(proc.Signal(SIGUSR2));
  ASSERT_TRUE(proc.WaitForLine(QStringLiteral("keylock open"), 5000));
  EXPECT_EQ(keylockBit(), 0);

  // The PC writes back a status block that still says "closed": the switch stays open.
  QByteArray block(256, '\0');
  block[0] = 1;
  const QByteArray prs = Exchange(*line, WithSum(QByteArray("PRS2\0\x98", 6) + block, ';'), 12);
  EXPECT_TRUE(prs.startsWith("PRS2"));
  EXPECT_EQ(keylockBit(), 0);

  ASSERT_TRUE(proc.Signal(SIGUSR1));
  ASSERT_TRUE(proc.WaitForLine(QStringLiteral("keylock closed"), 5000));
  EXPECT_EQ(keylockBit(), 1);
  proc.Stop();
}
