// Block transfers of every kind against the simulator: reads, bank selection, writes and the
// Booster's state; refusals and injected faults end in the ComResult their kind names.
#include "K7ComRig.h"
#include "core/ByteOrder.h"
#include "support/TestSupport.h"

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

namespace {

// The address a test uses for kind k: a Booster serves network stations only, a network
// interface structured station addresses.
BlockAddress Addr(int kind, unsigned bank, unsigned type, std::uint32_t timeout = 3000) {
  if (kind == 3) return MakeBlockAddress(1, 0, 0, bank, type, timeout, true);
  if (kind == 4) return MakeBlockAddress(0, 0, 0, bank, type, timeout, true);
  return MakeBlockAddress(0, 0, 0, bank, type, timeout);
}

k7sim::Block FramePattern(int address) {
  k7sim::Block b;
  for (int i = 0; i < 256; ++i) b[i] = static_cast<std::uint8_t>(address * 5 + i);
  return b;
}

QByteArray Q(const std::uint8_t* p) { return QByteArray(reinterpret_cast<const char*>(p), 256); }

}  // namespace

TEST(K7ComTransfer, ReadSelectWriteForEveryKind) {
  for (int kind = 1; kind <= 7; ++kind) {
    SCOPED_TRACE(kind);
    CK7ComRig rig;
    k7sim::CK7SimConfig config;
    config.loggingCapable = kind == 6;
    K7_START_RIG(rig, kind, config);
    const int found = rig.com->InitCom(kind);
    ASSERT_EQ(found == 1 ? 2 : found, kind == 1 ? 2 : kind);
    K7_COM& com = *rig.com;

    std::uint8_t status[256];
    ASSERT_TRUE(com.ReadK7Block(Addr(kind, 0, 24), 0, status, false)) << int(com.Result());
    EXPECT_EQ(com.Result(), 0);
    const k7sim::Block raw = kind == 4 ? FramePattern(3 * 2536 + 24) : k7sim::CK7SimDevice::Pattern(0, 24);
    EXPECT_EQ(QByteArray(reinterpret_cast<const char*>(status), 80), QByteArray(reinterpret_cast<const char*>(raw.data()), 80));

    // Part 5 of bank 1: the bank is made current first.
    const BlockAddress part = Addr(kind, 1, 37);
    ASSERT_TRUE(com.SelectBlockBank(std::uint32_t(part), std::uint32_t(part >> 32), 0)) << int(com.Result());
    std::uint8_t block[256];
    ASSERT_TRUE(com.ReadK7Block(part, 0, block, false)) << int(com.Result());
    const k7sim::Block expected = kind == 4 ? FramePattern(32 * (1 + 63) + 37) : k7sim::CK7SimDevice::Pattern(1, 37);
    EXPECT_EQ(Q(block), Q(expected.data()));

    std::uint8_t data[256];
    for (int i = 0; i < 256; ++i) data[i] = static_cast<std::uint8_t>(0xA0 ^ i);
    ASSERT_TRUE(com.WriteK7Block(part, 0, data, false)) << int(com.Result());
    {
      auto lock = rig.sim->Locked();
      const k7sim::Block* stored = kind == 4 ? &rig.sim->Frame(32 * 64 + 37) : rig.sim->Device().Find(1, 37);
      ASSERT_TRUE(stored);
      EXPECT_EQ(Q(stored->data()), Q(data));
    }
    if (kind != 3 && kind != 4) {
      EXPECT_EQ(Q(com.Image().Block(1, 5).data()), Q(data));
    }

    std::uint8_t state[14];
    if (kind == 3) {
      ASSERT_TRUE(com.GetK7State(Addr(3, 0, 64), 0, state)) << int(com.Result());
      EXPECT_EQ(state[0], 0x11);
      EXPECT_EQ(state[1], 0x22);
    } else {
      EXPECT_FALSE(com.GetK7State(Addr(kind, 0, 64), 0, state));
      EXPECT_EQ(com.Result(), 9);
    }
  }
}

