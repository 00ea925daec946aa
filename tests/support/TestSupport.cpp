/*
 * Gives tests a private K7Tool environment and ways to run and start programs in it. ScopedK7Env
 * points two process-wide variables at its own folders, and children spawned while it lives
 * inherit them. RunTool runs a program to its end, feeding its input and collecting both output
 * streams in one poll loop, so a full pipe on one side cannot stall the other. Servers stay up
 * instead: their starters choose a port, have the settings written and read standard output until
 * the readiness line arrives.
 */
#include "TestSupport.h"

#include <QDir>
#include <QEventLoop>
#include <QTimer>
#include <QStandardPaths>

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <utility>
#include <vector>

// Handed to posix_spawnp, so a child sees the K7TOOL_ variables as they stand at the moment of the
// spawn.
extern char** environ;

namespace k7test {

// Whether a variable was set is kept apart from its value, because qgetenv returns an empty array
// both for an unset variable and for an empty one.
ScopedK7Env::ScopedK7Env() {
  m_hadData = qEnvironmentVariableIsSet("K7TOOL_DATA");
  m_hadRuntime = qEnvironmentVariableIsSet("K7TOOL_RUNTIME");
  m_oldData = qgetenv("K7TOOL_DATA");
  m_oldRuntime = qgetenv("K7TOOL_RUNTIME");
  QDir(m_dir.path()).mkpath(QStringLiteral("data"));
  QDir(m_dir.path()).mkpath(QStringLiteral("run"));
  qputenv("K7TOOL_DATA", QFile::encodeName(DataDir()));
  qputenv("K7TOOL_RUNTIME", QFile::encodeName(RuntimeDir()));
}

ScopedK7Env::~ScopedK7Env() {
  if (m_hadData) qputenv("K7TOOL_DATA", m_oldData); else qunsetenv("K7TOOL_DATA");
  if (m_hadRuntime) qputenv("K7TOOL_RUNTIME", m_oldRuntime); else qunsetenv("K7TOOL_RUNTIME");
}

// These names must match the folders the constructor makes.
QString ScopedK7Env::DataDir() const { return m_dir.path() + QStringLiteral("/data"); }
QString ScopedK7Env::RuntimeDir() const { return m_dir.path() + QStringLiteral("/run"); }

QString FindTool(const QString& name) { return QStandardPaths::findExecutable(name); }

// Programs are spawned with posix_spawn rather than QProcess: QProcess runs its child set-up
// code in the parent's address space (a vfork-style clone), and under ThreadSanitizer that code
// runs the sanitizer's interceptors on the calling thread's state, after which the sanitizer no
// longer sees that thread's lock operations and reports races on correctly locked data.
int RunTool(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err,
            int timeoutMs, const QByteArray& input) {
  // argv holds bare pointers into argBytes, so argBytes must stay alive and unchanged until the
  // spawn.
  std::vector<QByteArray> argBytes{QFile::encodeName(program)};
  for (const QString& a : args) argBytes.push_back(a.toLocal8Bit());
  std::vector<char*> argv;
  for (QByteArray& a : argBytes) argv.push_back(a.data());
  argv.push_back(nullptr);

  // stdin is a socket so that writing to a child that has gone never raises SIGPIPE.
  int in[2] = {-1, -1};
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  // Each closed descriptor becomes -1, so this can run at any stage without closing a number that
  // has since been reused.
  auto closeAll = [&] {
    for (int* p : {in, outPipe, errPipe})
      for (int i = 0; i < 2; ++i)
        if (p[i] >= 0) ::close(std::exchange(p[i], -1));
  };
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, in) != 0 ||
      ::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    closeAll();
    return -1;
  }
  ::fcntl(outPipe[0], F_SETFL, O_NONBLOCK);
  ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The duplicates on 0, 1 and 2 lose the close-on-exec flag, while the originals keep it and
  // vanish in the child.
  posix_spawn_file_actions_adddup2(&actions, in[1], STDIN_FILENO);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, argBytes[0].constData(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Index 1 is the child's end of all three pairs. Were the parent to keep these open, its reads
  // would never report end of file.
  for (int* p : {in, outPipe, errPipe}) ::close(std::exchange(p[1], -1));
  if (rc != 0) {
    closeAll();
    return -1;
  }

  qsizetype written = 0;
  // With nothing to send, the child sees end of file on stdin at once.
  if (input.isEmpty()) ::close(std::exchange(in[0], -1));
  QByteArray outBytes, errBytes;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  int status = 0;
  bool exited = false;
  bool timedOut = false;
  for (;;) {
    // Asked before the deadline is looked at, so a child that has already ended counts as finished
    // even when time is up.
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      exited = true;
      break;
    }
    // poll skips entries whose descriptor is -1, so closed streams can stay in the array.
    pollfd fds[3] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}, {in[0], POLLOUT, 0}};
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      timedOut = true;
      break;
    }
    // Short slices: the child's end is noticed by waitpid even when a grandchild keeps the
    // pipes open.
    ::poll(fds, 3, int(std::min<long>(left.count(), 50)));
    char buf[65536];
    // The poll results need no check: the read ends are non-blocking, and a read without data
    // returns -1 and is tried again next round. Zero means every writer has closed.
    for (auto [fd, sink] : {std::pair{outPipe[0], &outBytes}, std::pair{errPipe[0], &errBytes}}) {
      if (fd < 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n > 0) sink->append(buf, n);
      if (n == 0) ::close(fd == outPipe[0] ? std::exchange(outPipe[0], -1) : std::exchange(errPipe[0], -1));
    }
    // A send may take only part of the input. If 65536 of 100000 bytes go out, the next round
    // sends the remaining 34464 from that offset. Closing after the last byte gives the child its
    // end of file; an error such as EPIPE only ends the feeding, not the run.
    if (in[0] >= 0) {
      const ssize_t n = ::send(in[0], input.constData() + written, size_t(input.size() - written),
                               MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) written += n;
      if (written == input.size() || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        ::close(std::exchange(in[0], -1));
    }
  }
  // This also stops when the pipe is merely empty, so a grandchild holding it open cannot block
  // here.
  if (exited) {
    // Whatever the child wrote before it ended.
    for (auto [fd, sink] : {std::pair{outPipe[0], &outBytes}, std::pair{errPipe[0], &errBytes}}) {
      if (fd < 0) continue;
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) sink->append(buf, n);
    }
  }
  closeAll();
  if (timedOut || !exited) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
  }
  // Filled only when the child ended by itself. Death by a signal also returns -1, but with the
  // output delivered.
  if (out) *out = outBytes;
  if (err) *err = errBytes;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

