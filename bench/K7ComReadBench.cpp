// Reading 256 blocks from the simulated network interface (kind 4, 115200 baud) over a
// socat pty pair. The floor is the wire time of 256 requests (6 bytes) and answers
// (259 bytes) at 11 bits per byte; the tagged read has no pauses of its own. The simulator
// paces its answers at the line speed; a pty carries the requests at once, so about 2 % of
// that floor (the request bytes) is not spent here. Prints the achieved time beside it.
#include "devicecomm/K7_COM.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"

#include <QCoreApplication>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kBlocks = 256;
constexpr int kBaud = 115200;

void BM_Read256BlocksKind4(benchmark::State& state) {
  k7sim::CPtyPair pty;
  QString why;
  if (!pty.Start(&why)) {
    state.SkipWithError(why.toLocal8Bit().constData());
    return;
  }
  k7sim::CK7Simulator sim({4, kBaud});
  if (!sim.Start(k7::OpenSerialLine(pty.End(1)))) {
    state.SkipWithError("simulator did not start");
    return;
  }
  K7_COM com(1);
  com.SetDevicePath(pty.End(0));
  if (com.InitCom(4) != 4) {
    state.SkipWithError("interface not detected");
    return;
  }
  const double floorSeconds = kBlocks * (6.0 + 259.0) * k7::SerialByteMicros(kBaud) / 1e6;
  std::uint8_t block[256];
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < kBlocks; ++i) {
      // Parts 1-31 and headers of banks 0-3 of stations 0-1: 256 different blocks.
      const unsigned station = unsigned(i / 128), bank = unsigned(i / 32) % 4, type = 32 + unsigned(i % 32);
      const BlockAddress a = MakeBlockAddress(0, station / 2, station % 2, bank, type, 2000, true);
      if (!com.ReadK7Block(a, 0, block, true)) {
        std::printf("read %d failed: result %d\n", i, com.Result());
        state.SkipWithError("read failed");
        return;
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::printf("256 blocks at %d baud: %.3f s achieved, %.3f s wire-time minimum, ratio %.3f\n",
                kBaud, seconds, floorSeconds, seconds / floorSeconds);
    state.counters["achieved_s"] = seconds;
    state.counters["minimum_s"] = floorSeconds;
    state.counters["ratio"] = seconds / floorSeconds;
  }
}

BENCHMARK(BM_Read256BlocksKind4)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // for the socat process
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
