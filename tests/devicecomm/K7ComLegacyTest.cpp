// Legacy handshake timing and the fast AMP's double acknowledge, on the test line.
#include "K7ComRig.h"

#include <cstring>

namespace {

BlockAddress Status() { return MakeBlockAddress(0, 0, 0, 0, 24, 3000); }

// Milliseconds between the simulator's records of the last two commands.
std::int64_t LastCommandGap(k7sim::CK7Simulator& sim) {
  std::vector<std::int64_t> at;
  for (const auto& r : sim.Received())
    if (r.what.startsWith(QLatin1String("cmd"))) at.push_back(r.atMs);
  return at.size() < 2 ? -1 : at[at.size() - 1] - at[at.size() - 2];
}

}  // namespace

// After a failed command the next one waits until 255 ms have passed since the line was
// last active; a fast AMP with firmware 6.20 or later does not.
TEST(K7ComLegacy, SettlePauseAfterAFailure) {
  for (int kind : {2, 1}) {
    SCOPED_TRACE(kind);
    CK7ComRig rig;
    K7_START_RIG(rig, kind);
    ASSERT_NE(rig.com->InitCom(2), 0);
    std::uint8_t block[256];
    ASSERT_TRUE(rig.com->ReadK7Block(Status(), 0, block, true));
    k7sim::CK7SimFaults f = rig.sim->Faults();
    f.refusal = 24;
    f.refusalCount = 1;
    rig.sim->SetFaults(f);
    EXPECT_FALSE(rig.com->ReadK7Block(Status(), 0, block, true));
    EXPECT_EQ(rig.com->Result(), 16);
    const bool again = rig.com->ReadK7Block(Status(), 0, block, true);
    if (!again) {
      for (const auto& r : rig.sim->Received()) std::printf("sim %lld %s\n", (long long)r.atMs, qPrintable(r.what));
    }
    ASSERT_TRUE(again) << int(rig.com->Result());
    if (kind == 2) {
      EXPECT_GE(LastCommandGap(*rig.sim), 255);
    } else {
      EXPECT_LT(LastCommandGap(*rig.sim), 200);
    }
  }
}

// A fast AMP acknowledges a write twice; a second acknowledge other than 6 makes the PC send
// the whole write again, and the write then succeeds.
TEST(K7ComLegacy, FastAmpSecondAcknowledge) {
  CK7ComRig rig;
  K7_START_RIG(rig, 1);
  ASSERT_EQ(rig.com->InitCom(2), 1);
  std::uint8_t block[256];
  std::memset(block, 0x3C, sizeof block);
  k7sim::CK7SimFaults f;
  f.badSecondAck = 1;
  rig.sim->SetFaults(f);
  const BlockAddress weld = MakeBlockAddress(0, 0, 0, 0, 0, 3000);
  const int writesBefore = [&] { auto l = rig.sim->Locked(); return rig.sim->Device().writes; }();
  ASSERT_TRUE(rig.com->WriteK7Block(weld, 0, block, true)) << int(rig.com->Result());
  auto lock = rig.sim->Locked();
  EXPECT_EQ(rig.sim->Device().writes - writesBefore, 2);
  EXPECT_EQ(std::memcmp(rig.sim->Device().Find(0, 0)->data(), block, 256), 0);
}