QString BuiltProgram(const QString& relative) {
  QByteArray dir = qgetenv("K7_BUILD_DIR");
#ifdef K7_BINARY_DIR
  if (dir.isEmpty()) dir = K7_BINARY_DIR;
#endif
  return QString::fromLocal8Bit(dir) + QLatin1Char('/') + relative;
}

// Binding to port 0 lets the kernel choose, and getsockname tells which. The socket is closed
// again, so the number is not reserved for the caller.
int FreeTcpPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool StartAndWaitReady(QProcess& process, const QString& program, const QStringList& args,
                       const QByteArray& readyPrefix, int timeoutMs) {
  process.start(program, args);
  if (!process.waitForStarted(10000)) return false;
  QByteArray out;
  // The timeout applies to each wait, not to the whole start. The prefix must open the output, so
  // any text printed before it makes the start fail.
  while (!out.contains('\n')) {
    if (!process.waitForReadyRead(timeoutMs)) return false;
    out += process.readAllStandardOutput();
  }
  return out.startsWith(readyPrefix);
}

bool StartK7Server(QProcess& process) {
  return StartAndWaitReady(process, BuiltProgram(QStringLiteral("src/app/K7Tool")),
                           {QStringLiteral("/SERVICE")}, "K7Tool server ready");
}

bool StartK7ServerOnFreePort(QProcess& process, const std::function<bool(int)>& writeSettings, int* port) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    // The settings are written for each candidate before the server starts, and a refusal by
    // writeSettings ends the search.
    const int candidate = FreeTcpPort();
    if (candidate <= 0 || !writeSettings(candidate)) return false;
    *port = candidate;
    if (StartK7Server(process)) return true;
    // Still running without its readiness line: a fault of the server, not of the port.
    if (!process.waitForFinished(20000)) return false;
  }
  return false;
}

bool RunServing(QProcess& p, const QString& program, const QStringList& args, int limitMs) {
  // A running event loop, unlike waitForFinished, lets objects of this thread go on answering the
  // child.
  QEventLoop loop;
  QObject::connect(&p, &QProcess::finished, &loop, &QEventLoop::quit);
  // A program that fails to start emits no finished signal.
  QObject::connect(&p, &QProcess::errorOccurred, &loop, &QEventLoop::quit);
  QTimer limit;
  limit.setSingleShot(true);
  QObject::connect(&limit, &QTimer::timeout, &loop, &QEventLoop::quit);
  p.start(program, args);
  limit.start(limitMs);
  loop.exec();
  if (p.state() != QProcess::NotRunning) {
    p.kill();
    p.waitForFinished(5000);
    return false;
  }
  return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

}  // namespace k7test
