// Rududori2 paths that depend on the exchange and on live logging: late answers are passed
// over, status writes that need no telegram send none, and client requests while logging
// runs are answered from the image or refused with the logging results.
#include "support/PtyPairStart.h"
#include "K7ComRig.h"
#include "core/CDeadline.h"

#include <cstring>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Stands in for the live-logging code: the test decides whether its thread runs and what
// state the controller is in.
class CLoggingK7Com : public K7_COM {
 public:
  using K7_COM::K7_COM;
  bool running = false;
  void SetState(bool loggedOn, bool synchronising) {
    m_loggedOn = loggedOn;
    m_synchronising = synchronising;
  }
  CExecutionLock& GeneralLock() { return m_generalLock; }

 protected:
  bool LoggingThreadRunning() const override { return running; }
};

BlockAddress Addr(unsigned type, std::uint32_t timeout = 3000, unsigned bank = 0) {
  return MakeBlockAddress(0, 0, 0, bank, type, timeout);
}

}  // namespace

// An answer that comes after its request timed out does not answer the next request.
TEST(K7ComRududori2, LateAnswerIsPassedOver) {
  CK7ComRig rig;
  K7_START_RIG(rig, 5);
  ASSERT_NE(rig.com->InitCom(5), 0);
  k7sim::CK7SimFaults slow;
  slow.delayMs = 700;
  rig.sim->SetFaults(slow);
  std::uint8_t block[256];
  EXPECT_FALSE(rig.com->ReadK7Block(Addr(33, 500), 0, block, true));
  EXPECT_EQ(rig.com->Result(), 1);
  rig.sim->SetFaults({});
  ASSERT_TRUE(rig.com->ReadK7Block(Addr(34, 5000), 0, block, true)) << int(rig.com->Result());
  const auto expected = k7sim::CK7SimDevice::Pattern(0, 34);
  EXPECT_EQ(std::memcmp(block, expected.data(), 256), 0);
}

TEST(K7ComRududori2, StatusWriteSentOnlyWhenAsked) {
  CK7ComRig rig;
  K7_START_RIG(rig, 5);
  ASSERT_NE(rig.com->InitCom(5), 0);
  std::uint8_t status[256] = {};
  status[StatusField::kCurrentBank] = 2;
  const int before = rig.sim->RequestCount();
  EXPECT_TRUE(rig.com->WriteK7Block(Addr(24), 0, status, false));
  EXPECT_EQ(rig.sim->RequestCount(), before);
  EXPECT_EQ(rig.com->Image().StatusByte(StatusField::kCurrentBank), 2);
  status[StatusField::kSendStatusWrite] = 1;
  EXPECT_TRUE(rig.com->WriteK7Block(Addr(24), 0, status, false));
  EXPECT_EQ(rig.sim->RequestCount(), before + 1);
  EXPECT_EQ(rig.sim->Received().back().what, QStringLiteral("PRS2 bank 2 type 24"));
}

// With live logging running, client requests (not direct) do not reach the line.
TEST(K7ComRududori2, ClientRequestsWhileLogging) {
  k7sim::CPtyPair pty;
  K7_START_PTY_PAIR(pty);
  k7sim::CK7SimConfig config;
  config.kind = 6;
  config.pattern = true;  // blocks are checked against the byte patterns
  k7sim::CK7Simulator sim(config);
  ASSERT_TRUE(sim.Start(k7::OpenSerialLine(pty.End(1))));
  CLoggingK7Com com(4);
  com.SetDevicePath(pty.End(0));
  ASSERT_EQ(com.InitCom(6), 6);
  std::uint8_t block[256];
  ASSERT_TRUE(com.ReadK7Block(Addr(33), 0, block, true));
  const int before = sim.RequestCount();
  com.running = true;

  struct Row { const char* name; bool loggedOn, sync; bool write; unsigned type; bool ok; int result; };
  const Row rows[] = {
      {"synchronising: read refused at once", true, true, false, 33, false, 21},
      {"not logged on: read refused", false, false, false, 33, false, 16},
      {"logged on: part from the image", true, false, false, 33, true, 0},
      {"logged on: error page as zeros", true, false, false, 25, true, 0},
      {"logged on: part write refused", true, false, true, 33, false, 21},
      {"logged on: status write kept in the image", true, false, true, 24, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    com.SetState(r.loggedOn, r.sync);
    std::uint8_t data[256] = {};
    const auto t0 = K7TickCount();
    const bool ok = r.write ? com.WriteK7Block(Addr(r.type), 0, data, false)
                            : com.ReadK7Block(Addr(r.type), 0, block, false);
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(com.Result(), r.result);
    EXPECT_LT(K7TickCount() - t0, 400u);  // got the lock at once: no waiting
    if (r.ok && !r.write && r.type == 33) {
      EXPECT_EQ(std::memcmp(block, k7sim::CK7SimDevice::Pattern(0, 33).data(), 256), 0);
    }
  }
  // Detection while logging runs reports the logged-on kind without a word on the line.
  com.SetState(true, false);
  EXPECT_EQ(com.InitCom(0), 6);
  com.SetState(false, false);
  EXPECT_EQ(com.InitCom(0), 0);
  EXPECT_TRUE(com.IsOpen());
  EXPECT_EQ(sim.RequestCount(), before);

  // A request that waited more than 500 ms for the general lock waits for the end of the
  // synchronisation (here: until its time-out) instead of failing at once.
  com.SetState(true, true);
  const std::uint32_t held = com.GeneralLock().Lock(1000);
  ASSERT_NE(held, 0u);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    com.GeneralLock().Unlock(held);
  });
  const auto t0 = K7TickCount();
  EXPECT_FALSE(com.ReadK7Block(Addr(33, 1500), 0, block, false));
  const auto took = K7TickCount() - t0;
  release.join();
  EXPECT_EQ(com.Result(), 21);
  EXPECT_GE(took, 1400u);
  com.running = false;
  sim.Stop();
}

