#include "NetServerProcess.h"

#include <QProcessEnvironment>
#include <QRegularExpression>

#include <sys/types.h>

bool CNetServerProcess::Start(const QString& runtimeDir, const QStringList& args) {
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert(QStringLiteral("K7TOOL_RUNTIME"), runtimeDir);
  m_process.setProcessEnvironment(env);
  m_process.start(QStringLiteral(K7_NETSERVER_PATH), args);
  if (!m_process.waitForStarted(10000)) return false;
  QByteArray line;
  while (!line.contains('\n')) {
    if (!m_process.waitForReadyRead(10000)) return false;
    line += m_process.readAllStandardOutput();
  }
  const auto m = QRegularExpression(QStringLiteral("listening on port (\\d+)")).match(QString::fromLatin1(line));
  if (!m.hasMatch()) return false;
  m_port = uint16_t(m.captured(1).toUInt());
  return true;
}

void CNetServerProcess::Stop(int sig) {
  if (m_process.state() == QProcess::NotRunning) return;
  ::kill(pid_t(m_process.processId()), sig);
  m_process.waitForFinished(15000);
}
