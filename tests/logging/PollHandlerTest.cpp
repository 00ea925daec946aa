// The poll handler on its own: which live-log messages become which items under which options,
// what an item and a seam block carry, and the queue's life. Then the worker map with real
// workers (no server behind them: subscriptions go nowhere): device information handed to a
// late handler, routing, moving to another map, idle workers, and the silence statuses.
#include "support/TestSupport.h"

#include "devicecomm/Pro2LogMessage.h"
#include "logging/CPro2LogPollHandler.h"
#include "logging/CPro2LogWorkerMap.h"
#include "server/IpcPacket.h"

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint32_t kHere = 0xFFFFFFFFu;
constexpr uint16_t kCom = 5;
constexpr uint64_t kTime = 0x01DB000012345678ull;

QByteArray Status(int32_t s) { return MakePro2StatusRecord(s, 0, kTime); }

QByteArray Event(char kind, uint8_t b1, uint8_t b2, uint8_t b3, uint8_t b4, uint64_t t = kTime) {
  return MakePro2EventRecord(kind, uint32_t(b1) | uint32_t(b2) << 8 | uint32_t(b3) << 16 | uint32_t(b4) << 24, t);
}
// Part byte: part in bits 0-4, group in bits 5-7. Program byte: program bits 0-2, block 4-7.
QByteArray Seam(uint8_t event, uint8_t extra = 0, uint8_t partByte = 0x23, uint8_t programByte = 0x02) {
  return Event('l', partByte, programByte, event, extra);
}
QByteArray Alarm(uint16_t flags) { return Event('a', 0x23, 0x02, uint8_t(flags), uint8_t(flags >> 8)); }

// A sample of part `part`, group `group`; `tag` tells samples apart.
K7Messwert Sample(uint8_t part, uint8_t group, uint8_t tag) {
  return {tag, 10, 20, 30, uint8_t(part << 3 | 2), 40, 50, uint8_t(group | 0xF8)};
}
QByteArray Value(const K7Messwert& v) { return MakePro2MeasureRecord(std::span<const uint8_t, 8>(v), kTime); }

std::array<uint8_t, 256> TestPartRecord() {
  std::array<uint8_t, 256> p{};
  for (size_t i = 0; i < p.size(); ++i) p[i] = uint8_t(i * 7 + 1);
  p[0] = 9;      // a valid part
  p[15] = 0;     // a seam end does not end the log unit
  p[123] = 0;    // part and group as the message gives them
  return p;
}
QByteArray Program(uint8_t group, uint8_t part) {
  QByteArray t(kPro2ProgramLength, 0);
  t[0] = 't';
  t[1] = char(group);
  t[2] = char(part);
  const auto p = TestPartRecord();
  std::memcpy(t.data() + 3, p.data(), p.size());
  return t;
}

// Drains the queue as a poller does (PeekHead, RemoveHead): the kinds in hex.
std::string Kinds(CPro2LogPollHandler& q) {
  std::string out;
  while (auto item = q.PeekHead()) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "%s%02X", out.empty() ? "" : " ", item->kind);
    out += buf;
    q.RemoveHead();
  }
  return out;
}

std::shared_ptr<CPro2LogPollHandler> MakeHandler(uint32_t options) {
  auto h = std::make_shared<CPro2LogPollHandler>();
  h->Configure(kHere, 0, kCom, options);
  return h;
}

}  // namespace

TEST(PollHandler, OptionsChooseTheItems) {
  const QByteArray shortAlarm = Alarm(2).left(kPro2AlarmLength - 1);
  std::vector<QByteArray> seamOfPart3;
  seamOfPart3.push_back(Program(1, 3));
  seamOfPart3.push_back(Seam(2));
  for (uint8_t i = 0; i < 3; ++i) seamOfPart3.push_back(Value(Sample(3, 1, i)));
  seamOfPart3.push_back(Seam(5));
  std::vector<QByteArray> seamOfOtherPart = seamOfPart3;
  for (int i = 2; i < 5; ++i) seamOfOtherPart[size_t(i)] = Value(Sample(4, 1, uint8_t(i)));

  const struct {
    const char* what;
    uint32_t options;
    std::vector<QByteArray> messages;
    const char* kinds;
  } cases[] = {
      {"alarm without option 1", kPollSeamData | kPollAllSeamEvents, {Alarm(2)}, ""},
      {"alarm", kPollAlarms, {Alarm(2)}, "18"},
      {"alarm with seam data", kPollAlarms | kPollSeamData, {Alarm(2)}, "19"},
      {"short alarm dropped", kPollAlarms, {shortAlarm}, ""},
      // 5 → 1; a repeat, 11 and 8 give nothing; 12 → 8; 9 and 6 → 0.
      {"statuses", 0, {Status(5), Status(5), Status(11), Status(12), Status(8), Status(9), Status(6)}, "01 08 00 00"},
      {"first status is a cut", 0, {Status(6)}, "00"},
      // Without option 2 only the seam events that become alarm or status records.
      {"seam events, only 7", 0, {Seam(2), Seam(3), Seam(7), Seam(7, 1)}, "C3 C3"},
      {"seam events, all", kPollAllSeamEvents, {Seam(2), Seam(3), Seam(4)}, "C3 C3 C3"},
      {"seam with data", kPollAllSeamEvents | kPollSeamData, seamOfPart3, "C3 1A 1B C3"},
      {"seam data only", kPollSeamData, seamOfPart3, "1A 1B"},
      {"seam without option 4", kPollAllSeamEvents, seamOfPart3, "C3 C3"},
      {"samples of another part", kPollAllSeamEvents | kPollSeamData, seamOfOtherPart, "C3 C3"},
      // No log unit open: samples are not collected, the seam end flushes nothing.
      {"samples outside a seam", kPollSeamData, {Program(1, 3), Value(Sample(3, 1, 0)), Seam(5)}, ""},
  };
  for (const auto& c : cases) {
    auto h = MakeHandler(c.options);
    for (const QByteArray& m : c.messages) h->HandleMessage(m);
    EXPECT_EQ(Kinds(*h), c.kinds) << c.what;
  }
}

