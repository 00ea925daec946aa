#include "TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace k7test {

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

QString ScopedK7Env::DataDir() const { return m_dir.path() + QStringLiteral("/data"); }
QString ScopedK7Env::RuntimeDir() const { return m_dir.path() + QStringLiteral("/run"); }

QString FindTool(const QString& name) { return QStandardPaths::findExecutable(name); }

int RunTool(const QString& program, const QStringList& args, QByteArray* out, QByteArray* err,
            int timeoutMs, const QByteArray& input) {
  QProcess p;
  p.start(program, args);
  if (!p.waitForStarted(10000)) return -1;
  if (!input.isEmpty()) p.write(input);
  p.closeWriteChannel();
  if (!p.waitForFinished(timeoutMs)) {
    p.kill();
    p.waitForFinished();
    return -1;
  }
  if (out) *out = p.readAllStandardOutput();
  if (err) *err = p.readAllStandardError();
  return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
}

QString BuiltProgram(const QString& relative) {
  QByteArray dir = qgetenv("K7_BUILD_DIR");
#ifdef K7_BINARY_DIR
  if (dir.isEmpty()) dir = K7_BINARY_DIR;
#endif
  return QString::fromLocal8Bit(dir) + QLatin1Char('/') + relative;
}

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

}  // namespace k7test
