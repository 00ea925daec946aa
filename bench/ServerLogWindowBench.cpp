// The server log window under a steady load: 10 ports that each bring 100 entries a second
// (status lines, seam events, seam values and alarms), queued by another thread as the reply
// reader does, drained and painted on the GUI thread.
//  BM_TenPortsHundredPerSecond: one iteration is one second of that traffic; its time is what
//    the second costs the GUI thread (goal: far below 1 s, so no lag can build up). Every list
//    has reached its bound after 82 s (a port's list fills with 100 rows a second). Counters:
//    first10_ms, warm10_ms and last10_ms, the mean cost of the first ten seconds, of ten seconds
//    from second 100 on and of the last ten (goal: warm and last the same, no growing lag);
//    rss_kb_warm (at second 100) and rss_kb_end (goal: flat, about the same); rows_all and
//    rows_port, the rows of "All" and of one port's list at the end.
#include "core/ByteOrder.h"
#include "logging/CPro2WndLogDlg.h"
#include "server/IpcPacket.h"

#include <QApplication>
#include <QFile>

#include <benchmark/benchmark.h>

#include <chrono>
#include <numeric>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr uint64_t kT0 = 134420553000000000ull;
constexpr int kPorts = 10, kPerSecond = 100, kSeconds = 200, kWarmSecond = 100;

QByteArray Entry(int port, int second, int i) {
  QByteArray e(52, '\0');
  auto* p = reinterpret_cast<uint8_t*>(e.data());
  PutU16(p, uint16_t(port + 1));
  PutU16(p + 2, 5551);
  PutU32(p + 4, 0x0A00000Au + uint32_t(port % 3));  // three servers
  PutU64(p + 8, kT0 + uint64_t(second) * 10'000'000 + uint64_t(i) * 100'000);
  static const uint8_t types[] = {8, 2, 3, 5, 1, 7, 8, 4, 6, 2};
  p[16] = types[i % 10];
  p[17] = 1;
  p[18] = uint8_t(i % 31);
  p[19] = 2;
  p[20] = p[16] == 8 ? 208 : 10;
  p[23] = uint8_t(port + 1);
  std::memcpy(p + 24, "BRACKET LEFT", 12);
  PutU32(p + 44, 250);
  PutU32(p + 48, 1);
  return e;
}

long RssKb() {
  QFile f("/proc/self/statm");
  if (!f.open(QIODevice::ReadOnly)) return 0;
  const QList<QByteArray> fields = f.readAll().split(' ');
  return fields.size() > 1 ? fields[1].toLong() * (sysconf(_SC_PAGESIZE) / 1024) : 0;
}

void BM_TenPortsHundredPerSecond(benchmark::State& state) {
  OpenPro2WndLogDlg();
  CPro2WndLogDlg* dlg = Pro2WndLogDlg();
  dlg->resize(1000, 400);
  QApplication::processEvents();
  std::vector<double> costs;
  long rssWarm = 0;
  int second = 0;
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    std::thread reader([second] {
      for (int i = 0; i < kPerSecond; ++i)
        for (int port = 0; port < kPorts; ++port) AddPro2WndLogEntry(Entry(port, second, i));
    });
    while (reader.joinable()) {
      QApplication::processEvents();
      if (PendingPro2WndLogEntries() == 0) {
        reader.join();
        QApplication::processEvents();  // the last batch and the repaint
      }
    }
    while (PendingPro2WndLogEntries() > 0) QApplication::processEvents();
    costs.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (++second == kWarmSecond) rssWarm = RssKb();
  }
  auto mean = [&](size_t from) {
    const size_t n = std::min<size_t>(10, costs.size() - std::min(from, costs.size()));
    return n ? std::accumulate(costs.begin() + long(from), costs.begin() + long(from + n), 0.0) / double(n) : 0.0;
  };
  state.counters["first10_ms"] = mean(0);
  state.counters["warm10_ms"] = mean(kWarmSecond);
  state.counters["last10_ms"] = mean(costs.size() >= 10 ? costs.size() - 10 : 0);
  state.counters["rss_kb_warm"] = double(rssWarm);
  state.counters["rss_kb_end"] = double(RssKb());
  state.counters["rows_all"] = dlg->AllList()->RowCount();
  if (CPro2WndLogWnd* port = dlg->PortList(0x0A00000Au, 5551, 1)) state.counters["rows_port"] = port->RowCount();
  ClosePro2WndLogDlg();
  QApplication::processEvents();
}

}  // namespace

BENCHMARK(BM_TenPortsHundredPerSecond)->Unit(benchmark::kMillisecond)->Iterations(kSeconds);

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