// The fields of the items and the seam block; the queue's order and its end with Close.
TEST(PollHandler, ItemsCarryTheEvent) {
  auto h = MakeHandler(kPollAlarms | kPollAllSeamEvents | kPollSeamData);
  EXPECT_FALSE(h->HasItems());
  h->HandleMessage(Program(1, 3));
  // Part 3, group 1; program 2 of block 1; event 3, extra 7.
  h->HandleMessage(Seam(2, 0, 0x23, 0x12));
  h->HandleMessage(Seam(3, 7, 0x23, 0x12));
  const std::vector<K7Messwert> samples = {Sample(3, 1, 1), Sample(3, 1, 2)};
  for (const auto& s : samples) h->HandleMessage(Value(s));
  const QByteArray current = h->BuildSeamBlock();
  h->HandleMessage(Seam(5, 0, 0x23, 0x12));
  h->HandleMessage(Event('a', 0x23, 0x12, 0x02, 0x00, kTime + 1));
  ASSERT_TRUE(h->HasItems());

  auto next = [&] {
    auto item = h->PeekHead();
    EXPECT_TRUE(item);
    h->RemoveHead();
    return item.value_or(Pro2PollItem{});
  };
  Pro2PollItem start = next();
  EXPECT_EQ(start.kind, 0xC3);
  Pro2PollItem running = next();
  EXPECT_EQ(running.kind, 0xC3);
  EXPECT_EQ(running.subCode, (3 * 32 + ((0x12 * 4 - 4) & 0x1F) + 1) % 256);
  EXPECT_EQ(running.value, 1u * 256 + 7);
  EXPECT_EQ(running.fileTime, kTime);
  const auto bytes = running.Encode();
  EXPECT_EQ(bytes[0], 0xC3);
  EXPECT_EQ(GetU32(bytes.data() + 2), 263u);
  EXPECT_EQ(GetU32(bytes.data() + 6), uint32_t(kTime));
  EXPECT_EQ(GetU32(bytes.data() + 10), uint32_t(kTime >> 32));

  Pro2PollItem data = next();
  EXPECT_EQ(data.kind, kPollItemSeamData);
  EXPECT_EQ(data.subCode, 3 * 4 + 1);
  EXPECT_EQ(data.value, 2u);
  Pro2PollItem block = next();
  ASSERT_EQ(block.kind, kPollItemSeamBlock);
  ASSERT_EQ(block.seamBlock.size(), qsizetype(kSeamBlockHeaderSize + 2 * 8));
  const auto* b = reinterpret_cast<const uint8_t*>(block.seamBlock.constData());
  EXPECT_EQ(b[8], 3);                                  // part
  EXPECT_EQ(b[9], 1);                                  // block × 4 + group: the part's block is 0
  const auto pr = TestPartRecord();
  EXPECT_EQ(0, std::memcmp(b + kSeamBlockPartRecordAt, pr.data(), 256));
  EXPECT_EQ(GetU32(b + kSeamBlockCountAt), 2u);
  EXPECT_EQ(0, std::memcmp(b + kSeamBlockHeaderSize, samples[0].data(), 8));
  EXPECT_EQ(0, std::memcmp(b + kSeamBlockHeaderSize + 8, samples[1].data(), 8));
  // The block built while the seam ran held the same samples.
  EXPECT_EQ(current, block.seamBlock);
  EXPECT_TRUE(h->BuildSeamBlock().isEmpty());  // flushed with the seam end

  EXPECT_EQ(next().kind, 0xC3);
  Pro2PollItem alarm = next();
  EXPECT_EQ(alarm.kind, 25);
  EXPECT_EQ(alarm.value, 0x00021223u);
  EXPECT_EQ(alarm.fileTime, kTime + 1);
  EXPECT_FALSE(h->HasItems());

  h->HandleMessage(Alarm(2));
  EXPECT_TRUE(h->HasItems());
  EXPECT_TRUE(IsValidLogHandler(h.get()));
  h->Close();
  EXPECT_FALSE(IsValidLogHandler(h.get()));
  EXPECT_FALSE(h->HasItems());
  EXPECT_FALSE(h->HandleMessage(Alarm(2)));
  EXPECT_FALSE(h->HasItems());
}

