/*
 * Launches the server binary as a child process and tracks it through m_pid, which is positive
 * from a successful spawn until the child is reaped or Stop gives up waiting. Start polls the
 * child's stdout file for the port number, while Output returns only the stderr file. Both files
 * are truncated at each spawn, so earlier output is lost.
 */
#include "NetServerProcess.h"

#include <QFile>
#include <QRegularExpression>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

extern char** environ;

namespace {

constexpr int kReadyLimitMs = 10000;
constexpr int kStopLimitMs = 15000;
constexpr auto kPollStep = std::chrono::milliseconds(20);

}  // namespace

bool CNetServerProcess::Start(const QString& runtimeDir, const QStringList& args) {
  // One object runs one child at a time. After a failed wait that left the child running, Stop
  // must come first.
  if (m_pid > 0) return false;
  // Output goes to files in the runtime folder: nobody has to drain a pipe for the server to
  // go on writing.
  m_outPath = runtimeDir + QStringLiteral("/netserver.out");
  m_errPath = runtimeDir + QStringLiteral("/netserver.err");
  const QByteArray outPath = QFile::encodeName(m_outPath);
  const QByteArray errPath = QFile::encodeName(m_errPath);

  const QByteArray program = QByteArrayLiteral(K7_NETSERVER_PATH);
  std::vector<QByteArray> argBytes{program};
  for (const QString& a : args) argBytes.push_back(a.toLocal8Bit());
  // These pointers borrow from argBytes, which must stay alive and unchanged until the spawn.
  std::vector<char*> argv;
  for (QByteArray& a : argBytes) argv.push_back(a.data());
  argv.push_back(nullptr);

  const QByteArray runtimeEntry = "K7TOOL_RUNTIME=" + QFile::encodeName(runtimeDir);
  std::vector<char*> envp;
  // An inherited entry is dropped first, since with two of the same name the child could read the
  // old folder. 15 is the length of the name with its equals sign.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, "K7TOOL_RUNTIME=", 15) != 0) envp.push_back(*e);
  envp.push_back(const_cast<char*>(runtimeEntry.constData()));
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outPath.constData(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errPath.constData(),
                                   O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, program.constData(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  m_pid = pid;

  const QRegularExpression ready(QStringLiteral("listening on port (\\d+)"));
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReadyLimitMs);
  while (std::chrono::steady_clock::now() < end) {
    QFile out(m_outPath);
    if (out.open(QIODevice::ReadOnly)) {
      const QByteArray text = out.readAll();
      // Waits for a full line, because a partial read could turn port 49152 into 491.
      if (text.contains('\n')) {
        const auto m = ready.match(QString::fromLatin1(text));
        if (!m.hasMatch()) return false;
        m_port = uint16_t(m.captured(1).toUInt());
        return true;
      }
    }
    if (::waitpid(m_pid, nullptr, WNOHANG) == m_pid) {
      m_pid = -1;  // ended before it was ready
      return false;
    }
    std::this_thread::sleep_for(kPollStep);
  }
  // m_pid stays set, so Stop or the destructor still ends the slow child.
  return false;
}

void CNetServerProcess::Stop(int sig) {
  // Also protects kill, where a pid of -1 would signal every process it may reach.
  if (m_pid <= 0) return;
  ::kill(m_pid, sig);
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopLimitMs);
  while (::waitpid(m_pid, nullptr, WNOHANG) == 0 && std::chrono::steady_clock::now() < end)
    std::this_thread::sleep_for(kPollStep);
  m_pid = -1;
}

QByteArray CNetServerProcess::Output() const {
  QFile err(m_errPath);
  return err.open(QIODevice::ReadOnly) ? err.readAll() : QByteArray();
}
