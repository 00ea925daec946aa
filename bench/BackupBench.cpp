// Full backups ("/BACKUP") through the whole road: the backup command and its remote port, the
// client object, the packet switch (Unix socket, then TCP on loopback), the server object and
// its port worker, K7_COM, a socat pty pair and a simulated controller paced at 115200 baud.
//
//  - BM_FullBackupKind5: a Rududori2 controller (kind 5) with one program of four groups
//    (banks 0-3): status block, four headers, the parts the headers mark used, the bank-8
//    header.
//  - BM_FullBackup16Programs: a controller with 16 programs of four groups (banks 64 + 4 *
//    program + group): 64 headers, the parts they mark used, the bank-8 header. kind:7 is the
//    device behind the USB-serial adapter (its port named an adapter port): each group's bank
//    is made current by writing the status block back with the bank byte changed. kind:5 is a
//    Rududori2 controller, whose requests name the bank themselves.
//
// The minimum is the wire time of every exchange the simulator saw, in both directions, at
// 11 bits per byte (8 data bits and 2 stop bits, as these ports are set), plus the fixed
// pauses of detection. Neither protocol pauses between exchanges: the device answers when the
// last request byte is in, and the simulator waits for that request's wire time before it
// answers (a pty delivers it at once). Wire bytes per exchange:
//   adapter   4-byte command + acknowledge and 257 bytes (read); 4-byte command +
//             acknowledge, 257 data bytes + acknowledge (write)
//   Rududori2 12-byte request + 265-byte block ("PRE2"); 12 + 12 otherwise
// Detection of the adapter is its own status read (an exchange above). A backup asks for any
// kind, so on the Rududori2 line the probes of kinds 2, 3 and 4 come first and end on their
// time-outs; with the line's ready signal up (a pty reports it so) they take:
//   kind 2, two tries: 255 ms settle pause after opening; 4 command bytes of 2 ms waiting for
//            the ready signal to drop and 1 ms after it; 61 ms for the answer; then the settle
//            pause again, 255 ms from the start of that answer wait; the same 4 x 3 + 61 ms
//   kind 3:  255 ms settle pause after opening, then refused at once (ready signal up)
//   kind 4:  the self-test frame's 3-byte answer, 310 ms + 1 ms per byte
// Printed beside: the achieved time, the same minimum at 10 bits per byte, and the time per
// exchange beyond the minimum (the request's round trip through the server, the pty relay).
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

// The probes of kinds 2, 3 and 4 before a Rududori2 controller is found (see above), in s.
constexpr double kProbePausesBeforeKind5 =
    (255 + 4 * 3 + 61 + (255 - 61) + 4 * 3 + 61 + 255 + 310 + 3) / 1000.0;

// Bytes on the wire (request and answer) of what the simulator saw.
double WireBytes(const std::vector<k7sim::CK7SimRecord>& records, int kind) {
  double bytes = 0;
  for (const auto& r : records) {
    const int in = int(r.bytes.size());
    int out = 0;
    if (kind == 7)
      out = r.what.startsWith(QLatin1String("read")) ? 258 : 1;
    else
      out = r.what.startsWith(QLatin1String("PRE2")) ? 265 : 12;
    bytes += in + out;
  }
  return bytes;
}

void FullBackup(benchmark::State& state, int kind, int programs) {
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
  config.kind = kind;
  config.baud = kBaud;
  config.programs = programs;
  config.paceRequests = true;
  k7sim::CK7Simulator sim(config);
  if (!sim.Start(k7::OpenSerialLine(pty.End(1)))) {
    state.SkipWithError("simulator did not start");
    return;
  }
  K7App()->WriteProfileString(QStringLiteral("ComPorts"), QStringLiteral("COM5"), pty.End(0));
  K7App()->WriteProfileString(QStringLiteral("ComPorts"), QStringLiteral("AdapterPorts"),
                              kind == 7 ? QStringLiteral("COM5") : QString());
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
  const double pauses = kind == 5 ? kProbePausesBeforeKind5 : 0.0;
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
    const double bytes = WireBytes(mine, kind);
    const double minimum = bytes * k7::SerialByteMicros(kBaud) / 1e6 + pauses;
    const double minimum10 = bytes * 10.0 / kBaud + pauses;
    const double perExchangeMs = (seconds - minimum) * 1e3 / double(mine.size());
    std::printf("kind %d, %d program(s), full backup at %d baud: %.3f s achieved, %.3f s minimum "
                "(%zu exchanges, %.0f bytes, %.3f s of probe pauses; %.3f s at 10 bits per byte), "
                "ratio %.3f, %.2f ms per exchange beyond the minimum\n",
                kind, programs, kBaud, seconds, minimum, mine.size(), bytes, pauses, minimum10,
                seconds / minimum, perExchangeMs);
    state.counters["achieved_s"] = seconds;
    state.counters["minimum_s"] = minimum;
    state.counters["minimum_10bit_s"] = minimum10;
    state.counters["exchanges"] = double(mine.size());
    state.counters["ratio"] = seconds / minimum;
    state.counters["beyond_ms_per_exchange"] = perExchangeMs;
  }
  DetachServerObject([] { DestroyNetSwitch(); });
  DestroyGlobalClient();
  sim.Stop();
}

void BM_FullBackupKind5(benchmark::State& state) { FullBackup(state, 5, 1); }
void BM_FullBackup16Programs(benchmark::State& state) { FullBackup(state, int(state.range(0)), 16); }

BENCHMARK(BM_FullBackupKind5)->Iterations(2)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_FullBackup16Programs)
    ->ArgName("kind")
    ->Arg(7)
    ->Arg(5)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);  // for the socat process
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
