#pragma once
// A server process for the tests (tests/server/tools/NetServerMain.cpp): started with its own
// runtime folder, waited for by its readiness line, stopped by its pid.
#include <QProcess>
#include <QString>
#include <QStringList>

#include <csignal>
#include <cstdint>

class CNetServerProcess {
 public:
  // Starts the server; false when it did not report readiness within 10 s.
  bool Start(const QString& runtimeDir, const QStringList& args = {});
  ~CNetServerProcess() { Stop(SIGTERM); }
  uint16_t Port() const { return m_port; }
  qint64 Pid() const { return m_process.processId(); }
  // Sends the signal and waits for the process to end.
  void Stop(int sig);
  QByteArray Output() { return m_process.readAllStandardError(); }

 private:
  QProcess m_process;
  uint16_t m_port = 0;
};
