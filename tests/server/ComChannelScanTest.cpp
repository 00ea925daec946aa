// The background network scan of a network interface (kind 4) with some stations attached,
// through a real server: exactly the attached stations are identified, the others reported
// as not found, the end posted once; a station whose header stores another address gets the
// found one written back, but only outside read-only mode.
#include "ChannelRig.h"

#include "core/ByteOrder.h"
#include "core/K7Draw.h"

using namespace k7test;

namespace {

// Frame of the page header (bank 0, slot 0) of station s behind the interface.
int HeaderFrame(int s) { return 32 * (4 * s + 63) + 32; }

QString Mask(std::initializer_list<int> indices) {
  QString m(512, QLatin1Char('0'));
  for (int i : indices) m[i] = QLatin1Char('1');
  return m;
}

struct ReadOnlyGuard {
  explicit ReadOnlyGuard(bool on) { SetReadOnlyMode(on); }
  ~ReadOnlyGuard() { SetReadOnlyMode(false); }
};

}  // namespace

class ComChannelScanTest : public ChannelRig {};

TEST_F(ComChannelScanTest, FindsExactlyTheAttachedStations) {
  k7sim::CK7SimConfig config;
  config.kind = 4;
  config.baud = -1;
  config.stations = 1u << 1 | 1u << 6 | 1u << 7;
  int i = 0;
  K7_ADD_CONTROLLER(config, i);
  ComChannel& c = *m_channels[i];
  k7sim::CK7Simulator& sim = *m_sims[i];
  k7sim::Block header6;
  {
    auto lock = sim.Locked();
    header6 = sim.Frame(HeaderFrame(6));
  }

  {
    ReadOnlyGuard readOnly(true);
    c.StartNetworkScan(1, Mask({1, 2, 3, 6, 7, 100}), 42);
    ASSERT_TRUE(m_logs[i]->WaitUntil([](CChannelLog& l) { return !l.m_scans.empty() && l.m_scans.back().first == -1; }, 120));
  }
  std::vector<std::pair<int, int>> results;  // (wParam, address index)
  for (const auto& [w, job] : m_logs[i]->m_scans) {
    const auto* j = reinterpret_cast<const uint8_t*>(job.constData());
    ASSERT_EQ(job.size(), 279);
    EXPECT_EQ(GetU32(j + 4), 42u);
    results.push_back({w, w == -1 ? -1 : j[9] * 2 + (j[10] & 1)});
    if (w == 1) {
      // The found address stands in the header handed back, written or not.
      EXPECT_EQ(j[17 + 4], 1);
      EXPECT_EQ(j[17 + 5], j[9]);
      EXPECT_EQ(j[17 + 6], j[10]);
      EXPECT_EQ(int16_t(GetU16(j + 273)), 999);  // stations report as type 'A'
    }
  }
  EXPECT_EQ(results, (std::vector<std::pair<int, int>>{{1, 1}, {0, 2}, {0, 3}, {1, 6}, {1, 7}, {0, 100}, {-1, -1}}));
  {
    auto lock = sim.Locked();
    EXPECT_EQ(sim.Frame(HeaderFrame(6)), header6);  // read-only: nothing written
  }

  m_logs[i]->m_scans.clear();
  c.StartNetworkScan(1, Mask({6}), 43);
  ASSERT_TRUE(m_logs[i]->WaitUntil([](CChannelLog& l) { return !l.m_scans.empty() && l.m_scans.back().first == -1; }, 60));
  auto lock = sim.Locked();
  const k7sim::Block& written = sim.Frame(HeaderFrame(6));
  EXPECT_EQ(written[4], 1);
  EXPECT_EQ(written[5], 3);
  EXPECT_EQ(written[6], 0x80);
  // Only the address changed: the rest of the header is as it was.
  for (int b = 0; b < 256; ++b)
    if (b < 4 || b > 6) {
      EXPECT_EQ(written[b], header6[b]) << b;
    }
}
