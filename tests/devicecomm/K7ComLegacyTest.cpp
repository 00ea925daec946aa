// Legacy handshake timing and the fast AMP's double acknowledge, on the test line.
#include "K7ComRig.h"

#include <cstring>

namespace {

BlockAddress Status() { return MakeBlockAddress(0, 0, 0, 0, 24, 3000); }

// Indexes of the simulator's command records, in order.
std::vector<std::size_t> Commands(k7sim::CK7Simulator& sim) {
  std::vector<std::size_t> at;
  const auto records = sim.Received();
  for (std::size_t i = 0; i < records.size(); ++i)
    if (records[i].what.startsWith(QLatin1String("cmd"))) at.push_back(i);
  return at;
}

}  // namespace

// A command after a completed transfer keeps only the short spacing; after a failed one it
// waits until 255 ms have passed since the line was last active, except on a fast AMP with
// firmware 6.20 or later. Each read puts exactly one command on the line.
TEST(K7ComLegacy, SettlePauseAfterAFailure) {
  for (int kind : {2, 1}) {
    SCOPED_TRACE(kind);
    CK7ComRig rig;
    K7_START_RIG(rig, kind);
    ASSERT_NE(rig.com->InitCom(2), 0);
    std::uint8_t block[256];
    ASSERT_TRUE(rig.com->ReadK7Block(Status(), 0, block, true));
    ASSERT_TRUE(rig.com->ReadK7Block(Status(), 0, block, true));
    EXPECT_EQ(rig.com->LastCommandPauseMs(), 5u);
    const std::size_t before = Commands(*rig.sim).size();
    k7sim::CK7SimFaults f = rig.sim->Faults();
    f.refusal = 24;
    f.refusalCount = 1;
    rig.sim->SetFaults(f);
    EXPECT_FALSE(rig.com->ReadK7Block(Status(), 0, block, true));
    EXPECT_EQ(rig.com->Result(), 16);
    EXPECT_EQ(Commands(*rig.sim).size(), before + 1);
    ASSERT_TRUE(rig.com->ReadK7Block(Status(), 0, block, true)) << int(rig.com->Result());
    EXPECT_EQ(Commands(*rig.sim).size(), before + 2);
    EXPECT_EQ(rig.com->LastCommandPauseMs(), kind == 2 ? 255u : 0u);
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
