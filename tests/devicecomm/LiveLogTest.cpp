// Live logging and the synchronisation of the parameter image, against the controller
// simulator on the far end of a socat pty pair.
#include "devicecomm/CPro2LiveCom.h"
#include "devicecomm/ParamCache.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QRegularExpression>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using k7sim::Block;

class CCollectingOwner : public CPro2LogOwner {
 public:
  bool SendPro2LogMessage(const Pro2LogMessage& record) override {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_records.push_back(record);
    m_changed.notify_all();
    return true;
  }
  // Waits until at least n records came (false when they did not within the time-out).
  bool WaitFor(std::size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return m_records.size() >= n; });
  }
  // Waits until a record satisfies pred; returns the records up to and including it.
  template <typename Pred>
  bool WaitUntil(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] {
      return std::any_of(m_records.begin(), m_records.end(), pred);
    });
  }
  // Waits until the records so far satisfy pred.
  template <typename Pred>
  bool WaitUntilAll(Pred pred, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(m_mutex);
    return m_changed.wait_for(lock, timeout, [&] { return pred(m_records); });
  }
  std::vector<Pro2LogMessage> Take() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return std::exchange(m_records, {});
  }
  std::vector<Pro2LogMessage> Records() {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_changed;
  std::vector<Pro2LogMessage> m_records;
};

// CPro2LiveCom on COM3 on one end of a pty pair, the simulated controller on the other.
class CLiveRig {
 public:
  bool Start(QString* why, k7sim::CK7SimConfig config = {}) {
    if (!m_pty.Start(why)) return false;
    sim = std::make_unique<k7sim::CK7Simulator>(config);
    com = std::make_unique<CPro2LiveCom>(3);
    com->SetDevicePath(m_pty.End(0));
    auto far = k7::OpenSerialLine(m_pty.End(1));
    return far && sim->Start(std::move(far));
  }
  ~CLiveRig() {
    com.reset();
    if (sim) sim->Stop();
  }

  // The requests the controller received since the last call, as short descriptions.
  QStringList NewRequests() {
    const auto all = sim->Received();
    QStringList out;
    for (std::size_t i = m_seen; i < all.size(); ++i) out << all[i].what;
    m_seen = all.size();
    return out;
  }

  // Changes a block of the simulated controller.
  template <typename Fn>
  void Edit(int bank, int type, Fn fn) {
    auto lock = sim->Locked();
    fn(*sim->Device().Find(bank, type));
  }

  std::unique_ptr<k7sim::CK7Simulator> sim;
  std::unique_ptr<CPro2LiveCom> com;

 private:
  k7sim::CPtyPair m_pty;
  std::size_t m_seen = 0;
};