namespace {

QByteArray Telegram(QByteArray body) {
  std::uint16_t s = 0;
  for (char c : body) s = static_cast<std::uint16_t>(s + static_cast<std::uint8_t>(c));
  body.append(char(s & 0xFF));
  body.append(char(s >> 8));
  body.append(';');
  return body;
}

// A controller whose answers the test writes: logged on through the simulator on an
// in-process line, after which the test takes the far end and answers the next request with
// the bytes it chooses (and nothing after them, so resends of the request stay unanswered).
class CScriptedRududori2 {
 public:
  bool LogOn() {
    m_pair = k7::CTestLinePair::Create();
    m_route = std::make_unique<k7::CScopedTestLineRoute>(QStringLiteral("testline:r2"), m_pair, 0);
    k7sim::CK7SimConfig config;
    config.kind = 5;
    config.baud = -1;
    k7sim::CK7Simulator sim(config);
    if (!sim.Start(m_pair->OpenEnd(1))) return false;
    com = std::make_unique<K7_COM>(3);
    com->SetDevicePath(QStringLiteral("testline:r2"));
    const int kind = com->InitCom(5);
    sim.Stop();
    if (kind < 5) return false;
    m_far = m_pair->OpenEnd(1);
    k7::SerialSettings s;
    s.dtr = s.rts = true;
    return m_far && m_far->Configure(s);
  }
  // Answers the next request (12 bytes, or 265 for "PRS2") with reply(request), on a thread.
  void AnswerNext(std::function<QByteArray(const QByteArray&)> reply) {
    Join();
    m_far->Purge(true, true);  // resends of an earlier request that nobody answered
    m_thread = std::thread([this, reply] {
      std::uint8_t req[265];
      if (m_far->Read(req, 12, 10000, 0) != 12) return;
      int n = 12;
      if (std::memcmp(req, "PRS2", 4) == 0 && m_far->Read(req + 12, 253, 10000, 0) == 253) n = 265;
      const QByteArray out = reply(QByteArray(reinterpret_cast<const char*>(req), n));
      m_far->Write(reinterpret_cast<const std::uint8_t*>(out.constData()), int(out.size()), 10000);
    });
  }
  void Join() {
    if (m_thread.joinable()) m_thread.join();
  }
  ~CScriptedRududori2() {
    Join();
    com.reset();
  }
  std::unique_ptr<K7_COM> com;

 private:
  std::shared_ptr<k7::CTestLinePair> m_pair;
  std::unique_ptr<k7::CScopedTestLineRoute> m_route;
  std::unique_ptr<k7::SerialLine> m_far;
  std::thread m_thread;
};

}  // namespace

// Answers that arrive behind pushed telegrams, and answers that do not match their request.
TEST(K7ComRududori2, AnswersBehindPushesAndMismatchedAnswers) {
  CScriptedRududori2 line;
  ASSERT_TRUE(line.LogOn());
  const auto writeAnswer = [](const QByteArray& req) { return Telegram(req.left(6) + "BOK"); };
  // A "PRT2" push cut off after 245 bytes, then an "M" push, then the answer: the receiver
  // resynchronises past the cut frame only when the answer's sixth byte has arrived, and then
  // finds the "M" push with the answer's start behind it.
  const QByteArray cutPush = "PRT2" + QByteArray(241, '\x22');
  const QByteArray pushM = Telegram(QByteArray("M\1\0\0\0\2\0\0\0", 9));
  const QByteArray block(256, '\x5A');
  struct Row {
    const char* name;
    bool write;
    std::function<QByteArray(const QByteArray&)> reply;
    bool ok;
    int result;
  };
  const Row rows[] = {
      {"write answered", true, writeAnswer, true, 0},
      {"write answered behind a cut push and an M push", true,
       [&](const QByteArray& req) { return cutPush + pushM + writeAnswer(req); }, true, 0},
      {"write answered for another bank", true,
       [](const QByteArray& req) {
         QByteArray a = req.left(6);
         a[4] = char(a[4] + 1);
         return Telegram(a + "BOK");
       },
       false, 10},
      {"read answered with another block type", false,
       [&](const QByteArray& req) {
         QByteArray a = req.left(6);
         a[5] = char(a[5] + 1);
         return Telegram(a + block);
       },
       false, 10},
      {"read answered", false, [&](const QByteArray& req) { return Telegram(req.left(6) + block); }, true, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    line.AnswerNext(r.reply);
    std::uint8_t data[256];
    std::memset(data, 0x33, sizeof data);
    const BlockAddress a = Addr(33, 1500);
    const bool ok = r.write ? line.com->WriteK7Block(a, 0, data, true) : line.com->ReadK7Block(a, 0, data, true);
    line.Join();
    EXPECT_EQ(ok, r.ok);
    EXPECT_EQ(line.com->Result(), r.result);
    if (ok && !r.write) {
      EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(data), 256), block);
    }
  }
}
