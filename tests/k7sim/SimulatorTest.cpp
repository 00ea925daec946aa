// The simulator speaks the controllers' side: requests built here byte by byte get the
// answers the protocols define, its faults show on the line, and it logs what it received.
#include "support/PtyPairStart.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLineTest.h"
#include "partdata/SchweissDaten.h"
#include "support/TestSupport.h"

#include <QFile>

#include <algorithm>
#include <chrono>
#include <cstring>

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
  static k7sim::CK7SimConfig Patterned(int kind, int baud) {
    k7sim::CK7SimConfig c;
    c.kind = kind;
    c.baud = baud;
    c.pattern = true;  // the answers are checked against the byte patterns
    return c;
  }
  explicit SimOnTestLine(int kind, int baud = -1) : sim(Patterned(kind, baud)) {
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

// The default memory is a controller in use: every used part is named, of a welding process,
// with material or gas names, and is a fixed point of the part editor's normalising (nothing
// of it is out of range for its kind); unused slots are erased; the first header carries the
// gas table, the controller's name and, in the second header, the version texts. The byte
// pattern is there on request.
TEST(Simulator, BelievableMemoryIsSettledAndPatternOnRequest) {
  for (int programs : {1, 16}) {
    SCOPED_TRACE(programs);
    const k7sim::CK7SimDevice dev(programs);
    std::vector<int> banks = {0, 1, 2, 3};
    if (programs == 16)
      for (int b = 64; b < 128; ++b) banks.push_back(b);
    int used = 0;
    for (int bank : banks) {
      const k7sim::Block* header = dev.Find(bank, 32);
      ASSERT_TRUE(header);
      EXPECT_EQ(std::memcmp(header->data() + 21, "9Ar", 3), 0) << "bank " << bank;
      for (int p = 1; p < 32; ++p) {
        const k7sim::Block* part = dev.Find(bank, 32 + p);
        ASSERT_TRUE(part);
        if (!((*header)[96 + p] & 0x80)) {
          EXPECT_EQ(std::count(part->begin(), part->end(), 0xFF), 256) << "bank " << bank << " part " << p;
          continue;
        }
        ++used;
        EXPECT_LE((*part)[14], 9);
        EXPECT_NE((*part)[176], ' ') << "bank " << bank << " part " << p;
        EXPECT_EQ((*header)[96 + p] & 0x0F, (*part)[14] & 0x0F);
        std::array<std::uint8_t, 256> settled;
        std::memcpy(settled.data(), part->data(), 256);
        NormalizePart(settled.data());
        EXPECT_EQ(std::memcmp(settled.data(), part->data(), 256), 0) << "bank " << bank << " part " << p;
      }
    }
    EXPECT_GE(used, programs == 16 ? 100 : 18);
    const k7sim::Block& h0 = *dev.Find(0, 32);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(h0.data()) + 129, 15), QByteArray("CELL 12 ROBOT B"));
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(dev.Find(1, 32)->data()) + 246, 7), QByteArray("2.0.6.0"));
    EXPECT_EQ(std::count_if(h0.begin() + 159, h0.begin() + 175, [](std::uint8_t b) { return b != 0; }), 0);
  }
  const k7sim::CK7SimDevice pattern(1, true);
  EXPECT_EQ(*pattern.Find(1, 37), k7sim::CK7SimDevice::Pattern(1, 37));
}

// The whole memory can be taken in-process and from the program: SIGHUP writes it to the
// --dump-to file, a write from the PC shows in the next dump as exactly the bytes it changed.
TEST(Simulator, ProgramDumpsItsMemory) {
  k7test::ScopedK7Env env;
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  const QString dump = env.Root() + QStringLiteral("/memory.bin");
  QString why;
  k7sim::CK7SimProcess proc;
  ASSERT_TRUE(proc.Start(QStringLiteral(K7_BINARY_DIR "/tools/k7sim/k7sim"),
                         {QStringLiteral("--kind"), QStringLiteral("5"), QStringLiteral("--quiet"),
                          QStringLiteral("--dump-to"), dump, pair.End(1)},
                         &why))
      << why.toStdString();
  auto readDump = [&] {
    QFile f(dump);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
  };
  ASSERT_TRUE(proc.Signal(SIGHUP));
  ASSERT_TRUE(proc.WaitForLine(QStringLiteral("dumped "), 5000));
  const QByteArray before = readDump();
  EXPECT_EQ(before, k7sim::CK7SimDevice().Memory());

  auto line = k7::OpenSerialLine(pair.End(0));
  ASSERT_TRUE(line);
  line->Configure(k7::SerialSettings{});
  const QByteArray read = Exchange(*line, WithSum(QByteArray("PRE2\x01\x22", 6) + QByteArray(3, '\0'), ';'), 265);
  ASSERT_EQ(read.size(), 265);
  QByteArray block = read.mid(6, 256);
  block[40] = char(block[40] ^ 0x01);
  const QByteArray ack = Exchange(*line, WithSum(QByteArray("PRS2\x01\xA2", 6) + block, ';'), 12);
  EXPECT_TRUE(ack.startsWith("PRS2"));
  proc.Stop();  // the last dump is written as it ends
  const auto changes = k7sim::DiffMemory(before, readDump());
  ASSERT_EQ(changes.size(), 1u) << k7sim::DescribeChanges(changes).toStdString();
  EXPECT_EQ(changes[0].bank, 1);
  EXPECT_EQ(changes[0].type, 34);
  EXPECT_EQ(changes[0].offset, 40);
  EXPECT_EQ(changes[0].length, 1);
}