#define K7_START_LIVE_RIG(rig, ...)                                      \
  do {                                                                   \
    QString why_;                                                        \
    if (!(rig).Start(&why_, ##__VA_ARGS__)) {                            \
      if (why_.contains(QLatin1String("not installed")))                 \
        GTEST_SKIP() << why_.toStdString();                              \
      FAIL() << "rig did not start: " << why_.toStdString();             \
    }                                                                    \
  } while (0)

// Marks parts in use in the four bank headers: {bank, part} pairs; all others unused.
void SetPartsInUse(CLiveRig& rig, std::initializer_list<std::pair<int, int>> parts) {
  for (int bank = 0; bank < 4; ++bank) {
    rig.Edit(bank, 32, [&](Block& h) {
      std::fill(h.begin() + 97, h.begin() + 128, 0);
      for (auto [b, p] : parts)
        if (b == bank) h[97 + p - 1] = 0x80;
    });
  }
}

std::uint32_t U32(const QByteArray& r, int at) {
  std::uint32_t v;
  std::memcpy(&v, r.constData() + at, 4);
  return v;  // little-endian host
}

std::uint64_t U64(const QByteArray& r, int at) {
  return r.size() >= at + 8 ? std::uint64_t(U32(r, at)) | std::uint64_t(U32(r, at + 4)) << 32 : 0;
}

// "c" records as "code/value" texts, "l" records as "l<word>", others by their kind letter.
QStringList Describe(const std::vector<Pro2LogMessage>& records) {
  QStringList out;
  for (const auto& r : records) {
    if (r[0] == 'c')
      out << QStringLiteral("%1/%2").arg(U32(r, 1)).arg(U32(r, 5));
    else if (r[0] == 'l')
      out << QStringLiteral("l%1").arg(U32(r, 1), 0, 16);
    else
      out << QString(QLatin1Char(r[0]));
  }
  return out;
}

QStringList Reads(std::initializer_list<std::pair<int, int>> blocks) {
  QStringList out;
  for (auto [bank, type] : blocks) out << QStringLiteral("PRE2 bank %1 type %2").arg(bank).arg(type);
  return out;
}

TEST(ParamImageSyncTest, FirstSyncReadsTheImageSecondOnlyTheHeaders) {
  k7test::ScopedK7Env env;
  CLiveRig rig;
  K7_START_LIVE_RIG(rig);
  SetPartsInUse(rig, {{0, 1}, {0, 2}, {0, 3}, {2, 5}});
  rig.Edit(0, 32, [](Block& h) {
    std::memcpy(&h[129], "Robot 7                       ", 30);
    h[160] = 0x42;  // a change word the synchronisation clears
  });
  QByteArray name;
  ASSERT_TRUE(rig.com->IsPro2Logable(&name));
  EXPECT_EQ(name, "Robot 7");
  EXPECT_EQ(rig.com->Kind(), 6);

  CCollectingOwner owner;
  ASSERT_TRUE(rig.com->RecordQueue().StartDelivery(&owner, {}));
  rig.NewRequests();
  ASSERT_TRUE(rig.com->SyncParamImage());
  EXPECT_EQ(rig.NewRequests(),
            Reads({{0, 32}, {1, 32}, {0, 24}, {2, 32}, {3, 32}, {0, 33}, {0, 34}, {0, 35},
                   {2, 37}, {8, 32}})
                << QStringLiteral("PRS2 bank 0 type 32") << QStringLiteral("PRS2 bank 1 type 32"));

  // The image holds what the controller has; the change words went back cleared and the
  // time of the synchronisation was written into the bank-1 header.
  {
    auto lock = rig.sim->Locked();
    auto& dev = rig.sim->Device();
    const ParamImage& image = rig.com->Image();
    for (auto [bank, type] : {std::pair{0, 32}, {1, 32}, {2, 32}, {3, 32}, {0, 33}, {0, 35}, {2, 37}})
      EXPECT_TRUE(std::ranges::equal(image.Block(bank, type - 32), *dev.Find(bank, type)))
          << bank << "/" << type;
    EXPECT_TRUE(std::ranges::equal(image.Bank8Header(), *dev.Find(8, 32)));
    EXPECT_EQ(image.Bank8Flag(), 1u);
    EXPECT_EQ((*dev.Find(0, 32))[160], 0);
    const std::uint32_t packed = k7sim::GetU32(&(*dev.Find(1, 32))[159]);
    EXPECT_EQ(packed >> 20, std::uint32_t(QDate::currentDate().year()));
    EXPECT_EQ(dev.writes, 2);
  }
  ASSERT_TRUE(owner.WaitFor(12, 5s));
  const QStringList first = Describe(owner.Take());
  EXPECT_EQ(first, QStringList({"10/0", "11/1", "11/2", "11/3", "11/4", "11/24", "11/43", "11/62",
                                "11/81", "11/100", "12/0", "5/0"}));
  ASSERT_TRUE(QFile::exists(ParamCachePath(3)));

  // Nothing changed: the two identity headers are read and the rest comes from the cache.
  ParamImage before = rig.com->Image();
  ASSERT_TRUE(rig.com->SyncParamImage());
  EXPECT_EQ(rig.NewRequests(), Reads({{0, 32}, {1, 32}}));
  ASSERT_TRUE(owner.WaitFor(4, 5s));
  EXPECT_EQ(Describe(owner.Take()), QStringList({"10/0", "11/1", "12/0", "5/0"}));
  EXPECT_EQ(rig.com->Image().bytes, before.bytes);
  rig.com->RecordQueue().StopDelivery();
}

TEST(ParamImageSyncTest, ChangedPartGivesOneChangeRecord) {
  k7test::ScopedK7Env env;
  CLiveRig rig;
  K7_START_LIVE_RIG(rig);
  SetPartsInUse(rig, {{0, 1}, {0, 2}, {2, 5}});
  // Parts 1 and 2 of bank 0 hold programs of kind 0 (bytes 14 and 15).
  for (int type : {33, 34}) rig.Edit(0, type, [](Block& b) { b[14] = 0, b[15] = 1; });
  ASSERT_TRUE(rig.com->IsPro2Logable(nullptr));
  ASSERT_TRUE(rig.com->SyncParamImage());

  // The controller edits part 5 of bank 2 and bumps bytes the comparison ignores in part 1;
  // its change word makes the identity differ from the cache.
  rig.Edit(2, 37, [](Block& b) { b[100] ^= 0xFF; });
  rig.Edit(0, 33, [](Block& b) { b[17] ^= 0xFF, b[25] ^= 0xFF; });
  rig.Edit(0, 32, [](Block& h) { h[163] = 1; });
  CCollectingOwner owner;
  ASSERT_TRUE(rig.com->RecordQueue().StartDelivery(&owner, {}));
  rig.NewRequests();
  ASSERT_TRUE(rig.com->SyncParamImage());
  EXPECT_EQ(rig.NewRequests().size(), 2 + 3 + 3 + 1 + 2);  // headers, status, parts, bank 8, writes
  ASSERT_TRUE(owner.WaitUntil([](const Pro2LogMessage& r) { return r == MakePro2StatusRecord(5, 0, U64(r, 9)); }, 5s));
  rig.com->RecordQueue().StopDelivery();
  QStringList changes = Describe(owner.Records()).filter(QRegularExpression(QStringLiteral("^l")));
  // byte 1: part 5 + bank 2 x 32; byte 3: code 7.
  EXPECT_EQ(changes, QStringList{QStringLiteral("l%1").arg((5 + 2 * 32) | 7 << 16, 0, 16)});
}

TEST(LiveLogTest, ControllerThatCannotLogIsRefused) {
  k7test::ScopedK7Env env;
  CLiveRig rig;
  k7sim::CK7SimConfig config;
  config.kind = 5;
  config.loggingCapable = false;
  K7_START_LIVE_RIG(rig, config);
  QByteArray name("unchanged");
  EXPECT_FALSE(rig.com->IsPro2Logable(&name));
  EXPECT_EQ(name, "unchanged");
  EXPECT_EQ(rig.com->Kind(), 5);
}

}  // namespace

