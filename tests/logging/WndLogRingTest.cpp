// The server log window's ring of a worker, filled by its embedded window handler: which events
// become entries (and which do not), what a seam entry carries, the wrap after 1024 entries,
// and the file handler's creation failure that only the ring learns of.
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "devicecomm/Pro2LogMessage.h"
#include "logging/CPro2LogFileHandler.h"
#include "logging/CPro2LogWorker.h"
#include "logging/Pro2LogFile.h"

#include <QFile>
#include <QTemporaryDir>

#include <chrono>
#include <cstring>
#include <thread>

namespace {

constexpr uint64_t kT0 = (1245069045ull * 10000000ull) + 116444736000000000ull;

CPro2LogWorkerTimings Quiet() {
  CPro2LogWorkerTimings t;
  t.silenceMs = 600000;  // no silence statuses while the test runs
  t.cutMs = 600000;
  return t;
}

void WaitDelivered(const CPro2LogWorker& w, uint64_t n) {
  for (int i = 0; i < 3000 && w.Delivered() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(w.Delivered(), n);
}

QByteArray Program() {
  QByteArray t(kPro2ProgramLength, 0);
  t[0] = 't';
  t[1] = 1;
  t[2] = 3;
  t[3] = 9;
  t[3 + 160] = 5;  // sample interval
  std::memcpy(t.data() + 3 + 176, "PART NAME", 9);
  return t;
}

QByteArray Seam(uint8_t event, uint8_t extra) {
  return MakePro2EventRecord('l', 0x23u | 0x12u << 8 | uint32_t(event) << 16 | uint32_t(extra) << 24, kT0);
}

QByteArray Value(uint8_t tag) {
  const uint8_t v[8] = {tag, 10, 20, 30, uint8_t(3 << 3 | 2), 40, 50, uint8_t(1 | 0xF8)};
  return MakePro2MeasureRecord(std::span<const uint8_t, 8>(v), kT0);
}

QByteArray Device() {
  QByteArray n(kPro2DeviceInfoLength, 0);
  n[0] = 'n';
  std::memcpy(n.data() + 1, "W1", 2);
  PutU16(reinterpret_cast<uint8_t*>(n.data()) + 32, 624);
  PutU64(reinterpret_cast<uint8_t*>(n.data()) + 38, kT0);
  return n;
}

}  // namespace

TEST(WndLogRing, EventsBecomeEntries) {
  CPro2LogWorker w(0xFFFFFFFFu, 0, 4, Quiet());
  const std::vector<QByteArray> messages = {Device(),   Program(),  Seam(2, 0),
                                            Value(1),   Value(2),   Seam(5, 1),
                                            MakePro2StatusRecord(11, 50, kT0), MakePro2StatusRecord(5, 0, kT0)};
  for (const QByteArray& m : messages) w.QueueMessage(m);
  WaitDelivered(w, messages.size());
  std::string types;
  QByteArray seam;
  for (const QByteArray& e : w.RingEntries()) {
    const uint8_t type = uint8_t(e[16]);
    types += (types.empty() ? "" : " ") + std::to_string(type);
    if (type == 8) types += "/" + std::to_string(uint8_t(e[20]));
    if (type == 1) seam = e;
    EXPECT_EQ(GetU16(reinterpret_cast<const uint8_t*>(e.constData())), 4);  // COM
    EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(e.constData()) + 4), 0xFFFFFFFFu);
  }
  // Surveillance started, unit begun, seam start, the seam, seam end, unit ended, established;
  // the synchronisation's progress is not shown.
  EXPECT_EQ(types, "8/208 240 2 1 5 241 8/201");
  ASSERT_EQ(seam.size(), 52);
  EXPECT_EQ(QByteArray(seam.constData() + 24, 9), QByteArray("PART NAME"));
  EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(seam.constData()) + 44), 2u);
  EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(seam.constData()) + 48), 5u);
  const QByteArray info = w.GetChannelInfo();
  EXPECT_EQ(QByteArray(info.constData() + 8), QByteArray("W1"));
}

TEST(WndLogRing, WrapsAfter1024AndTakesFileErrors) {
  QTemporaryDir dir;
  ASSERT_TRUE(QFile(dir.filePath(QStringLiteral("blocked"))).open(QIODevice::WriteOnly));
  CPro2LogWorker w(0xFFFFFFFFu, 0, 4, Quiet());
  auto file = std::make_shared<CPro2LogFileHandler>();
  file->Configure(0xFFFFFFFFu, 0, 4, pro2log::AppendLogPath(dir.filePath(QStringLiteral("blocked")), QStringLiteral("x.LOG")),
                  false);
  ASSERT_TRUE(w.AddHandler(file));
  // The file handler cannot create its file: record 212 reaches the ring (type 7).
  w.QueueMessage(MakePro2EventRecord('a', 0x23u | 0x12u << 8 | 2u << 16, kT0));
  WaitDelivered(w, 1);
  auto entries = w.RingEntries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(uint8_t(entries[0][16]), 7);
  EXPECT_EQ(uint8_t(entries[0][20]), 212);
  EXPECT_EQ(uint8_t(entries[1][20]), 10);  // the alarm itself, from the window handler
  ASSERT_TRUE(w.RemoveHandler(file.get(), true));

  // 1030 alarms more: the ring holds the last 1024, oldest first.
  for (int i = 0; i < 1030; ++i) w.QueueMessage(MakePro2EventRecord('a', 0x23u | 0x12u << 8 | 2u << 16, kT0 + uint64_t(i)));
  WaitDelivered(w, 1031);
  entries = w.RingEntries();
  ASSERT_EQ(entries.size(), 1024u);
  EXPECT_EQ(GetU64(reinterpret_cast<const uint8_t*>(entries.front().constData()) + 8), kT0 + 1030 - 1024);
  EXPECT_EQ(GetU64(reinterpret_cast<const uint8_t*>(entries.back().constData()) + 8), kT0 + 1029);
}
