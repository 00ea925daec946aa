// The serial line: exclusive use, line settings as outside tools see them, bytes in both
// directions with deadlines, and the test line's modem lines.
#include "support/PtyPairStart.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "platform/SerialLineTest.h"
#include "support/TestSupport.h"

#include <QRandomGenerator>
#include <QRegularExpression>

#include <chrono>
#include <thread>

namespace {

QByteArray Stty(const QString& path) {
  QByteArray out;
  k7test::RunTool(QStringLiteral("stty"), {QStringLiteral("-a"), QStringLiteral("-F"), path}, &out);
  return out;
}

QByteArray RandomBytes(int n) {
  QByteArray b(n, '\0');
  for (int i = 0; i < n; ++i) b[i] = static_cast<char>(QRandomGenerator::global()->bounded(256));
  return b;
}

QByteArray ReadAll(k7::SerialLine& line, int n, int timeoutMs) {
  QByteArray b(n, '\0');
  const int got = line.Read(reinterpret_cast<std::uint8_t*>(b.data()), n, timeoutMs, 0);
  b.resize(std::max(got, 0));
  return b;
}

}  // namespace

// A configured pty shows speed, 8 data bits, 2 stop bits and raw mode to stty; a second open
// fails as busy and leaves the settings as they were.
TEST(SerialLine, PtySettingsAndExclusiveOpen) {
  K7_REQUIRE_TOOL("stty");
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  k7::SerialOpenError err = k7::SerialOpenError::Failed;
  auto line = k7::OpenSerialLine(pair.End(0), &err);
  ASSERT_TRUE(line) << int(err);
  for (int baud : {9600, 38400, 115200}) {
    k7::SerialSettings s;
    s.baud = baud;
    ASSERT_TRUE(line->Configure(s));
    const QByteArray out = Stty(pair.End(0));
    EXPECT_TRUE(out.contains("speed " + QByteArray::number(baud) + " baud")) << out.constData();
    const QStringList words = QString::fromLatin1(out).split(QRegularExpression(QStringLiteral("[\\s;]+")));
    for (const char* flag : {"cs8", "cstopb", "-parenb", "-icanon", "-echo", "-isig", "-opost",
                             "-ixon", "-crtscts"})
      EXPECT_TRUE(words.contains(QLatin1String(flag))) << flag << " missing in " << out.constData();
  }
  k7::SerialOpenError second = k7::SerialOpenError::None;
  EXPECT_FALSE(k7::OpenSerialLine(pair.End(0), &second));
  EXPECT_EQ(second, k7::SerialOpenError::Busy);
  EXPECT_TRUE(Stty(pair.End(0)).contains("speed 115200 baud"));
  line->Close();
  EXPECT_TRUE(k7::OpenSerialLine(pair.End(0), &second));

  EXPECT_FALSE(k7::OpenSerialLine(QStringLiteral("/nonexistent/tty"), &second));
  EXPECT_EQ(second, k7::SerialOpenError::NotFound);
  EXPECT_FALSE(k7::OpenSerialLine(QStringLiteral("/dev/null"), &second));
  EXPECT_EQ(second, k7::SerialOpenError::NotSerial);
}