namespace {

// The telegrams the simulated controller pushes while logged on: a cycle of eight kinds, each
// carrying its sequence number (bytes 1-4 of "M", the controller time 5-8 of "L" and "F").
struct CPushPlan {
  static constexpr const char* kExpect[8] = {"m", "tl", "", "", "a", "", "", "l"};

  static QByteArray Telegram(std::uint32_t seq) {
    std::uint8_t t[12] = {};
    const std::uint8_t part = std::uint8_t(1 + seq % 31);
    auto word = [&](int at, std::uint32_t v) { k7sim::PutU32(&t[at], v); };
    switch (seq % 8) {
      case 0: t[0] = 'M', word(1, seq), t[5] = std::uint8_t(part << 3), t[8] = 2; break;
      case 1: t[0] = 'L', t[1] = std::uint8_t(part | 1 << 5), t[3] = 1, word(5, seq); break;
      case 2: t[0] = 'L', t[1] = part, t[3] = 5, t[4] = 2, word(5, seq); break;
      case 3: t[0] = 'F', t[1] = part, t[3] = 0, t[4] = 0x04, word(5, seq); break;
      case 4: t[0] = 'F', t[1] = part, t[3] = 0, t[4] = 0x05, word(5, seq); break;
      case 5: t[0] = 'L', t[1] = part, t[3] = 7, word(5, seq); break;
      case 6: t[0] = 'L', t[1] = part, t[3] = 6, t[4] = 41, word(5, seq); break;
      case 7: t[0] = 'L', t[1] = std::uint8_t(part | 5 << 5), t[3] = 2, word(5, seq); break;
    }
    const std::uint16_t sum = k7sim::CK7Simulator::Sum16(t, 9);
    t[9] = std::uint8_t(sum), t[10] = std::uint8_t(sum >> 8), t[11] = ';';
    return QByteArray(reinterpret_cast<const char*>(t), 12);
  }

