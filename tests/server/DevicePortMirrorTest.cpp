// The port mirror on its own, with the unit played by the test from a simulated controller's
// memory: program information before seam starts, parameter changes, a lost image read that
// starts again, indexes from the unit that lie outside the image, and write-backs only under
// the unit's hold.
#include "support/TestSupport.h"

#include "core/ByteOrder.h"
#include "k7unit/CK7Unit.h"
#include "k7sim/CK7SimDevice.h"
#include "server/DeviceFrame.h"
#include "server/DevicePortMirror.h"

#include <deque>
#include <string>
#include <vector>

namespace {

class CHost : public IDeviceMirrorHost {
 public:
  explicit CHost(QString folder) : m_folder(std::move(folder)) {}
  bool QueueMirrorFrame(QByteArray frame) override {
    frames.push_back(std::move(frame));
    return true;
  }
  bool SendRecordTo(uint16_t client, int com, const Pro2LogMessage& record) override {
    if (gone) return false;
    records.push_back(record);
    EXPECT_EQ(client, 42);
    EXPECT_EQ(com, 4);
    return true;
  }
  QString CachePath(int com) const override { return m_folder + QStringLiteral("/K7@unit_COM%1.dat").arg(com); }
  QByteArray HolderName() const override { return "PC 1"; }

  std::deque<QByteArray> frames;
  std::vector<Pro2LogMessage> records;
  bool gone = false;

  std::vector<std::string> Kinds() const {
    std::vector<std::string> out;
    for (const auto& r : records) {
      std::string s(1, r[0]);
      if (r[0] == 'c') s += ":" + std::to_string(GetU32(r, 1));
      out.push_back(s);
    }
    return out;
  }

 private:
  QString m_folder;
};

constexpr int kPort = 3;  // COM 4

QByteArray AddLogAnswer() {
  QByteArray a = NewDeviceFrame(kDevAddLog + kPort, kDevAddLogAnswerSize, false);
  PutU16(reinterpret_cast<uint8_t*>(a.data()) + 4, 130);
  PutU32(reinterpret_cast<uint8_t*>(a.data()) + 6, 9);
  a[10] = 1;
  a.replace(12, 4, "UNIT");
  return a;
}

QByteArray PushFrame(uint8_t seq, const QByteArray& subs) {
  QByteArray f = NewDeviceFrame(kDevLogPush + kPort, 5 + int(subs.size()), false);
  f[0] = char(seq);
  f.replace(4, subs.size(), subs);
  SealDeviceFrame(f);
  return f;
}

QByteArray Sub(char kind, std::initializer_list<uint8_t> bytes) { return k7unit::CK7Unit::SubRecord(kind, bytes); }

// The read answer a one-bank unit gives from the controller's memory.
QByteArray Answer(const QByteArray& request, k7sim::CK7SimDevice& dev) {
  QByteArray a = NewDeviceFrame(uint8_t(request[3]), kDevReadAnswerSize, false);
  a.replace(4, 4, request.mid(4, 4));
  const int b = uint8_t(request[6]), type = uint8_t(request[7]);
  k7sim::Block block = type == 0x18 ? dev.StatusForRead() : *dev.Find(b, type);
  std::memcpy(a.data() + 8, block.data(), 256);
  return a;
}

class DevicePortMirrorTest : public ::testing::Test {
 protected:
  // Answers the mirror's reads until it asks for nothing more (writes and holds stay queued).
  int Serve() {
    int reads = 0;
    while (!host.frames.empty() && DeviceOpFamily(uint8_t(host.frames.front()[3])) == kDevReadBlock) {
      const QByteArray f = host.frames.front();
      host.frames.pop_front();
      const QByteArray a = Answer(f, dev);
      mirror.HandleImageBlock(reinterpret_cast<const uint8_t*>(a.constData()), now);
      ++reads;
      const uint8_t s = mirror.PortRecord(kPort).state;
      if (s != CDevicePortMirror::kReading && s != CDevicePortMirror::kReadingOther) mirror.FlushPortLog(kPort, now);
    }
    return reads;
  }
  void Subscribe() {
    const QByteArray a = AddLogAnswer();
    ASSERT_TRUE(mirror.OnSubscribed(kPort, 42, reinterpret_cast<const uint8_t*>(a.constData())));
    mirror.FlushPortLog(kPort, now);
  }
  void Push(const QByteArray& subs) {
    bool delivered = false;
    EXPECT_FALSE(mirror.OnPush(PushFrame(m_seq++, subs), true, now, &delivered).isEmpty());
    EXPECT_TRUE(delivered);
  }