// Both ends send at the same time and each receives everything; a close right after a write
// loses nothing; a read that gets no byte returns after its deadline with nothing.
TEST(SerialLine, PtyBothDirectionsAndCloseAfterWrite) {
  k7sim::CPtyPair pair;
  K7_START_PTY_PAIR(pair);
  auto a = k7::OpenSerialLine(pair.End(0));
  auto b = k7::OpenSerialLine(pair.End(1));
  ASSERT_TRUE(a && b);
  k7::SerialSettings s;
  s.baud = 115200;
  ASSERT_TRUE(a->Configure(s) && b->Configure(s));
  const QByteArray ab = RandomBytes(3000), ba = RandomBytes(3000);
  QByteArray gotAtB, gotAtA;
  std::thread tb([&] {
    b->Write(reinterpret_cast<const std::uint8_t*>(ba.constData()), int(ba.size()), 5000);
    gotAtB = ReadAll(*b, int(ab.size()), 10000);
  });
  a->Write(reinterpret_cast<const std::uint8_t*>(ab.constData()), int(ab.size()), 5000);
  gotAtA = ReadAll(*a, int(ba.size()), 10000);
  tb.join();
  EXPECT_EQ(gotAtA, ba);
  EXPECT_EQ(gotAtB, ab);

  const QByteArray last = RandomBytes(500);
  ASSERT_EQ(a->Write(reinterpret_cast<const std::uint8_t*>(last.constData()), 500, 1000), 500);
  EXPECT_TRUE(a->Drain(1000));
  a->Close();
  EXPECT_EQ(ReadAll(*b, 500, 5000), last);

  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ReadAll(*b, 1, 50).size(), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(45));
}

// The test line crosses the cable: bytes, RTS to CTS and DTR to DSR, with transition counts
// that record a pulse even when nobody looked while it was up; an end opens only once.
TEST(SerialLine, TestLineCarriesBytesAndModemLines) {
  auto pair = k7::CTestLinePair::Create();
  k7::SerialOpenError err;
  auto pc = pair->OpenEnd(0, &err);
  auto dev = pair->OpenEnd(1, &err);
  ASSERT_TRUE(pc && dev);
  EXPECT_FALSE(pair->OpenEnd(0, &err));
  EXPECT_EQ(err, k7::SerialOpenError::Busy);

  const std::uint8_t hello[3] = {1, 2, 3};
  EXPECT_EQ(pc->Write(hello, 3, 10), 3);
  EXPECT_EQ(ReadAll(*dev, 3, 100), QByteArray("\x01\x02\x03", 3));

  unsigned cts0 = 0, dsr0 = 0, cts1 = 0, dsr1 = 0;
  ASSERT_TRUE(dev->ModemTransitions(&cts0, &dsr0));
  EXPECT_FALSE(dev->Dsr());
  pc->SetDtr(true);
  pc->SetDtr(false);
  dev->ModemTransitions(&cts1, &dsr1);
  EXPECT_EQ(dsr1 - dsr0, 2u);
  EXPECT_FALSE(dev->Dsr());

  EXPECT_FALSE(pc->WaitForModemLine(false, true, 5));
  std::thread raiser([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dev->SetRts(true);
  });
  EXPECT_TRUE(pc->WaitForModemLine(false, true, 2000));
  raiser.join();
  EXPECT_TRUE(pc->Cts());

  // A read with an interval ends at the first gap after the first byte.
  EXPECT_EQ(dev->Write(hello, 2, 10), 2);
  std::uint8_t buf[8];
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(pc->Read(buf, 8, 2000, 20), 2);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1000));

  // CTS output flow: a write waits for the peer's readiness.
  k7::SerialSettings flow;
  flow.ctsOutputFlow = true;
  pc->Configure(flow);
  dev->SetRts(false);
  EXPECT_EQ(pc->Write(hello, 1, 20), 0);
  dev->SetRts(true);
  EXPECT_EQ(pc->Write(hello, 1, 20), 1);
  EXPECT_EQ(pair->EndSettings(0).ctsOutputFlow, true);
}

TEST(SerialLine, DefaultComPaths) {
  const struct { unsigned com; const char* path; } rows[] = {
      {1, "/dev/ttyS0"}, {32, "/dev/ttyS31"}, {33, "/dev/ttyUSB0"}, {64, "/dev/ttyUSB31"},
      {65, "/dev/ttyACM0"}, {99, "/dev/ttyACM34"}, {0, ""}, {100, ""}};
  for (const auto& r : rows) EXPECT_EQ(k7::DefaultComDevicePath(r.com), QString::fromLatin1(r.path)) << r.com;
}