  // Checks the delivered records other than "c" and "n" against the pushed telegrams 0..n-1:
  // every record, in order, filtered. Returns "" or the first difference.
  static std::string Check(const std::vector<Pro2LogMessage>& records, std::uint32_t n,
                           std::int64_t clockOffset) {
    std::size_t i = 0;
    auto next = [&]() -> const Pro2LogMessage* {
      while (i < records.size() && (records[i][0] == 'c' || records[i][0] == 'n')) ++i;
      return i < records.size() ? &records[i++] : nullptr;
    };
    for (std::uint32_t seq = 0; seq < n; ++seq) {
      const QByteArray t = Telegram(seq);
      for (const char* k = kExpect[seq % 8]; *k; ++k) {
        const Pro2LogMessage* r = next();
        const std::string where = "telegram " + std::to_string(seq) + " record " + *k;
        if (!r || (*r)[0] != *k) return where + ": missing or wrong kind";
        if (*k == 'm' && U32(*r, 1) != seq) return where + ": wrong value";
        if ((*k == 'l' || *k == 'a') &&
            (r->mid(1, 4) != t.mid(1, 4) ||
             U64(*r, 5) != std::uint64_t(std::int64_t(seq) + clockOffset) * 10000000ULL))
          return where + ": wrong word or time";
        if (*k == 't' && ((*r)[1] != 1 || (*r)[2] != char(1 + seq % 31))) return where + ": wrong part";
      }
    }
    if (next()) return "records after the last telegram";
    return {};
  }
};

// Logged on: the "n" record that follows the end of a synchronisation (status 12).
bool LoggedOnRecord(const std::vector<Pro2LogMessage>& records) {
  bool synchronised = false;
  for (const auto& r : records) {
    if (r[0] == 'c' && U32(r, 1) == 12) synchronised = true;
    if (r[0] == 'n' && synchronised) return true;
  }
  return false;
}

std::int64_t ResidentKb() {
  QFile f(QStringLiteral("/proc/self/status"));
  if (!f.open(QIODevice::ReadOnly)) return 0;
  for (const QByteArray& line : f.readAll().split('\n'))
    if (line.startsWith("VmRSS:")) return line.mid(6).trimmed().split(' ').value(0).toLongLong();
  return 0;
}

// Live logging of a controller that pushes at its full rate for `seconds`.
void RunFullRate(int seconds) {
  k7test::ScopedK7Env env;
  CLiveRig rig;
  K7_START_LIVE_RIG(rig);
  SetPartsInUse(rig, {{0, 1}, {1, 2}});
  std::mutex pushMutex;  // the count is final once pushing is off
  std::uint32_t pushed = 0;
  bool pushing = true;
  rig.sim->SetPushSource([&]() -> QByteArray {
    std::lock_guard<std::mutex> lock(pushMutex);
    return pushing ? CPushPlan::Telegram(pushed++) : QByteArray();
  });

  CCollectingOwner owner, other;
  ASSERT_TRUE(rig.com->StartPro2Logging(&owner));
  EXPECT_TRUE(rig.com->StartPro2Logging(&owner));
  EXPECT_FALSE(rig.com->StartPro2Logging(&other));
  EXPECT_TRUE(rig.com->LoggingThreadRunning());

  ASSERT_TRUE(owner.WaitUntilAll(LoggedOnRecord, 20s));
  EXPECT_TRUE(rig.sim->LoggedOn());
  const auto started = std::chrono::steady_clock::now();
  std::int64_t rssEarly = 0;
  while (std::chrono::steady_clock::now() - started < std::chrono::seconds(seconds)) {
    std::this_thread::sleep_for(100ms);
    if (!rssEarly && std::chrono::steady_clock::now() - started > std::chrono::seconds(seconds) / 4)
      rssEarly = ResidentKb();
  }
  std::uint32_t n;
  {
    std::lock_guard<std::mutex> lock(pushMutex);
    pushing = false;
    n = pushed;
  }
  // Every pushed telegram has reached the owner as its records.
  const std::int64_t clockOffset = rig.com->ClockOffset();
  EXPECT_TRUE(owner.WaitUntilAll(
      [&](const std::vector<Pro2LogMessage>& records) {
        return CPushPlan::Check(records, n, clockOffset).empty();
      },
      10s));
  const std::int64_t rssLate = ResidentKb();

  EXPECT_TRUE(rig.com->StopPro2Logging());  // the controller confirmed the log-off
  EXPECT_FALSE(rig.com->LoggingThreadRunning());
  EXPECT_FALSE(rig.sim->LoggedOn());
  EXPECT_EQ(rig.com->RecordQueue().Dropped(), 0u);

  const auto records = owner.Records();
  EXPECT_EQ(CPushPlan::Check(records, n, clockOffset), "");
  // At 9600 baud a 12-byte telegram takes 13.75 ms on the line: about 72 a second.
  EXPECT_GT(n, std::uint32_t(seconds * 50)) << "the controller did not push at full rate";
  // One status record a second, all "established" while the pushes ran.
  int established = 0;
  for (const auto& r : records) {
    if (r[0] != 'c') continue;
    if (U32(r, 1) == 5) ++established;
  }
  EXPECT_GE(established, seconds - 1);
  // The record stream does not accumulate in the port: memory stays flat (the records kept
  // by this test's owner are well below the margin).
  EXPECT_LT(rssLate - rssEarly, 8 * 1024) << "resident memory grew from " << rssEarly << " kB";
}

TEST(LiveLogTest, FullRatePushesAreDeliveredInOrderAndFiltered) { RunFullRate(3); }

// The minute-long run; ctest runs it with the label "slow" (tests/devicecomm/extra.cmake).
TEST(LiveLogTest, DISABLED_FullRateForOneMinute) { RunFullRate(60); }

TEST(LiveLogTest, SilenceLogsOffAndTheNextLogonSynchronisesFromTheCache) {
  k7test::ScopedK7Env env;
  CLiveRig rig;
  K7_START_LIVE_RIG(rig);
  SetPartsInUse(rig, {{0, 1}});
  CCollectingOwner owner;
  ASSERT_TRUE(rig.com->StartPro2Logging(&owner));
  ASSERT_TRUE(owner.WaitUntilAll(LoggedOnRecord, 20s));
  ASSERT_TRUE(owner.WaitUntil([](const Pro2LogMessage& r) { return r[0] == 'c' && U32(r, 1) == 9; }, 5s))
      << "a logged-on controller that pushes nothing is reported as disturbed";

  k7sim::CK7SimFaults faults;
  faults.silent = true;
  rig.sim->SetFaults(faults);
  owner.Take();
  ASSERT_TRUE(owner.WaitUntil([](const Pro2LogMessage& r) { return r[0] == 'c' && U32(r, 1) == 6; }, 10s))
      << "2000 ms of silence log the controller off";
  EXPECT_FALSE(rig.com->IsLoggedOn());

  rig.sim->SetFaults({});
  owner.Take();
  rig.NewRequests();
  ASSERT_TRUE(owner.WaitUntilAll(LoggedOnRecord, 20s));
  const QStringList reads = rig.NewRequests().filter(QStringLiteral("PRE2"));
  // The logon reads the status block; the synchronisation only the two identity headers.
  EXPECT_EQ(reads, Reads({{0, 24}, {0, 32}, {1, 32}}));
  EXPECT_TRUE(Describe(owner.Records()).join(' ').contains(QStringLiteral("10/0 11/1 12/0 5/0")));
  EXPECT_TRUE(rig.com->StopPro2Logging());
}

}  // namespace

namespace {

// Live logging on a controller that stops answering: the stop does not get the log-off
// answered (false) but ends and joins both threads before it returns, so the port object can
// go at once; the owner that the delivery thread used gets nothing after the stop.
TEST(LiveLogTest, StopOnAPortThatDoesNotAnswerJoinsBeforeTheObjectGoes) {
  k7test::ScopedK7Env env;
  CLiveRig rig;
  K7_START_LIVE_RIG(rig);
  SetPartsInUse(rig, {{0, 1}});
  auto owner = std::make_unique<CCollectingOwner>();
  ASSERT_TRUE(rig.com->StartPro2Logging(owner.get()));
  ASSERT_TRUE(owner->WaitUntilAll(LoggedOnRecord, 20s));

  k7sim::CK7SimFaults faults;
  faults.silent = true;
  rig.sim->SetFaults(faults);
  EXPECT_FALSE(rig.com->StopPro2Logging());
  EXPECT_FALSE(rig.com->LoggingThreadRunning());
  const std::size_t delivered = owner->Records().size();
  owner.reset();    // what the delivery thread sent to is gone
  rig.com.reset();  // and so is the port object both threads used
  EXPECT_GT(delivered, 0u);
}

}  // namespace
