// k7sim: a simulated controller on a serial line (usually one end of a socat pty pair).
//   k7sim [--kind N] [--programs 1|16] [--baud B] [--no-answer N] [--bad-sum N] [--noise N]
//         [--delay MS] [--refuse CODE[:COUNT]] [--keylock open|closed] [--silent] [--quiet]
//         [--pattern] [--dump-to FILE] <device path>
// --programs 16 makes a controller with 16 programs (see CK7SimDevice). The memory is that of
// a controller in use unless --pattern asks for byte patterns (stress tests).
// --dump-to FILE: on SIGHUP, and once more when it ends, the whole memory is written to FILE
// (CK7SimDevice::Memory: per block a bank byte, a type byte and 256 bytes), replaced in one
// step; each dump prints "dumped <FILE>".
// Prints "k7sim ready kind N on <path>" once it answers, then one line per request received:
//   "rx <ms> <description> <hex bytes>". Ends on SIGTERM or SIGINT.
// The key switch (open unless --keylock closed) is turned while it runs: SIGUSR1 closes it,
// SIGUSR2 opens it; each prints "keylock closed" or "keylock open" once done.
#include "k7sim/CK7Simulator.h"

#include <QFile>
#include <QSaveFile>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

namespace {

int Usage() {
  std::fprintf(stderr,
               "usage: k7sim [--kind 1-7] [--programs 1|16] [--baud B] [--no-answer N] [--bad-sum N]\n"
               "             [--noise N] [--delay MS] [--refuse CODE[:COUNT]] [--keylock open|closed]\n"
               "             [--silent] [--quiet] [--pattern] [--dump-to FILE] <path>\n");
  return 2;
}

bool Dump(k7sim::CK7Simulator& sim, const QString& path) {
  QSaveFile f(path);
  if (!f.open(QIODevice::WriteOnly)) return false;
  const QByteArray memory = sim.Memory();
  return f.write(memory) == memory.size() && f.commit();
}

}  // namespace

int main(int argc, char** argv) {
  k7sim::CK7SimConfig config;
  k7sim::CK7SimFaults faults;
  bool setFaults = false, quiet = false, keylockClosed = false;
  const char* path = nullptr;
  QString dumpTo;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](int* out) {
      if (i + 1 >= argc) return false;
      *out = std::atoi(argv[++i]);
      return true;
    };
    if (a == "--kind") {
      if (!value(&config.kind) || config.kind < 1 || config.kind > 7) return Usage();
    } else if (a == "--programs") {
      if (!value(&config.programs) || (config.programs != 1 && config.programs != 16)) return Usage();
    } else if (a == "--baud") {
      if (!value(&config.baud)) return Usage();
    } else if (a == "--no-answer") {
      if (!value(&faults.noAnswer)) return Usage();
      setFaults = true;
    } else if (a == "--bad-sum") {
      if (!value(&faults.badSum)) return Usage();
      setFaults = true;
    } else if (a == "--noise") {
      if (!value(&faults.noise)) return Usage();
      setFaults = true;
    } else if (a == "--delay") {
      if (!value(&faults.delayMs)) return Usage();
      setFaults = true;
    } else if (a == "--refuse") {
      if (i + 1 >= argc) return Usage();
      const char* v = argv[++i];
      faults.refusal = std::atoi(v);
      const char* colon = std::strchr(v, ':');
      faults.refusalCount = colon ? std::atoi(colon + 1) : -1;
      setFaults = true;
    } else if (a == "--keylock") {
      if (i + 1 >= argc) return Usage();
      const std::string v = argv[++i];
      if (v != "open" && v != "closed") return Usage();
      keylockClosed = v == "closed";
    } else if (a == "--silent") {
      faults.silent = true;
      setFaults = true;
    } else if (a == "--pattern") {
      config.pattern = true;
    } else if (a == "--dump-to") {
      if (i + 1 >= argc) return Usage();
      dumpTo = QString::fromLocal8Bit(argv[++i]);
    } else if (a == "--quiet") {
      quiet = true;
    } else if (!a.empty() && a[0] != '-' && !path) {
      path = argv[i];
    } else {
      return Usage();
    }
  }
  if (!path) return Usage();

  // Signals are taken by sigwait below, not by a handler on some thread.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGUSR1);
  sigaddset(&stopSignals, SIGUSR2);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  k7::SerialOpenError error = k7::SerialOpenError::None;
  auto line = k7::OpenSerialLine(QString::fromLocal8Bit(path), &error);
  if (!line) {
    std::fprintf(stderr, "k7sim: cannot open %s (error %d)\n", path, static_cast<int>(error));
    return 1;
  }
  k7sim::CK7Simulator sim(config);
  sim.SetKeylockClosed(keylockClosed);
  if (setFaults) {
    // Keep the personality's own pacing unless the command line changed it.
    faults.slowByteMicros = sim.Faults().slowByteMicros;
    sim.SetFaults(faults);
  }
  std::mutex outMutex;
  if (!quiet) {
    sim.OnReceived([&outMutex](const k7sim::CK7SimRecord& r) {
      std::lock_guard<std::mutex> guard(outMutex);
      std::printf("rx %lld %s %s\n", static_cast<long long>(r.atMs),
                  r.what.toLocal8Bit().constData(), r.bytes.toHex(' ').constData());
      std::fflush(stdout);
    });
  }
  if (!sim.Start(std::move(line))) {
    std::fprintf(stderr, "k7sim: cannot configure %s\n", path);
    return 1;
  }
  {
    std::lock_guard<std::mutex> guard(outMutex);
    std::printf("k7sim ready kind %d on %s\n", config.kind, path);
    std::fflush(stdout);
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&stopSignals, &sig) != 0) continue;
    if (sig == SIGHUP) {
      const bool ok = !dumpTo.isEmpty() && Dump(sim, dumpTo);
      std::lock_guard<std::mutex> guard(outMutex);
      if (ok) std::printf("dumped %s\n", dumpTo.toLocal8Bit().constData());
      else std::fprintf(stderr, "k7sim: no dump written%s\n", dumpTo.isEmpty() ? " (no --dump-to)" : "");
      std::fflush(stdout);
      continue;
    }
    if (sig != SIGUSR1 && sig != SIGUSR2) break;
    sim.SetKeylockClosed(sig == SIGUSR1);
    std::lock_guard<std::mutex> guard(outMutex);
    std::printf("keylock %s\n", sig == SIGUSR1 ? "closed" : "open");
    std::fflush(stdout);
  }
  sim.Stop();
  if (!dumpTo.isEmpty() && Dump(sim, dumpTo)) {
    std::printf("dumped %s\n", dumpTo.toLocal8Bit().constData());
    std::fflush(stdout);
  }
  return 0;
}