TEST(PollHandler, AlarmNumbers) {
  const struct {
    uint16_t flags;
    int number;
  } cases[] = {{0x00A1, 37}, {0x0081, 35}, {0x0021, 33}, {0x8001, 29}, {0x0001, 31}, {0x0002, 10},
               {0x0006, 10}, {0x0020, 32}, {0x00A0, 36}, {0x8000, 28}, {0x8100, 28}, {0x0100, 38},
               {0x0800, 93}, {0x4000, 45}, {0x0000, 46}};
  for (const auto& c : cases) EXPECT_EQ(AlarmNumberFromFlags(c.flags), c.number) << std::hex << c.flags;
}

namespace {

template <class F>
bool WaitFor(F cond, int ms = 5000) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

QByteArray DeviceInfo(const char* name) {
  QByteArray n(kPro2DeviceInfoLength, 0);
  n[0] = 'n';
  std::memcpy(n.data() + 1, name, std::strlen(name));
  PutU16(reinterpret_cast<uint8_t*>(n.data()) + 32, 624);
  return n;
}

}  // namespace

// A handler attached late learns the device at once; messages follow their channel's worker
// into another map; a worker whose handlers are gone is removed by the next message.
TEST(LogWorkerMap, AttachRouteMoveAndDetach) {
  auto map = std::make_unique<CPro2LogWorkerMap>();
  auto first = MakeHandler(kPollAlarms);
  ASSERT_NE(map->AttachHandler(first), nullptr);
  EXPECT_EQ(map->WorkerCount(), 1u);

  QByteArray message = DeviceInfo("Station 7");
  ASSERT_TRUE(map->RouteMessage(kCom, 0, kHere, message));
  EXPECT_TRUE(message.isEmpty());  // taken over
  ASSERT_TRUE(WaitFor([&] { return std::string(first->GetDeviceName().data()) == "Station 7"; }));

  auto second = MakeHandler(kPollAlarms);
  IPro2LogWorker* worker = map->AttachHandler(second);
  ASSERT_NE(worker, nullptr);
  EXPECT_EQ(worker->ComNumber(), kCom);
  EXPECT_EQ(std::string(second->GetDeviceName().data()), "Station 7");
  EXPECT_EQ(map->WorkerCount(), 1u);
  QByteArray elsewhere = Alarm(2);
  EXPECT_FALSE(map->RouteMessage(kCom + 1, 0, kHere, elsewhere));
  EXPECT_FALSE(elsewhere.isEmpty());  // left to the caller

  CPro2LogWorkerMap other;
  map->MoveTo(other);
  EXPECT_EQ(map->WorkerCount(), 0u);
  EXPECT_EQ(other.WorkerCount(), 1u);
  QByteArray alarm = Alarm(2);
  EXPECT_FALSE(map->RouteMessage(kCom, 0, kHere, alarm));
  ASSERT_TRUE(other.RouteMessage(kCom, 0, kHere, alarm));
  EXPECT_TRUE(WaitFor([&] { return first->HasItems() && second->HasItems(); }));

  EXPECT_TRUE(other.DetachHandler(first.get(), true));
  EXPECT_FALSE(IsValidLogHandler(first.get()));
  EXPECT_FALSE(other.DetachHandler(first.get(), true));
  EXPECT_EQ(other.WorkerCount(), 1u);
  // Closed elsewhere: the worker drops it and, having no handler left, goes with the next
  // message, which is handed back.
  second->Close();
  QByteArray again = Alarm(2);
  other.RouteMessage(kCom, 0, kHere, again);
  QByteArray last = Alarm(2);
  EXPECT_TRUE(WaitFor([&] {
    last = Alarm(2);
    return !other.RouteMessage(kCom, 0, kHere, last);
  }));
  EXPECT_EQ(other.WorkerCount(), 0u);
  EXPECT_FALSE(last.isEmpty());
}

// Data stop: first "disturbed" (status 9), then "cut" (status 6); the handler's repeats drop.
TEST(LogWorkerMap, SilenceIsReportedAsDisturbedThenCut) {
  CPro2LogWorkerTimings t;
  t.silenceMs = 150;
  t.cutMs = 1500;
  t.passMs = 20;
  CPro2LogWorkerMap map(t);
  auto h = MakeHandler(0);
  ASSERT_NE(map.AttachHandler(h), nullptr);
  QByteArray established = Status(5);
  ASSERT_TRUE(map.RouteMessage(kCom, 0, kHere, established));
  std::string kinds;
  ASSERT_TRUE(WaitFor([&] {
    const std::string more = Kinds(*h);
    kinds += (kinds.empty() || more.empty() ? "" : " ") + more;
    return kinds.size() >= 8;
  }));
  // 5 → 1, 9 → 0, 6 → 0 (8 before the first cut gives no item)
  EXPECT_EQ(kinds, "01 00 00");
}