  k7test::ScopedK7Env env;
  CHost host{env.DataDir()};
  CDevicePortMirror mirror{&host, 10000};
  k7sim::CK7SimDevice dev{1, true};  // the pattern: every slot reads as used
  int64_t now = 1000;
  uint8_t m_seq = 0;
};

// A seam start (event 1 or 2) reaches the subscriber as the "t" record of the part it names,
// from the mirrored image, followed by the "l" record.
TEST_F(DevicePortMirrorTest, SeamStartIsPrecededByItsProgramBlock) {
  Subscribe();
  Push(Sub('L', {1 * 32 + 7, 0x00, 2, 0}));  // page 1 (the controller's group 1), part 7
  Serve();
  const auto kinds = host.Kinds();
  ASSERT_GE(kinds.size(), 2u);
  EXPECT_EQ(kinds[kinds.size() - 2], "t");
  const Pro2LogMessage& t = host.records[host.records.size() - 2];
  EXPECT_EQ(uint8_t(t[1]), 1);  // bank 0 x 4 + page 1
  EXPECT_EQ(uint8_t(t[2]), 7);
  EXPECT_EQ(0, std::memcmp(t.constData() + 3, dev.Find(1, 32 + 7)->data(), 256));
  EXPECT_EQ(host.records.back()[0], 'l');
}

// "L" 7/1: the unit's parameters changed. A "c" 13 goes out, the image is dropped, and the
// next record that needs it reads it anew.
TEST_F(DevicePortMirrorTest, ParameterChangeDropsTheImage) {
  Subscribe();
  Push(Sub('M', {1, 2, 3, 4, 5, 6, 7, 8}));
  Serve();
  ASSERT_NE(mirror.PortRecord(kPort).image, nullptr);
  host.records.clear();
  host.frames.clear();  // the hold for the write-back of the change marks
  Push(Sub('L', {0, 0, 7, 1}));
  EXPECT_EQ(host.Kinds(), std::vector<std::string>{"c:13"});
  EXPECT_EQ(mirror.PortRecord(kPort).image, nullptr);
  EXPECT_TRUE(host.frames.empty());
  Push(Sub('M', {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_FALSE(host.frames.empty());
  EXPECT_EQ(uint8_t(host.frames.front()[7]), 32);
  EXPECT_GT(Serve(), 2);
  EXPECT_EQ(host.Kinds().back(), "m");
}

// A repeated push is acknowledged again but yields nothing; a push ahead of a lost one is not
// acknowledged (the unit sends it again) and nothing is delivered out of order.
TEST_F(DevicePortMirrorTest, RepeatedAndEarlyPushes) {
  Subscribe();
  host.records.clear();
  bool delivered = false;
  const QByteArray first = PushFrame(0, Sub('F', {1, 0, 1, 0}));
  const QByteArray second = PushFrame(1, Sub('F', {2, 0, 1, 0}));
  EXPECT_EQ(mirror.OnPush(second, true, now, &delivered), QByteArray());
  EXPECT_FALSE(delivered);
  const QByteArray ack = mirror.OnPush(first, true, now, &delivered);
  EXPECT_TRUE(delivered);
  EXPECT_EQ(ack, QByteArray::fromHex("00008093") + QByteArray(1, char(3 + 0x80 + 0x93)));
  EXPECT_FALSE(mirror.OnPush(first, true, now, &delivered).isEmpty());
  EXPECT_FALSE(delivered);
  EXPECT_FALSE(mirror.OnPush(second, true, now, &delivered).isEmpty());
  EXPECT_TRUE(delivered);
  EXPECT_EQ(host.Kinds(), (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(uint8_t(host.records[1][1]), 2);
}

// A read the link dropped after its resends: after the time-out the next pass starts again.
TEST_F(DevicePortMirrorTest, LostImageReadStartsAgain) {
  Subscribe();
  Push(Sub('M', {1, 2, 3, 4, 5, 6, 7, 8}));
  ASSERT_EQ(host.frames.size(), 1u);
  host.frames.clear();  // lost
  mirror.CheckTimeouts(now + 5000);
  EXPECT_TRUE(host.frames.empty());
  now += 10001;
  mirror.CheckTimeouts(now);
  ASSERT_EQ(host.frames.size(), 1u);
  Serve();
  EXPECT_EQ(host.Kinds().back(), "m");
  EXPECT_EQ(mirror.PortRecord(kPort).state, CDevicePortMirror::kIdle);
}

// Answers whose bank byte or page lies outside the image are ignored; pointers outside it are
// none.
TEST_F(DevicePortMirrorTest, UnitIndexesOutsideTheImageAreIgnored) {
  DeviceMirrorImage image{};
  EXPECT_EQ(ImageBlockPointer(image, 16, 0, 0), nullptr);
  EXPECT_EQ(ImageBlockPointer(image, 0, 4, 0), nullptr);
  EXPECT_EQ(ImageBlockPointer(image, 0, 0, 32), nullptr);
  EXPECT_EQ(ImageBlockPointer(image, 15, 3, 31), image.data() + kDeviceImageHeaderPage - 256);
  Subscribe();
  Push(Sub('M', {1, 2, 3, 4, 5, 6, 7, 8}));
  for (uint8_t bankByte : {200, 255, 7, 5}) {
    QByteArray a = NewDeviceFrame(kDevReadBlock + kPort, kDevReadAnswerSize, false);
    a[6] = char(bankByte);
    a[7] = 33;
    std::memset(a.data() + 8, 0xEE, 256);
    mirror.HandleImageBlock(reinterpret_cast<const uint8_t*>(a.constData()), now);
  }
  EXPECT_EQ(mirror.PortRecord(kPort).image, nullptr);
  EXPECT_EQ(mirror.PortRecord(kPort).state, CDevicePortMirror::kReading);
}

// Change marks in the controller's header are cleared on the unit only while the mirror holds
// it; a refused hold writes nothing.
TEST_F(DevicePortMirrorTest, WriteBacksOnlyUnderTheUnitsHold) {
  for (bool granted : {false, true}) {
    SCOPED_TRACE(granted);
    dev.Find(0, 32)->at(160) = 1;
    CDevicePortMirror m(&host, 10000);
    host.frames.clear();
    const QByteArray add = AddLogAnswer();
    m.OnSubscribed(kPort, 42, reinterpret_cast<const uint8_t*>(add.constData()));
    bool delivered = false;
    m.OnPush(PushFrame(0, Sub('M', {1, 2, 3, 4, 5, 6, 7, 8})), true, now, &delivered);
    std::vector<int> ops;
    while (!host.frames.empty()) {
      const QByteArray f = host.frames.front();
      host.frames.pop_front();
      if (DeviceOpFamily(uint8_t(f[3])) == kDevReadBlock) {
        const QByteArray a = Answer(f, dev);
        m.HandleImageBlock(reinterpret_cast<const uint8_t*>(a.constData()), now);
      } else {
        ops.push_back(uint8_t(f[3]));
        if (f[3] == char(kDevHold)) {
          EXPECT_EQ(f.mid(6, 4), "PC 1");
          EXPECT_TRUE(host.frames.empty() || DeviceOpFamily(uint8_t(host.frames.front()[3])) != kDevWriteBlock);
          m.OnHoldAnswer(granted);
        }
      }
    }
    if (granted)
      EXPECT_EQ(ops, (std::vector<int>{kDevHold, kDevWriteBlock + kPort, kDevWriteBlock + kPort, kDevRelease}));
    else
      EXPECT_EQ(ops, std::vector<int>{kDevHold});
  }
}

TEST(DeviceImageIdentityTest, OnlyTheIdentifyingBytesCount) {
  auto a = std::make_unique<DeviceMirrorImage>();
  auto b = std::make_unique<DeviceMirrorImage>();
  (*b)[200] = 1;     // a part of the header that is not identity
  (*b)[9000] = 1;    // a block of page 1
  EXPECT_TRUE(CompareImageIdentity(*a, *b));
  for (size_t at : {size_t(7), size_t(130), size_t(160), size_t(8300), size_t(8447)}) {
    auto c = std::make_unique<DeviceMirrorImage>();
    (*c)[at] = 1;
    EXPECT_FALSE(CompareImageIdentity(*a, *c)) << at;
  }
}

}  // namespace
