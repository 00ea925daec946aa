// The automatic backup's schedule: the interval of each period unit in 64 bits, when a run is
// due (from the start time, a local wall-clock time, or from the last run of this process),
// and the scheduler's passes on an injected clock: disabled, waiting, running and recording,
// and a stored change taken even while the backup is off.
#include "core/CK7ToolApp.h"
#include "online/AutoBackup.h"
#include "online/AutoBackupThread.h"
#include "support/TestSupport.h"

#include <gtest/gtest.h>

namespace {

const QTimeZone kUtc = QTimeZone::utc();

QDateTime Utc(int y, int mo, int d, int h, int mi, int s = 0) { return QDateTime(QDate(y, mo, d), QTime(h, mi, s), kUtc); }

TEST(AutoBackupSchedule, IntervalPerUnitIn64Bits) {
  const struct {
    int period, frequency;
    int64_t ms;
  } rows[] = {
      {0, 1, 3'600'000},      {1, 1, 86'400'000},      {1, 2, 43'200'000}, {0, 7, 514'285},
      {2, 1, 604'800'000},    {3, 1, 2'592'000'000LL},  // beyond a signed 32-bit number
      {0, 60, 60'000},        {1, 0, 86'400'000},       // a frequency the dialog never writes: 1
      {4, 1, 0},              {-1, 1, 0},               // never due
  };
  for (const auto& r : rows)
    EXPECT_EQ(AutoBackupIntervalMs(r.period, r.frequency), r.ms) << "period " << r.period << ", frequency " << r.frequency;
}

TEST(AutoBackupSchedule, DueFromStartTimeOrLastRun) {
  const QTimeZone berlin("Europe/Berlin");
  ASSERT_TRUE(berlin.isValid());
  struct Row {
    const char* name;
    AutoBackupClock start;
    QTimeZone zone;
    int period, frequency;
    QDateTime lastRun, now;
    bool due;
  };
  const AutoBackupClock at10{2026, 1, 10, 10, 0};
  const Row rows[] = {
      // Start one hour ahead, hours: the first run one interval after the start time.
      {"start ahead, at the start", at10, kUtc, 0, 1, {}, Utc(2026, 1, 10, 10, 0), false},
      {"start ahead, 59 min after", at10, kUtc, 0, 1, {}, Utc(2026, 1, 10, 10, 59), false},
      {"start ahead, one hour after", at10, kUtc, 0, 1, {}, Utc(2026, 1, 10, 11, 0), true},
      {"start ahead, before it", at10, kUtc, 0, 1, {}, Utc(2026, 1, 10, 9, 0), false},
      // Start three days back, days: at once; then every 24 hours from the last run.
      {"three days back", at10, kUtc, 1, 1, {}, Utc(2026, 1, 13, 10, 0), true},
      {"23:59 after the run", at10, kUtc, 1, 1, Utc(2026, 1, 13, 10, 0, 30), Utc(2026, 1, 14, 9, 59, 30), false},
      {"24 h after the run", at10, kUtc, 1, 1, Utc(2026, 1, 13, 10, 0, 30), Utc(2026, 1, 14, 10, 0, 30), true},
      {"twice a day", at10, kUtc, 1, 2, Utc(2026, 1, 13, 10, 0), Utc(2026, 1, 13, 22, 0), true},
      // Months are 30 days, counted in 64 bits.
      {"29 days of a month", at10, kUtc, 3, 1, {}, Utc(2026, 2, 8, 10, 0), false},
      {"30 days of a month", at10, kUtc, 3, 1, {}, Utc(2026, 2, 9, 10, 0), true},
      // The start time is the user's local time: 10:00 in Berlin in January is 09:00 UTC.
      {"local start, 59 min", at10, berlin, 0, 1, {}, Utc(2026, 1, 10, 9, 59), false},
      {"local start, one hour", at10, berlin, 0, 1, {}, Utc(2026, 1, 10, 10, 0), true},
      {"local start in summer", {2026, 7, 10, 10, 0}, berlin, 0, 1, {}, Utc(2026, 7, 10, 9, 0), true},
      {"no start time", {0, 0, 0, 0, 0}, kUtc, 1, 1, {}, Utc(2026, 1, 10, 10, 0), false},
      {"unknown period", at10, kUtc, 7, 1, {}, Utc(2027, 1, 10, 10, 0), false},
  };
  for (const Row& r : rows) {
    AutoBackupSettings s;
    s.enabled = true;
    s.start = r.start;
    s.period = r.period;
    s.frequency = r.frequency;
    EXPECT_EQ(IsAutoBackupDue(s, r.lastRun, r.now, r.zone), r.due) << r.name;
    s.enabled = false;
    EXPECT_FALSE(IsAutoBackupDue(s, r.lastRun, r.now, r.zone)) << r.name << " (disabled)";
  }
}

class AutoBackupScheduler : public ::testing::Test {
 protected:
  void SetUp() override { K7App()->SetProfilePath(m_env.DataDir() + "/SYSTEM.ini"); }
  void TearDown() override { K7App()->SetProfilePath(QString()); }
  void Put(const char* key, int v) {
    K7App()->WriteProfileString(QStringLiteral("AutoBackup"), QString::fromLatin1(key), QString::number(v));
  }
  int Get(const char* key) { return K7App()->GetProfileInt(QStringLiteral("AutoBackup"), QString::fromLatin1(key), -1); }
  k7test::ScopedK7Env m_env;
};

// Three days after the start time a run comes at once and is recorded (UTC, in the file); the
// next pass at the same moment waits; 24 hours after the end of the run the next one comes. A
// change stored while the backup was off is taken and counts from the start time again.
TEST_F(AutoBackupScheduler, RunsWhenDueAndRecordsTheRun) {
  Put("AutoBackupEnabled", 0);
  Put("AutoBackupDateY", 2026), Put("AutoBackupDateM", 1), Put("AutoBackupDateD", 10);
  Put("AutoBackupTimeH", 10), Put("AutoBackupTimeM", 0);
  Put("AutoBackupPeriod", 1), Put("AutoBackupFrequenz", 1);
  AutoBackupState state;
  state.settings = LoadAutoBackupSettings();
  QDateTime now = Utc(2026, 1, 13, 10, 0);
  int runs = 0;
  CAutoBackupScheduler scheduler(state, [&] { return now; }, [&](const AutoBackupSettings&, const std::function<bool()>&) {
    ++runs;
    now = now.addSecs(90);  // the run takes its time; the interval counts from its end
  }, kUtc);
  using Step = CAutoBackupScheduler::Step;
  EXPECT_EQ(scheduler.RunOnce(), Step::kDisabled);

  Put("AutoBackupEnabled", 1);
  state.reloadRequest = true;  // a stored change, taken although the backup was off
  EXPECT_EQ(scheduler.RunOnce(), Step::kRan);
  EXPECT_EQ(runs, 1);
  EXPECT_FALSE(state.reloadRequest);
  EXPECT_EQ(Get("AutoBackupLastDateD"), 13);
  EXPECT_EQ(Get("AutoBackupLastDateM"), 1);
  EXPECT_EQ(Get("AutoBackupLastDateY"), 2026);
  EXPECT_EQ(Get("AutoBackupLastTimeH"), 10);
  EXPECT_EQ(Get("AutoBackupLastTimeM"), 1);
  EXPECT_EQ(scheduler.RunOnce(), Step::kWaiting);
  now = Utc(2026, 1, 14, 10, 1, 29);
  EXPECT_EQ(scheduler.RunOnce(), Step::kWaiting);
  now = Utc(2026, 1, 14, 10, 1, 30);
  EXPECT_EQ(scheduler.RunOnce(), Step::kRan);
  EXPECT_EQ(runs, 2);

  // A stored change measures from the start time again: long past, so a run comes at once.
  state.lastRunValid = false;
  state.reloadRequest = true;
  EXPECT_EQ(scheduler.RunOnce(), Step::kRan);
  EXPECT_EQ(runs, 3);
}

}  // namespace
