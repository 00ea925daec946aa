// The log-job record as the menu reads it: lock flag, count behind it, 99 named entries.
#include "server/K7LogJobCommands.h"

#include <gtest/gtest.h>

namespace {
QByteArray Record(bool locked, quint32 count, const std::vector<std::pair<QByteArray, bool>>& jobs) {
  QByteArray r(12776, '\0');
  r[0] = locked ? 1 : 0;
  for (int i = 0; i < 4; ++i) r[1 + i] = char((count >> (8 * i)) & 0xFF);
  for (size_t i = 0; i < jobs.size(); ++i) {
    const qsizetype at = 5 + qsizetype(i) * 129;
    r[at] = jobs[i].second ? 1 : 0;
    r.replace(at + 1, jobs[i].first.size(), jobs[i].first);
  }
  return r;
}
}  // namespace

TEST(LogJobCommands, DecodesTheJobRecord) {
  const Pro2LogJobList none = Pro2LogJobList::Decode(Record(false, 0, {}));
  EXPECT_TRUE(none.jobs.empty());
  EXPECT_TRUE(none.NoneActive());  // with no jobs both "None" and "All" are checked
  EXPECT_TRUE(none.AllActive());

  const Pro2LogJobList two =
      Pro2LogJobList::Decode(Record(true, 2, {{"Line 1 \xE4", true}, {"Robot", false}}));
  EXPECT_TRUE(two.locked);
  ASSERT_EQ(two.jobs.size(), 2u);
  EXPECT_EQ(two.jobs[0].name, QStringLiteral("Line 1 ä"));
  EXPECT_TRUE(two.jobs[0].active);
  EXPECT_FALSE(two.jobs[1].active);
  EXPECT_FALSE(two.NoneActive());
  EXPECT_FALSE(two.AllActive());

  // A count beyond the 99 entries of the record lists only those.
  EXPECT_EQ(Pro2LogJobList::Decode(Record(false, 5000, {})).jobs.size(), 99u);
  EXPECT_TRUE(Pro2LogJobList::Decode(QByteArray(3, '\1')).jobs.empty());
}
