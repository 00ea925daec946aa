// Whole-controller reads through port channels: one ComChannel per port, each driving a
// CRemoteComPort through this process's client, one server (packet switch, server object,
// port workers, K7_COM), socat pty pairs and simulated Rududori2 controllers (kind 5, one
// program of four groups) paced at 115200 baud.
//
//  - BM_ReadDevices/1: one controller read alone.
//  - BM_ReadDevices/8: eight controllers on eight ports read at the same time.
//
// The ports are independent, so eight reads should take about as long as one: the goal is at
// most 1.15 times. The eight-port run prints its time beside the one-port run's and the ratio.
#include "core/CK7ToolApp.h"
#include "devicecomm/ComChannel.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "server/ComChannelFactory.h"
#include "server/ComPortDriver.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

namespace {

constexpr int kBaud = 115200;
double g_oneSeconds = 0;

void ReadDevices(benchmark::State& state) {
  const int n = int(state.range(0));
  QTemporaryDir dir;
  qputenv("K7TOOL_DATA", QFile::encodeName(dir.path()));
  qputenv("K7TOOL_RUNTIME", QFile::encodeName(dir.path()));
  std::vector<std::unique_ptr<k7sim::CPtyPair>> pairs;
  std::vector<std::unique_ptr<k7sim::CK7Simulator>> sims;
  for (int i = 0; i < n; ++i) {
    auto pair = std::make_unique<k7sim::CPtyPair>();
    QString why;
    if (!pair->Start(&why)) {
      state.SkipWithError(why.toLocal8Bit().constData());
      return;
    }
    k7sim::CK7SimConfig config;
    config.kind = 5;
    config.loggingCapable = false;
    config.baud = kBaud;
    config.paceRequests = true;
    auto sim = std::make_unique<k7sim::CK7Simulator>(config);
    if (!sim->Start(k7::OpenSerialLine(pair->End(1)))) {
      state.SkipWithError("simulator did not start");
      return;
    }
    K7App()->WriteProfileString(QStringLiteral("ComPorts"), QStringLiteral("COM%1").arg(5 + i), pair->End(0));
    pairs.push_back(std::move(pair));
    sims.push_back(std::move(sim));
  }
  NetSwitchOptions o;
  o.port = 0;
  o.bindAddress = 0x0100007F;
  o.enableUdp = false;
  auto netSwitch = std::make_unique<CNetSwitch>(o);
  auto server = std::make_unique<CK7ToolServer>([&](IpcPacket p) { netSwitch->FromServerObject(std::move(p)); });
  server->SetDriverFactory(MakeK7ComPortDriver);
  netSwitch->SetServerObject(server.get());
  CreateGlobalClient();

  std::mutex mutex;
  std::condition_variable cv;
  int finished = 0;
  int failed = 0;
  std::vector<std::unique_ptr<ComChannel>> channels;
  for (int i = 0; i < n; ++i) {
    auto c = CreateComChannel(kThisPcAddress, netSwitch->Port(), uint32_t(5 + i));
    QObject::connect(c.get(), &ComChannel::TaskDone, c.get(),
                     [&](ComTask t) {
                       std::lock_guard l(mutex);
                       ++finished;
                       if (t.Ok == 0) ++failed;
                       cv.notify_all();
                     },
                     Qt::DirectConnection);
    channels.push_back(std::move(c));
  }
  auto waitFor = [&](int count) {
    std::unique_lock l(mutex);
    return cv.wait_for(l, std::chrono::minutes(5), [&] { return finished >= count; });
  };
  for (int i = 0; i < n; ++i) channels[size_t(i)]->QueueInit(uint32_t(5 + i), 5, true, 0, 0);
  if (!waitFor(n) || failed) {
    state.SkipWithError("ports did not open");
  } else {
    const uint8_t attached[3] = {0, 0, 0};
    for (auto _ : state) {
      const int target = finished + n;
      const auto t0 = std::chrono::steady_clock::now();
      for (auto& c : channels) c->QueueReadDevice(attached, true, 0, 0);
      if (!waitFor(target) || failed) {
        state.SkipWithError("a read failed");
        break;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      state.counters["seconds"] = seconds;
      if (n == 1) {
        g_oneSeconds = seconds;
        std::printf("one controller read alone: %.3f s\n", seconds);
      } else if (g_oneSeconds > 0) {
        std::printf("%d controllers read at once: %.3f s, %.3f times one alone (goal: 1.15 at most)\n", n, seconds,
                    seconds / g_oneSeconds);
        state.counters["ratio_to_one"] = seconds / g_oneSeconds;
      }
    }
  }
  channels.clear();
  DestroyGlobalClient();
  server->Close();
  netSwitch.reset();
  server.reset();
}

BENCHMARK(ReadDevices)->Arg(1)->Arg(8)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // for the socat processes
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
