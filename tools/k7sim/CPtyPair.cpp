#include "k7sim/CPtyPair.h"

#include <signal.h>

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QStandardPaths>

#include <sched.h>

namespace k7sim {

CPtyPair::~CPtyPair() { Stop(); }

bool CPtyPair::Start(QString* why) {
  const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
  if (socat.isEmpty()) {
    if (why) *why = QStringLiteral("socat not installed");
    return false;
  }
  const QString opts = QStringLiteral("pty,raw,echo=0,link=");
  m_socat.setProcessChannelMode(QProcess::SeparateChannels);
  m_socat.setReadChannel(QProcess::StandardError);
  m_socat.start(socat, {QStringLiteral("-d"), QStringLiteral("-d"), opts + End(0), opts + End(1)});
  if (!m_socat.waitForStarted(10000)) {
    if (why) *why = QStringLiteral("socat did not start");
    return false;
  }
  // socat stands in for the cable: the protocols allow only tens of milliseconds between the
  // bytes of an answer, so it takes a real-time scheduling class where the system permits it
  // (as the simulator's threads do), lest a busy machine stall the line.
  sched_param rt{};
  rt.sched_priority = sched_get_priority_min(SCHED_RR);
  sched_setscheduler(static_cast<pid_t>(m_socat.processId()), SCHED_RR, &rt);
  // socat -d -d reports "starting data transfer loop" once both ptys exist.
  QByteArray err;
  QDeadlineTimer deadline(15000);
  while (!err.contains("starting data transfer loop")) {
    if (deadline.hasExpired() || m_socat.state() != QProcess::Running) {
      if (why) *why = QStringLiteral("socat did not come up: ") + QString::fromLocal8Bit(err);
      Stop();
      return false;
    }
    m_socat.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
    err += m_socat.readAllStandardError();
  }
  return QFileInfo::exists(End(0)) && QFileInfo::exists(End(1));
}

void CPtyPair::Stop() {
  if (m_socat.state() == QProcess::NotRunning) return;
  m_socat.terminate();
  if (!m_socat.waitForFinished(5000)) {
    m_socat.kill();
    m_socat.waitForFinished(5000);
  }
}

CK7SimProcess::~CK7SimProcess() { Stop(); }

bool CK7SimProcess::Signal(int signal) {
  const qint64 pid = m_proc.processId();
  return m_proc.state() == QProcess::Running && pid > 0 && ::kill(pid_t(pid), signal) == 0;
}

bool CK7SimProcess::Start(const QString& program, const QStringList& args, QString* why) {
  m_proc.setProcessChannelMode(QProcess::ForwardedErrorChannel);
  m_proc.start(program, args);
  if (!m_proc.waitForStarted(10000)) {
    if (why) *why = QStringLiteral("cannot start ") + program;
    return false;
  }
  if (!WaitForLine(QStringLiteral("k7sim ready"), 15000)) {
    if (why) *why = QStringLiteral("k7sim not ready: ") + QString::fromLocal8Bit(m_out);
    return false;
  }
  return true;
}

void CK7SimProcess::Stop() {
  if (m_proc.state() == QProcess::NotRunning) return;
  m_proc.terminate();  // SIGTERM to its pid
  if (!m_proc.waitForFinished(5000)) {
    m_proc.kill();
    m_proc.waitForFinished(5000);
  }
}

QStringList CK7SimProcess::Lines() {
  m_out += m_proc.readAllStandardOutput();
  return QString::fromLocal8Bit(m_out).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool CK7SimProcess::WaitForLine(const QString& text, int timeoutMs) {
  QDeadlineTimer deadline(timeoutMs);
  for (;;) {
    for (const QString& l : Lines())
      if (l.contains(text)) return true;
    if (deadline.hasExpired() || m_proc.state() != QProcess::Running) return false;
    m_proc.waitForReadyRead(static_cast<int>(std::max<qint64>(1, deadline.remainingTime())));
  }
}

}  // namespace k7sim
