// Continuous measuring and surveillance against simulated controllers through a real server:
// measured samples are cut into seams by part, other tasks are refused while measuring runs,
// and a surveillance reports a device's events in the order the device gives them.
#include "ChannelRig.h"

#include "core/ByteOrder.h"
#include "devicecomm/ComResult.h"

#include <cstring>

using namespace k7test;

namespace {

const uint8_t kAttached[3] = {0, 0, 0};

// A sample of part `part`, group `group`.
void PutSample(uint8_t* s, uint8_t part, uint8_t group, uint8_t value) {
  const uint8_t v[8] = {value, 20, 30, 40, uint8_t(part << 3 | 2), 50, 60, uint8_t(0xF8 | group)};
  std::memcpy(s, v, 8);
}

}  // namespace

class ComChannelWatchTest : public ChannelRig {};

// Ten samples of part 3 and then five of part 4: the part-3 seam is posted when part 4 starts,
// with part 3's record; a read queued meanwhile is refused with 18 and its text; clearing the
// flag ends the task.
TEST_F(ComChannelWatchTest, MeasuringCutsSeamsAndRefusesOtherTasks) {
  k7sim::CK7SimConfig config;
  config.kind = 5;
  config.loggingCapable = false;
  config.baud = -1;
  int i = 0;
  K7_ADD_CONTROLLER(config, i);
  ComChannel& c = *m_channels[i];
  k7sim::Block part3;
  {
    auto lock = m_sims[i]->Locked();
    k7sim::Block& page = *m_sims[i]->Device().Find(0, 8);
    page.fill(0);
    for (int s = 0; s < 10; ++s) PutSample(&page[8 * s], 3, 1, uint8_t(s + 1));
    for (int s = 10; s < 15; ++s) PutSample(&page[8 * s], 4, 1, uint8_t(s + 1));
    part3 = *m_sims[i]->Device().Find(1, 32 + 3);
  }
  c.SetContinuousMeasuring(true);
  const uint32_t measure = c.QueueContinuousMeasure(kAttached, true, 77);
  ASSERT_NE(measure, 0u);
  ASSERT_TRUE(m_logs[i]->WaitUntil([](CChannelLog& l) { return !l.m_seams.empty(); }));
  const uint32_t read = c.QueueReadPart(0, 0, 1, kAttached, true, 1);
  const auto refused = m_logs[i]->WaitDone(read, 30);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->Result, 18);
  EXPECT_EQ(refused->Ok, 0);
  EXPECT_EQ(m_status->Texts().filter(ComResultText(18)).size(), 1);
  c.SetContinuousMeasuring(false);
  const auto ended = m_logs[i]->WaitDone(measure, 30);
  ASSERT_TRUE(ended);
  EXPECT_EQ(ended->Result, 0);

  ASSERT_GE(m_logs[i]->m_seams.size(), 2u);
  const QByteArray first = m_logs[i]->m_seams[0];
  const QByteArray second = m_logs[i]->m_seams[1];
  ASSERT_EQ(first.size(), 270 + 8 * 10);
  EXPECT_EQ(first.at(8), 3);
  EXPECT_EQ(first.at(9), 1);
  EXPECT_EQ(first.mid(10, 256), QByteArray(reinterpret_cast<const char*>(part3.data()), 256));
  EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(first.constData()) + 266), 10u);
  EXPECT_EQ(first.at(270), 1);  // the first sample's value
  EXPECT_EQ(second.at(8), 4);
  EXPECT_EQ(GetU32(reinterpret_cast<const uint8_t*>(second.constData()) + 266), 5u);
}

// A Booster station watched by a surveillance: found (1), then the states the device gives,
// 12 (nothing to report), 25 (an alarm), 24 (the alarm list), 26 (a seam), reported in that
// order without the 12; cancelling switches it off (2) and ends the task.
TEST_F(ComChannelWatchTest, SurveillanceReportsStatesInOrder) {
  k7sim::CK7SimConfig config;
  config.kind = 3;
  int i = 0;
  K7_ADD_CONTROLLER(config, i);
  ComChannel& c = *m_channels[i];
  k7sim::CK7Simulator& sim = *m_sims[i];
  {
    auto lock = sim.Locked();
    k7sim::Block& codes = *sim.Device().Find(0, 25);
    codes.fill(0);
    PutU32(codes.data(), 0x00000113);
    PutU32(codes.data() + 4, 0x00000416);
    k7sim::Block& stamps = *sim.Device().Find(0, 26);
    stamps.fill(0);
  }
  sim.QueueState(12, 0);
  sim.QueueState(25, 7);
  sim.QueueState(24, 0);
  sim.QueueState(26, 0);
  c.SetPollOptions(kComPollAlarms);
  const uint32_t id = c.QueueSurveillance(true, QStringLiteral("1"), 5);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(m_logs[i]->WaitUntil([](CChannelLog& l) {
    for (const ComTask& t : l.m_alarms)
      if (t.Payload.at(0) == 26) return true;
    return false;
  }));
  c.CancelSurveillance();
  const auto done = m_logs[i]->WaitDone(id, 60);
  ASSERT_TRUE(done);
  std::vector<int> kinds;
  for (const ComTask& t : m_logs[i]->m_alarms) kinds.push_back(uint8_t(t.Payload.at(0)));
  EXPECT_EQ(kinds, (std::vector<int>{1, 25, 24, 26, 2}));
  const ComTask& list = m_logs[i]->m_alarms.at(2);
  const uint8_t* rec = reinterpret_cast<const uint8_t*>(list.Payload.constData()) - ComTask::kHeaderSize;
  EXPECT_EQ(GetU32(rec + ComTaskField::kWatchAlarmCount), 2u);
  EXPECT_EQ(GetU32(rec + ComTaskField::kWatchAlarms + 8), 0x113u);
  EXPECT_EQ(GetU32(rec + ComTaskField::kWatchAlarms + 20), 0x416u);
  EXPECT_TRUE(m_status->Texts().filter(QStringLiteral("Checking")).size() >= 1);
}
