// Block reads per second from a port of a network unit (the fake unit on the loopback
// interface), through the client object, the switch and the device link, with the link's own
// timings (resend after 300 ms), at 0 % and 20 % datagram loss in each direction.
#include "k7unit/CK7Unit.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/RemoteComPort.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>

namespace {

void BM_UnitBlockReads(benchmark::State& state) {
  const double loss = double(state.range(0)) / 100.0;
  QTemporaryDir dir;
  qputenv("K7TOOL_RUNTIME", dir.path().toLocal8Bit());
  qputenv("K7TOOL_DATA", dir.path().toLocal8Bit());
  NetSwitchOptions o;
  o.port = 0;
  o.bindAddress = 0x0100007F;  // 127.0.0.1
  CreateNetSwitch(o);
  CreateGlobalClient();
  {
    k7unit::CK7Unit unit;
    unit.SetFaults(k7unit::CK7UnitFaults{loss, loss, 0, 0, 3});
    if (!unit.Start()) {
      state.SkipWithError("no UDP socket for the unit");
    } else {
      CRemoteComPort port(unit.Address(), unit.Port(), 1);
      if (port.InitCom(0) == 0) state.SkipWithError("the unit's port did not open");
      uint8_t block[256];
      int64_t reads = 0, failed = 0;
      const auto start = std::chrono::steady_clock::now();
      for (auto _ : state) {
        const uint8_t type = uint8_t(32 + reads % 32);
        if (!port.ReadK7Block(CRemoteComPort::MakeAddress(0, type, 5000), 0, block)) ++failed;
        ++reads;
      }
      const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      state.counters["reads_per_s"] = seconds > 0 ? double(reads) / seconds : 0;
      state.counters["failed"] = double(failed);
    }
  }
  DestroyGlobalClient();
  DestroyNetSwitch();
}
BENCHMARK(BM_UnitBlockReads)->Arg(0)->Iterations(2000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_UnitBlockReads)->Arg(20)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
