#pragma once
// The rig of the "/BACKUP" end-to-end tests: a socat pty pair whose far end is mapped as COM5
// (named an adapter port, so that an adapter device is probed as one) in the settings of a
// "K7Tool /SERVICE" on a free TCP port, and "K7Tool /BACKUP 127.0.0.1:<port>.5 <file>" run
// as its own process. The simulator is started on the near end by each test.
#include "support/PtyPairStart.h"
#include "k7sim/CPtyPair.h"
#include "support/TestSupport.h"

#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

#include <csignal>
#include <unistd.h>

namespace k7test {

inline QString K7ToolProgram() { return BuiltProgram("src/app/K7Tool"); }
inline QString SimProgram() { return BuiltProgram("tools/k7sim/k7sim"); }

class BackupRig : public ::testing::Test {
 protected:
  void SetUp() override {
    if (FindTool("python3").isEmpty()) GTEST_SKIP() << "python3 not installed";
    K7_START_PTY_PAIR(m_pair);
  }
  void TearDown() override {
    if (m_server.state() != QProcess::NotRunning) {
      ::kill(pid_t(m_server.processId()), SIGTERM);
      m_server.waitForFinished(20000);
    }
  }

  // The server on a free TCP port, with the pty's far end mapped as COM5.
  bool StartServer() {
    return StartK7ServerOnFreePort(
        m_server,
        [this](int port) {
          QFile ini(m_env.DataDir() + "/SYSTEM.ini");
          if (!ini.open(QIODevice::WriteOnly)) return false;
          return ini.write(QStringLiteral("[Network]\nPort=%1\n[ComPorts]\nCOM5=%2\nAdapterPorts=COM5\n")
                               .arg(port)
                               .arg(m_pair.End(1))
                               .toUtf8()) > 0;
        },
        &m_port);
  }

  // The exit code of "K7Tool /BACKUP"; its stderr (the failure text) in *err.
  int Backup(const QString& file, QByteArray* err) {
    return RunTool(K7ToolProgram(), {"/BACKUP", QStringLiteral("127.0.0.1:%1.5").arg(m_port), file}, nullptr, err,
                   240000);
  }

  ScopedK7Env m_env;
  k7sim::CPtyPair m_pair;
  QProcess m_server;
  int m_port = 0;
};

}  // namespace k7test