// Refusals and faults: each row names the device, what goes wrong and the result it ends in.
TEST(K7ComTransfer, FaultsEndInTheirResult) {
  struct Row {
    const char* name;
    int kind;
    k7sim::CK7SimFaults faults;
    bool write;
    int result;
    std::uint32_t timeout;
  };
  auto f = [](auto set) {
    k7sim::CK7SimFaults x;
    set(x);
    return x;
  };
  const Row rows[] = {
      {"AMP not powered on", 1, f([](auto& x) { x.refusal = 24; x.refusalCount = -1; }), false, 16, 3000},
      {"AMP busy stays busy", 1, f([](auto& x) { x.refusal = 25; x.refusalCount = -1; }), false, 1, 5000},
      {"AMP battery low", 1, f([](auto& x) { x.wakeFirst = 31; }), false, 12, 3000},
      {"AMP bad block sum", 1, f([](auto& x) { x.badSum = 1; }), false, 6, 3000},
      {"AMP logging in progress", 1, f([](auto& x) { x.refusal = 32; x.refusalCount = 1; }), true, 21, 3000},
      {"Booster not compatible", 3, f([](auto& x) { x.forcedSum = 12; }), false, 19, 3000},
      {"Booster instruction refused", 3, f([](auto& x) { x.refusal = 21; x.refusalCount = -1; }), false, 9, 5000},
      {"interface bad sum", 4, f([](auto& x) { x.badSum = 1; }), false, 6, 3000},
      {"interface silent", 4, f([](auto& x) { x.noAnswer = -1; }), false, 4, 3000},
      {"interface refuses write", 4, f([](auto& x) { x.refusal = 9; x.refusalCount = 1; }), true, 10, 3000},
      {"Rududori2 silent", 5, f([](auto& x) { x.noAnswer = -1; }), false, 1, 1500},
      {"Rududori2 bad answer sums", 5, f([](auto& x) { x.badSum = -1; }), false, 1, 1000},
      {"Rududori2 one bad answer sum", 5, f([](auto& x) { x.badSum = 1; }), false, 0, 3000},
      {"Rududori2 write sum error", 5, f([](auto& x) { x.refusal = 1; x.refusalCount = 1; }), true, 6, 3000},
      {"Rududori2 write unsupported", 5, f([](auto& x) { x.refusal = 3; x.refusalCount = 1; }), true, 9, 3000},
      {"Rududori2 write while logging", 5, f([](auto& x) { x.refusal = 5; x.refusalCount = 1; }), true, 21, 3000},
      {"Rududori2 write other error", 5, f([](auto& x) { x.refusal = 7; x.refusalCount = 1; }), true, 10, 3000},
      {"adapter refuses command", 7, f([](auto& x) { x.refusal = 21; x.refusalCount = 1; }), false, 10, 3000},
      {"adapter bad block sum", 7, f([](auto& x) { x.badSum = 1; }), false, 6, 3000},
      {"Rududori2 first attempt lost", 5, f([](auto& x) { x.noAnswer = 1; }), false, 0, 3000},
      {"Rududori2 noise and a pushed telegram", 5, f([](auto& x) { x.noise = 1; }), false, 0, 3000},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    CK7ComRig rig;
    K7_START_RIG(rig, r.kind);
    ASSERT_NE(rig.com->InitCom(r.kind), 0);
    // A fast AMP found by a status write still owes its next wake-up's first byte: a read
    // settles that, so the fault meets a full wake-up.
    std::uint8_t scratch[256];
    if (r.kind <= 3) {
      ASSERT_TRUE(rig.com->ReadK7Block(Addr(r.kind, 0, 24), 0, scratch, true));
    }
    const int before = rig.sim->RequestCount();
    if (r.kind == 5) rig.sim->QueuePush(QByteArray("L\1\0\0\0\2\0\0\0\x04\0;", 12));
    k7sim::CK7SimFaults faults = r.faults;
    faults.slowByteMicros = rig.sim->Faults().slowByteMicros;
    rig.sim->SetFaults(faults);
    std::uint8_t block[256] = {};
    const BlockAddress a = Addr(r.kind, 0, 33, r.timeout);
    const bool ok = r.write ? rig.com->WriteK7Block(a, 0, block, true) : rig.com->ReadK7Block(a, 0, block, true);
    EXPECT_EQ(ok, r.result == 0);
    EXPECT_EQ(rig.com->Result(), r.result);
    if (std::strcmp(r.name, "AMP busy stays busy") == 0) {
      EXPECT_EQ(rig.sim->RequestCount() - before, 6);  // the first try and five repetitions
    }
    if (std::strcmp(r.name, "Rududori2 first attempt lost") == 0) {
      EXPECT_EQ(rig.sim->RequestCount() - before, 2);  // sent again within the time-out
    }
  }
}

// While one thread's transfer holds the port, another whose time-out runs out first fails
// with a time-out and gets no data: it never reports the other transfer's success.
TEST(K7ComTransfer, MissedGeneralLockFails) {
  CK7ComRig rig;
  K7_START_RIG(rig, 5);
  ASSERT_EQ(rig.com->InitCom(5), 6);
  k7sim::CK7SimFaults slow;
  slow.delayMs = 600;
  rig.sim->SetFaults(slow);
  std::mutex m;
  std::condition_variable cv;
  bool arrived = false;
  rig.sim->OnReceived([&](const k7sim::CK7SimRecord&) {
    std::lock_guard<std::mutex> g(m);
    arrived = true;
    cv.notify_all();
  });
  std::atomic<bool> firstOk{false};
  std::thread first([&] {
    std::uint8_t b[256];
    firstOk = rig.com->ReadK7Block(MakeBlockAddress(0, 0, 0, 0, 24, 5000), 0, b, true);
  });
  {
    std::unique_lock<std::mutex> g(m);
    ASSERT_TRUE(cv.wait_for(g, std::chrono::seconds(5), [&] { return arrived; }));
  }
  std::uint8_t mine[256];
  std::memset(mine, 0xEE, sizeof mine);
  EXPECT_FALSE(rig.com->ReadK7Block(MakeBlockAddress(0, 0, 0, 0, 33, 100), 0, mine, true));
  EXPECT_EQ(rig.com->Result(), 1);
  EXPECT_EQ(mine[0], 0xEE);
  first.join();
  EXPECT_TRUE(firstOk);
  rig.sim->OnReceived({});
}

