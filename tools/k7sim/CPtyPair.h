#pragma once
// Test rigs around the simulator: a socat pty pair, and the k7sim program run on one end.
// Both wait for their program's readiness output and stop it by its pid; nothing sleeps.
#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace k7sim {

// Two linked ptys made by socat ("<dir>/a" and "<dir>/b"); bytes written to one are read
// from the other. The ptys have no modem lines and no speed.
class CPtyPair {
 public:
  CPtyPair() = default;
  ~CPtyPair();
  // False (with a reason) when socat is missing or did not come up.
  bool Start(QString* why = nullptr);
  void Stop();
  QString End(int i) const { return m_dir.path() + (i == 0 ? QStringLiteral("/a") : QStringLiteral("/b")); }

 private:
  QTemporaryDir m_dir;
  // socat is spawned with posix_spawn, not QProcess: QProcess's child set-up runs in this
  // process's address space (a vfork-style clone), after which ThreadSanitizer no longer sees
  // the spawning thread's locks and reports races on correctly locked data.
  qint64 m_pid = -1;
  int m_stderr = -1;  // socat's diagnostics, kept open (and drained) while it runs
};

// The k7sim program on a device path.
class CK7SimProcess {
 public:
  ~CK7SimProcess();
  // Starts `program` with the arguments (the device path last) and waits for its ready line.
  bool Start(const QString& program, const QStringList& args, QString* why = nullptr);
  void Stop();
  // Sends a signal to the program's pid (SIGUSR1/SIGUSR2 turn its key switch).
  bool Signal(int signal);
  // Lines printed so far (reads what is pending first).
  QStringList Lines();
  // Waits until a printed line contains `text`; true when one does within timeoutMs.
  bool WaitForLine(const QString& text, int timeoutMs);

 private:
  QProcess m_proc;
  QByteArray m_out;
};

}  // namespace k7sim
