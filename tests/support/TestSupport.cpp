#include "TestSupport.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>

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

}  // namespace k7test
