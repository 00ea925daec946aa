#pragma once
// A server process for the tests (tests/server/tools/NetServerMain.cpp): started with its own
// runtime folder, waited for by its readiness line, stopped by its pid.
//
// Spawned with posix_spawn rather than QProcess: QProcess runs its child set-up code in the
// parent's address space (a vfork-style clone), and under ThreadSanitizer that code runs the
// sanitizer's interceptors on the spawning thread's state, after which the sanitizer no longer
// sees that thread's lock operations and reports races on correctly locked data.
#include <QString>
#include <QStringList>

#include <sys/types.h>

#include <csignal>
#include <cstdint>

class CNetServerProcess {
 public:
  // Starts the server; false when it did not report readiness within 10 s.
  bool Start(const QString& runtimeDir, const QStringList& args = {});
  ~CNetServerProcess() { Stop(SIGTERM); }
  uint16_t Port() const { return m_port; }
  qint64 Pid() const { return m_pid; }
  // Sends the signal and waits (up to 15 s) for the process to end.
  void Stop(int sig);
  // What the server wrote to its standard error so far.
  QByteArray Output() const;

 private:
  pid_t m_pid = -1;
  uint16_t m_port = 0;
  QString m_outPath;
  QString m_errPath;
};
