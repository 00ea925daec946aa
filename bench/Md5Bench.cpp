// MD5 throughput of CMd5 beside the system's md5sum on the same 256 MB file (pseudo-random
// bytes in a temporary folder, removed afterwards). Both read the file through the page cache;
// md5sum's time includes starting the process, which is small against 256 MB.
//   ./build/bench/Md5Bench [--benchmark_min_time=2]
#include "core/CMd5.h"

#include <QByteArray>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <random>

#include <fcntl.h>
#include <unistd.h>

namespace {

constexpr std::size_t kFileBytes = std::size_t(256) << 20;
// MakeFile writes whole chunks of this size from 64-bit words, so it must be a multiple of 8 and
// divide kFileBytes evenly; here that gives 256 writes.
constexpr std::size_t kReadBytes = std::size_t(1) << 20;

QString g_path;
QString g_md5sum;
QString g_expected;  // md5sum's digest, which ours must equal

// Sums over every pass of one hasher, including the trial runs the library makes to choose an
// iteration count.
struct Rate {
  double bytes = 0, seconds = 0;
  // MB is 10^6 bytes here: one pass is 268,435,456 bytes, so 0.5 s gives about 537 MB/s. Without a
  // timed pass the result is 0 instead of a division by zero.
  double MBps() const { return seconds > 0 ? bytes / seconds / 1e6 : 0; }
};
Rate g_ours, g_tool;

bool MakeFile(const QString& path) {
  const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0) return false;
  // The fixed seed gives the same file content in each run.
  std::mt19937_64 rng(1321);
  std::vector<std::uint64_t> buffer(kReadBytes / 8);
  bool ok = true;
  for (std::size_t done = 0; ok && done < kFileBytes; done += kReadBytes) {
    for (auto& v : buffer) v = rng();
    ok = ::write(fd, buffer.data(), kReadBytes) == ssize_t(kReadBytes);
  }
  // close comes first in the test so that the descriptor is released even after a failed write,
  // and an error it reports also fails the file.
  return ::close(fd) == 0 && ok;
}

QString HashFileOurs() {
  const int fd = ::open(g_path.toLocal8Bit().constData(), O_RDONLY);
  if (fd < 0) return {};
  std::vector<char> buffer(kReadBytes);
  CMd5 md5;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n <= 0) break;
    // A read may return less than the buffer holds, so just the n bytes received are hashed.
    md5.Update(buffer.data(), std::uint32_t(n));
  }
  ::close(fd);
  return md5.FinalHex();
}

QString HashFileTool() {
  QProcess p;
  p.start(g_md5sum, {g_path});
  if (!p.waitForFinished(120000) || p.exitCode() != 0) return {};
  // md5sum prints the digest as 32 hex digits ahead of the file name.
  return QString::fromLatin1(p.readAllStandardOutput().left(32));
}

void Measure(benchmark::State& state, QString (*hash)(), Rate& rate) {
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    const QString digest = hash();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    // Compared after the clock has stopped; a pass with a wrong digest ends the benchmark and adds
    // nothing to the rate.
    if (digest != g_expected) {
      state.SkipWithError("digest differs from md5sum's");
      return;
    }
    rate.bytes += double(kFileBytes);
    rate.seconds += took.count();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(kFileBytes));
}

void BM_CMd5File(benchmark::State& state) { Measure(state, HashFileOurs, g_ours); }
void BM_Md5sumFile(benchmark::State& state) { Measure(state, HashFileTool, g_tool); }

// The compression function alone, on a buffer in cache.
void BM_CMd5Update64KiB(benchmark::State& state) {
  std::vector<char> buffer(64 * 1024, 'x');
  CMd5 md5;
  for (auto _ : state) {
    // One digest runs on through all iterations and is never finished. Each call feeds 1024 whole
    // MD5 blocks of 64 bytes, leaving no partial block between calls.
    md5.Update(buffer.data(), std::uint32_t(buffer.size()));
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(std::int64_t(state.iterations()) * std::int64_t(buffer.size()));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  g_md5sum = QStandardPaths::findExecutable(QStringLiteral("md5sum"));
  QTemporaryDir dir;  // removed with everything in it when main returns
  if (!dir.isValid()) {
    std::fprintf(stderr, "cannot make a temporary folder\n");
    return 1;
  }
  g_path = dir.filePath(QStringLiteral("md5bench.bin"));
  if (!MakeFile(g_path)) {
    std::fprintf(stderr, "cannot write %s\n", qPrintable(g_path));
    return 1;
  }
  // Without md5sum our own digest is the reference, so Measure then checks only that the result
  // repeats.
  g_expected = g_md5sum.isEmpty() ? HashFileOurs() : HashFileTool();  // also warms the cache

  // Wall time is used for both file benchmarks, because md5sum works in a child process whose CPU
  // time is not counted here.
  benchmark::RegisterBenchmark("CMd5/file256MB", BM_CMd5File)->Unit(benchmark::kMillisecond)->UseRealTime();
  if (!g_md5sum.isEmpty())
    benchmark::RegisterBenchmark("md5sum/file256MB", BM_Md5sumFile)->Unit(benchmark::kMillisecond)->UseRealTime();
  else
    std::fprintf(stderr, "md5sum not installed: comparison skipped\n");
  benchmark::RegisterBenchmark("CMd5/update64KiB", BM_CMd5Update64KiB);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();

  // Either sum stays 0 if md5sum is missing or a benchmark filter leaves that run out; there is no
  // ratio to print then.
  if (g_ours.seconds > 0 && g_tool.seconds > 0)
    std::printf("\nMD5 of 256 MB: CMd5 %.0f MB/s, md5sum %.0f MB/s, ratio %.2f (goal >= 0.90)\n",
                g_ours.MBps(), g_tool.MBps(), g_ours.MBps() / g_tool.MBps());
  return 0;
}
