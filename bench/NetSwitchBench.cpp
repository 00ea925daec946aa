// Local request speed of the server protocol: the GETSTATE round trip of a client through the
// packet switch (median and 99th percentile), beside a plain AF_UNIX echo round trip measured
// in the same run, and the packets per second that the switch carries from a process to the
// port layer.
#include "server/K7ToolClient.h"
#include "server/K7ToolNet.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

void SetPercentiles(benchmark::State& state, std::vector<double>& us) {
  if (us.empty()) return;
  std::sort(us.begin(), us.end());
  state.counters["median_us"] = us[us.size() / 2];
  state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// A switch in this process with its own runtime folder, and the global client.
struct LocalServer {
  QTemporaryDir dir;
  LocalServer() {
    qputenv("K7TOOL_RUNTIME", dir.path().toLocal8Bit());
    NetSwitchOptions o;
    o.port = 0;
    o.bindAddress = 0x0100007F;  // 127.0.0.1
    o.enableUdp = false;
    CreateNetSwitch(o);
    CreateGlobalClient();
  }
  ~LocalServer() {
    DestroyGlobalClient();
    DestroyNetSwitch();
  }
};

// Counts what reaches the port layer.
class CCountingServer : public IServerObject {
 public:
  std::atomic<uint64_t> delivered{0};
  void DeliverPacket(IpcPacket) override { ++delivered; }
  SW_ADDR HolderAddress() const override { return {}; }
  QByteArray HolderName() const override { return {}; }
};

void BM_LocalGetStateRoundTrip(benchmark::State& state) {
  LocalServer server;
  auto client = GetGlobalClient();
  uint8_t s[5];
  if (!client->GetServerState(s)) {
    state.SkipWithError("no local server");
    return;
  }
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    const bool ok = client->GetServerState(s);
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    if (!ok) state.SkipWithError("request failed");
  }
  SetPercentiles(state, us);
}
BENCHMARK(BM_LocalGetStateRoundTrip)->Iterations(20000)->UseRealTime();

void BM_PlainUnixEchoRoundTrip(benchmark::State& state) {
  // The same shape without the protocol: 32 bytes out to another thread and back.
  int sv[2];
  ::socketpair(AF_UNIX, SOCK_STREAM, 0, sv);
  std::thread echo([fd = sv[1]] {
    char buf[32];
    for (;;) {
      size_t got = 0;
      while (got < sizeof buf) {
        const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
        if (n <= 0) return;
        got += size_t(n);
      }
      if (::write(fd, buf, sizeof buf) != ssize_t(sizeof buf)) return;
    }
  });
  char msg[32] = {};
  std::vector<double> us;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    if (::write(sv[0], msg, sizeof msg) != ssize_t(sizeof msg)) break;
    size_t got = 0;
    while (got < sizeof msg) {
      const ssize_t n = ::read(sv[0], msg + got, sizeof msg - got);
      if (n <= 0) break;
      got += size_t(n);
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
  }
  ::shutdown(sv[0], SHUT_RDWR);
  echo.join();
  ::close(sv[0]);
  ::close(sv[1]);
  SetPercentiles(state, us);
}
BENCHMARK(BM_PlainUnixEchoRoundTrip)->Iterations(20000)->UseRealTime();

void BM_SwitchPacketsPerSecond(benchmark::State& state) {
  // Port commands from one process to the port layer, not awaited: the switch's throughput.
  LocalServer server;
  CCountingServer ports;
  GetNetSwitch()->SetServerObject(&ports);
  auto client = GetGlobalClient();
  QByteArray record(278, 0);
  record[0] = char(0x05);
  record[1] = char(0x10);  // RMTE_CMD_READK7BLOCK
  record[4] = 5;           // COM 5
  const int batch = 10000;
  uint64_t sent = 0;
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i)
      if (client->RemoteCommand(kThisPcAddress, 0, record, 0, 5000)) ++sent;
    while (ports.delivered.load() < sent) std::this_thread::yield();
  }
  state.SetItemsProcessed(int64_t(sent));
  GetNetSwitch()->SetServerObject(nullptr);
}
BENCHMARK(BM_SwitchPacketsPerSecond)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
