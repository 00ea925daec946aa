// A full backup through the whole road: the backup command and its remote port, the client
// object, the packet switch (over TCP on loopback), the server object and its port worker,
// K7_COM, a socat pty pair and the simulated Rududori2 controller (kind 5) paced at
// 115200 baud. The simulator offers one program of four groups (banks 0-3), so the backup
// reads its status block, four headers, the parts the headers mark used and the bank-8
// header.
//
// The floor is the wire time of every exchange the simulator saw, at 11 bits per byte: a
// 12-byte request answered by a 265-byte block ("PRE2"), a 265-byte block write answered by
// 12 bytes, and 12-byte exchanges otherwise. Prints the achieved time beside it.
#include "core/CK7ToolApp.h"
#include "k7sim/CK7Simulator.h"
#include "k7sim/CPtyPair.h"
#include "platform/SerialLine.h"
#include "server/BackupCommand.h"
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"
#include "server/K7ToolServer.h"

#include <QCoreApplication>
#include <QFile>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>

namespace {

constexpr int kBaud = 115200;

double FloorSeconds(const std::vector<k7sim::CK7SimRecord>& records) {
  double bytes = 0;
  for (const auto& r : records) {
    const int in = int(r.bytes.size());
    const int out = r.what.startsWith(QLatin1String("PRE2")) ? 265 : 12;
    bytes += in + out;
  }
  return bytes * k7::SerialByteMicros(kBaud) / 1e6;
}

void BM_FullBackupKind5(benchmark::State& state) {
  QTemporaryDir dir;
  qputenv("K7TOOL_DATA", QFile::encodeName(dir.path()));
  qputenv("K7TOOL_RUNTIME", QFile::encodeName(dir.path()));
  k7sim::CPtyPair pty;
  QString why;
  if (!pty.Start(&why)) {
    state.SkipWithError(why.toLocal8Bit().constData());
    return;
  }
  k7sim::CK7Simulator sim({5, kBaud});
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
  const QString address = QStringLiteral("127.0.0.1:%1.5").arg(GetNetSwitch()->BoundTcpPort());
  const QString file = dir.path() + QStringLiteral("/bench.K7B");
  for (auto _ : state) {
    const size_t before = sim.Received().size();
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t rc = BackupCommand(address, file);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    if (rc != 0) {
      state.SkipWithError("backup failed");
      break;
    }
    const auto all = sim.Received();
    const std::vector<k7sim::CK7SimRecord> mine(all.begin() + qsizetype(before), all.end());
    const double floor = FloorSeconds(mine);
    std::printf("full backup at %d baud: %.3f s achieved, %.3f s wire-time minimum (%zu exchanges), ratio %.2f\n",
                kBaud, seconds, floor, mine.size(), seconds / floor);
    state.counters["achieved_s"] = seconds;
    state.counters["minimum_s"] = floor;
    state.counters["ratio"] = seconds / floor;
  }
  DetachServerObject([] { DestroyNetSwitch(); });
  DestroyGlobalClient();
  sim.Stop();
}

BENCHMARK(BM_FullBackupKind5)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // for the socat process
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
