// Live-log records into log files.
//  BM_OneWorkerThroughput: how many records per second one worker hands to a file handler that
//    writes them (seams of 50 samples with their start and end events), queue to file.
//  BM_NinetyNinePorts: 99 workers (one per COM port), each fed 50 records per second for the
//    benchmark's time; reports the records written per second, the overload warnings the
//    workers raised (goal 0) and how busy the busiest delivery thread was (goal: idle most of
//    the time).
#include "devicecomm/Pro2LogMessage.h"
#include "logging/CPro2LogFileHandler.h"
#include "logging/CPro2LogWorker.h"
#include "logging/Pro2LogFile.h"

#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

QByteArray Program() {
  QByteArray t(kPro2ProgramLength, 0);
  t[0] = 't';
  t[1] = 1;
  t[2] = 3;
  t[3] = 9;        // a valid part
  t[3 + 160] = 1;  // 50 samples per second
  return t;
}

QByteArray Seam(uint8_t event, uint64_t t) {
  return MakePro2EventRecord('l', 0x23u | 0x12u << 8 | uint32_t(event) << 16, t);
}

QByteArray Value(uint8_t tag, uint64_t t) {
  const uint8_t v[8] = {tag, 10, 20, 30, uint8_t(3 << 3 | 2), 40, 50, uint8_t(1 | 0xF8)};
  return MakePro2MeasureRecord(std::span<const uint8_t, 8>(v), t);
}

// The i-th record of an endless stream of seams with 50 samples each.
QByteArray Record(uint64_t i) {
  const uint64_t t = FileTimeNow();
  const uint64_t k = i % 52;
  if (k == 0) return Seam(2, t);
  if (k == 51) return Seam(5, t);
  return Value(uint8_t(k), t);
}

std::shared_ptr<CPro2LogFileHandler> MakeHandler(const QString& folder, uint16_t com) {
  auto h = std::make_shared<CPro2LogFileHandler>();
  h->Configure(0xFFFFFFFFu, 0, com, pro2log::AppendLogPath(folder, QStringLiteral("%COM.LOG")), false);
  h->HandleMessage(Program());
  return h;
}

void BM_OneWorkerThroughput(benchmark::State& state) {
  QTemporaryDir dir;
  CPro2LogWorker worker(0xFFFFFFFFu, 0, 1);
  worker.AddHandler(MakeHandler(dir.path(), 1));
  worker.QueueMessage(Program());
  uint64_t sent = 0;
  const uint64_t batch = 52 * 100;
  for (auto _ : state) {
    const uint64_t target = worker.Delivered() + batch;
    for (uint64_t i = 0; i < batch; ++i) worker.QueueMessage(Record(sent++));
    while (worker.Delivered() < target) std::this_thread::yield();
  }
  state.SetItemsProcessed(int64_t(sent));
  state.counters["records_per_s"] = benchmark::Counter(double(sent), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_OneWorkerThroughput)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_NinetyNinePorts(benchmark::State& state) {
  constexpr int kPorts = 99;
  constexpr int kPerSecond = 50;
  QTemporaryDir dir;
  std::vector<std::unique_ptr<CPro2LogWorker>> workers;
  for (uint16_t com = 1; com <= kPorts; ++com) {
    workers.push_back(std::make_unique<CPro2LogWorker>(0xFFFFFFFFu, 0, com));
    workers.back()->AddHandler(MakeHandler(dir.path(), com));
    workers.back()->QueueMessage(Program());
  }
  uint64_t sent = 0;
  double seconds = 0;
  for (auto _ : state) {
    // One second of traffic: every port gets its 50 records, spread in 10 ms steps.
    const auto start = Clock::now();
    for (int step = 0; step < 100; ++step) {
      if (step % 2 == 0)
        for (auto& w : workers) w->QueueMessage(Record(sent / kPorts + uint64_t(step / 2)));
      std::this_thread::sleep_until(start + std::chrono::milliseconds(10 * (step + 1)));
    }
    sent += uint64_t(kPorts) * kPerSecond;
    seconds += std::chrono::duration<double>(Clock::now() - start).count();
  }
  uint64_t delivered = 0, overloads = 0, busiest = 0;
  for (auto& w : workers) {
    while (w->QueueLength() > 0) std::this_thread::yield();
    delivered += w->Delivered();
    overloads += w->OverloadWarnings();
    busiest = std::max(busiest, w->BusyNs());
  }
  state.counters["records_per_s"] = double(delivered) / seconds;
  state.counters["overload_entries"] = double(overloads);
  state.counters["busiest_delivery_busy_pct"] = 100.0 * double(busiest) / (seconds * 1e9);
}
BENCHMARK(BM_NinetyNinePorts)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
