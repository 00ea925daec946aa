// A whole controller read through the GUI's path: the device tree window (offscreen) asks its
// port's channel for the controller (Receive), the channel's worker reads it block by block
// through its remote port, the client object, the packet switch and the server object with its
// port worker and K7_COM, over a socat pty to a simulated controller paced at 115200 baud, and
// the finished image comes back as a queued result that the tree inserts. The port is set up
// and the controller read once before the measured reads, so no detection is counted.
//
// The minimum is the wire time of every exchange the simulator saw during the read, in both
// directions, at 11 bits per byte (8 data bits, 2 stop bits): a Rududori2 request is 12 bytes,
// its answer a 265-byte block ("PRE2") or 12 bytes (status and the like). Goal: the achieved
// time at most 1.1 times the minimum (printed as "ratio").
//   ./build/bench/DeviceReadBench
#include "core/CK7ToolApp.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"
#include "views/CK7Container.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTimer>

#include <benchmark/benchmark.h>

#include <cstdio>

namespace {

constexpr int kBaud = 115200;

double WireBytes(const std::vector<k7sim::CK7SimRecord>& records) {
  double bytes = 0;
  for (const auto& r : records) bytes += double(r.bytes.size()) + (r.what.startsWith(QLatin1String("PRE2")) ? 265 : 12);
  return bytes;
}

// The completely read controller below `port`, TREE_NONE while there is none.
TreeHandle ReadController(const CTreeMgr& t, TreeHandle port) {
  for (TreeHandle h = t.GetChildItem(port); h != TREE_NONE; h = t.GetNextSiblingItem(h)) {
    const std::uint32_t f = t.GetItemFlags(h);
    if ((f & TreeFlag::kDevice) && !(f & (TreeFlag::kIncomplete | TreeFlag::kBusy)) && t.GetChildItem(h) != TREE_NONE)
      return h;
  }
  return TREE_NONE;
}

// Runs the event loop until `done` or a minute and a half per program has passed.
template <class F>
bool RunUntil(F done, int limitMs) {
  QElapsedTimer clock;
  clock.start();
  while (!done()) {
    if (clock.elapsed() > limitMs) return false;
    QEventLoop loop;
    QTimer::singleShot(1, &loop, &QEventLoop::quit);
    loop.exec();
  }
  return true;
}

void DeviceRead(benchmark::State& state, int programs) {
  QTemporaryDir dir;
  qputenv("K7TOOL_DATA", QFile::encodeName(dir.path()));
  qputenv("K7TOOL_RUNTIME", QFile::encodeName(dir.path()));
  k7sim::CPtyPair pty;
  QString why;
  if (!pty.Start(&why)) {
    state.SkipWithError(why.toLocal8Bit().constData());
    return;
  }
  k7sim::CK7SimConfig config;
  config.kind = 5;
  config.baud = kBaud;
  config.programs = programs;
  config.paceRequests = true;
  k7sim::CK7Simulator sim(config);
  if (!sim.Start(k7::OpenSerialLine(pty.End(1)))) {
    state.SkipWithError("simulator did not start");
    return;
  }
  K7App()->WriteProfileString(QStringLiteral("ComPorts"), QStringLiteral("COM5"), pty.End(0));
  NetSwitchOptions o;
  o.port = 0;
  o.bindAddress = 0x0100007F;
  o.enableUdp = false;
  if (!CreateNetSwitch(o) || !AttachServerObject()) {
    state.SkipWithError("server did not start");
    return;
  }
  CreateGlobalClient();
  const int limit = 90000 * programs;
  {
    CK7Container c(nullptr, DeviceTreePaths::InFolder(dir.path()), true);
    c.resize(900, 600);
    c.show();
    const CTreeMgr& t = c.Data().Tree();
    const TreeHandle host = c.Hosts().FindHostNode(0xFFFFFFFFu, 0);
    TreeHandle port = TREE_NONE, device = TREE_NONE;
    if (!RunUntil([&] { return (port = c.Hosts().FindPortNode(host, 5)) != TREE_NONE; }, 60000) ||
        !RunUntil([&] { return (device = ReadController(t, port)) != TREE_NONE; }, limit)) {
      state.SkipWithError("the controller was not read at start");
    } else {
      for (auto _ : state) {
        const size_t before = sim.Received().size();
        QElapsedTimer clock;
        clock.start();
        if (!c.Data().RequestDeviceRead(device) ||
            !RunUntil([&] { return (device = ReadController(t, port)) != TREE_NONE; }, limit)) {
          state.SkipWithError("read failed");
          break;
        }
        const double seconds = double(clock.nsecsElapsed()) / 1e9;
        const auto all = sim.Received();
        const std::vector<k7sim::CK7SimRecord> mine(all.begin() + qsizetype(before), all.end());
        const double minimum = WireBytes(mine) * k7::SerialByteMicros(kBaud) / 1e6;
        std::printf("%d program(s), whole controller read through the device tree at %d baud: %.3f s achieved, "
                    "%.3f s wire time of %zu exchanges, ratio %.3f (goal at most 1.1)\n",
                    programs, kBaud, seconds, minimum, mine.size(), seconds / minimum);
        state.counters["achieved_s"] = seconds;
        state.counters["minimum_s"] = minimum;
        state.counters["exchanges"] = double(mine.size());
        state.counters["ratio"] = seconds / minimum;
      }
    }
    c.ClosePane();
  }
  DetachServerObject([] { DestroyNetSwitch(); });
  DestroyGlobalClient();
  sim.Stop();
}

void BM_DeviceReadKind5(benchmark::State& state) { DeviceRead(state, 1); }
void BM_DeviceRead16Programs(benchmark::State& state) { DeviceRead(state, 16); }

BENCHMARK(BM_DeviceReadKind5)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DeviceRead16Programs)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