// Operations that must not touch the line: a null write, bank selection where none is
// needed, a kind-4 welding-data read and status write, and station addresses on kinds that
// reach only the attached device (refused rather than sent to the wrong controller).
TEST(K7ComTransfer, NoLineActivityWhereNoneIsDue) {
  for (int kind : {4, 5, 7}) {
    SCOPED_TRACE(kind);
    CK7ComRig rig;
    K7_START_RIG(rig, kind);
    ASSERT_NE(rig.com->InitCom(kind), 0);
    K7_COM& com = *rig.com;
    const int before = rig.sim->RequestCount();
    EXPECT_TRUE(com.WriteK7Block(Addr(kind, 0, 33), 0, nullptr, false));
    const BlockAddress status = Addr(kind, 2, 24), keep = Addr(kind, kBankKeep, 40);
    EXPECT_TRUE(com.SelectBlockBank(std::uint32_t(status), std::uint32_t(status >> 32), 0));
    EXPECT_TRUE(com.SelectBlockBank(std::uint32_t(keep), std::uint32_t(keep >> 32), 0));
    std::uint8_t block[256];
    if (kind == 4) {
      std::memset(block, 1, sizeof block);
      EXPECT_TRUE(com.ReadK7Block(Addr(4, 0, 0), 0, block, false));
      EXPECT_EQ(Q(block), QByteArray(256, '\0'));
      // Station 2 (node 1): its clock runs 20 s behind the interface's (information block).
      std::uint8_t st[256] = {};
      st[StatusField::kFirmwareCode] = 255;
      st[StatusField::kCurrentBank] = 2;
      st[StatusField::kClock] = 100;
      EXPECT_TRUE(com.WriteK7Block(MakeBlockAddress(0, 1, 0, 0, 24, 1000, true), 0, st, false));
      EXPECT_EQ(st[StatusField::kClock], 80);
      EXPECT_EQ(com.Image().StatusByte(StatusField::kCurrentBank), 2);
    } else {
      EXPECT_FALSE(com.ReadK7Block(MakeBlockAddress(0, 3, 0, 0, 33, 1000), 0, block, false));
      EXPECT_EQ(com.Result(), 9);
      EXPECT_FALSE(com.WriteK7Block(MakeBlockAddress(1, 0, 0, 0, 33, 1000), 0, block, false));
      EXPECT_EQ(com.Result(), 9);
    }
    EXPECT_EQ(rig.sim->RequestCount(), before);
  }
}

// A status block at a plain frame address: its node and channel bits are no station (their
// index can reach 511), so the station clock correction is not applied and nothing beyond
// the interface's information block is read into the block.
// The interface is simulated on an in-process line without pacing: the check is about the
// answer's content, and a pty would add nothing but timing.
TEST(K7ComTransfer, TaggedStatusAtPlainAddressGetsNoStationClock) {
  const auto pair = k7::CTestLinePair::Create();
  k7::CScopedTestLineRoute route(QStringLiteral("testline:tagged"), pair, 0);
  k7sim::CK7SimConfig config;
  config.kind = 4;
  config.baud = -1;
  k7sim::CK7Simulator sim(config);
  ASSERT_TRUE(sim.Start(pair->OpenEnd(1)));
  K7_COM com(3);
  com.SetDevicePath(QStringLiteral("testline:tagged"));
  ASSERT_EQ(com.InitCom(4), 4);
  for (const unsigned node : {10u, 255u}) {
    SCOPED_TRACE(node);
    const BlockAddress plain = MakeBlockAddress(0, node, 1, 0, 24, 3000);
    std::uint8_t block[256];
    ASSERT_TRUE(com.ReadK7Block(plain, 0, block, false)) << int(com.Result());
    // The raw frame's byte 118 is above 3: the clock words are cleared and stay so.
    EXPECT_EQ(GetU32(block + StatusField::kClock), 0u);
    EXPECT_EQ(GetU32(block + StatusField::kClock2), 0u);

    std::uint8_t st[256] = {};
    st[StatusField::kFirmwareCode] = 255;
    PutU32(st + StatusField::kClock, 100);
    PutU32(st + StatusField::kClock2, 200);
    EXPECT_TRUE(com.WriteK7Block(plain, 0, st, false));
    EXPECT_EQ(GetU32(st + StatusField::kClock), 100u);
    EXPECT_EQ(GetU32(st + StatusField::kClock2), 200u);
  }
}
