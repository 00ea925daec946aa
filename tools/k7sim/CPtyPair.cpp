#include "k7sim/CPtyPair.h"

#include <signal.h>

#include <QDeadlineTimer>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <cerrno>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace k7sim {

CPtyPair::~CPtyPair() { Stop(); }

bool CPtyPair::Start(QString* why) {
  const QString socat = QStandardPaths::findExecutable(QStringLiteral("socat"));
  if (socat.isEmpty()) {
    if (why) *why = QStringLiteral("socat not installed");
    return false;
  }
  Stop();
  const QByteArray opts = "pty,raw,echo=0,link=";
  std::vector<QByteArray> argBytes{QFile::encodeName(socat), "-d", "-d", opts + QFile::encodeName(End(0)),
                                   opts + QFile::encodeName(End(1))};
  std::vector<char*> argv;
  for (QByteArray& a : argBytes) argv.push_back(a.data());
  argv.push_back(nullptr);
  int err[2] = {-1, -1};
  if (::pipe2(err, O_CLOEXEC) != 0) {
    if (why) *why = QStringLiteral("socat did not start: no pipe");
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, argBytes[0].constData(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(err[1]);
  if (rc != 0) {
    ::close(err[0]);
    if (why) *why = QStringLiteral("socat did not start");
    return false;
  }
  m_pid = pid;
  m_stderr = err[0];
  // socat stands in for the cable: the protocols allow only tens of milliseconds between the
  // bytes of an answer, so it takes a real-time scheduling class where the system permits it
  // (as the simulator's threads do), lest a busy machine stall the line.
  sched_param rt{};
  rt.sched_priority = sched_get_priority_min(SCHED_RR);
  sched_setscheduler(pid, SCHED_RR, &rt);
  // socat -d -d reports "starting data transfer loop" once both ptys exist.
  QByteArray text;
  QDeadlineTimer deadline(15000);
  while (!text.contains("starting data transfer loop")) {
    pollfd fd{m_stderr, POLLIN, 0};
    const int ready = deadline.hasExpired() ? 0 : ::poll(&fd, 1, int(std::max<qint64>(1, deadline.remainingTime())));
    char buf[4096];
    const ssize_t n = ready > 0 ? ::read(m_stderr, buf, sizeof buf) : (ready < 0 && errno == EINTR ? -2 : 0);
    if (n == -2) continue;
    if (n <= 0) {
      // Timed out, or socat closed its end (it ended).
      if (why) *why = QStringLiteral("socat did not come up: ") + QString::fromLocal8Bit(text);
      Stop();
      return false;
    }
    text.append(buf, n);
  }
  // Whatever socat writes later (its notices at the end) must not fill the pipe.
  ::fcntl(m_stderr, F_SETFL, O_NONBLOCK);
  return QFileInfo::exists(End(0)) && QFileInfo::exists(End(1));
}

void CPtyPair::Stop() {
  if (m_pid > 0) {
    const pid_t pid = pid_t(std::exchange(m_pid, -1));
    ::kill(pid, SIGTERM);
    // socat ends at once on SIGTERM; a socat that does not within 5 s is killed.
    QDeadlineTimer deadline(5000);
    int status = 0;
    pid_t done = 0;
    while ((done = ::waitpid(pid, &status, WNOHANG)) == 0 && !deadline.hasExpired()) {
      pollfd fd{m_stderr, POLLIN, 0};
      if (::poll(&fd, m_stderr >= 0 ? 1 : 0, 20) > 0) {
        char buf[4096];
        if (::read(m_stderr, buf, sizeof buf) <= 0 && m_stderr >= 0) ::close(std::exchange(m_stderr, -1));
      }
    }
    if (done == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
    }
  }
  if (m_stderr >= 0) ::close(std::exchange(m_stderr, -1));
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
