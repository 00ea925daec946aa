#pragma once
// Shared helpers for the test programs.
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <functional>

namespace k7test {

// Points K7TOOL_DATA and K7TOOL_RUNTIME into a fresh temporary folder for the test's lifetime,
// so that every test runs hermetically. Restores the previous values on destruction.
class ScopedK7Env {
 public:
  ScopedK7Env();
  ~ScopedK7Env();
  QString DataDir() const;
  QString RuntimeDir() const;
  QString Root() const { return m_dir.path(); }

 private:
  QTemporaryDir m_dir;
  QByteArray m_oldData, m_oldRuntime;
  bool m_hadData = false, m_hadRuntime = false;
};

// Full path of a program on PATH, or "" when it is not installed.
QString FindTool(const QString& name);

// Runs a program to completion; returns its exit code (-1 when it could not start or timed
// out) and fills stdout/stderr when asked.
int RunTool(const QString& program, const QStringList& args, QByteArray* out = nullptr,
            QByteArray* err = nullptr, int timeoutMs = 60000, const QByteArray& input = {});

// Path of a built program in the build tree (e.g. "src/app/K7Tool").
QString BuiltProgram(const QString& relative);

// A loopback TCP port that was free a moment ago (bound to port 0 and released); -1 on error.
int FreeTcpPort();

// Starts `program` and waits for its first output line; true when that line starts with
// `readyPrefix` (servers print a readiness line once they listen).
bool StartAndWaitReady(QProcess& process, const QString& program, const QStringList& args,
                       const QByteArray& readyPrefix, int timeoutMs = 20000);

// "K7Tool /SERVICE" from the build tree, waited for by its readiness line.
bool StartK7Server(QProcess& process);

// "K7Tool /SERVICE" on a port that is free when it is picked: `writeSettings(port)` writes the
// settings that name it (false stops). A port released a moment ago can be taken by another
// test's server before this one binds it; the server then ends without its readiness line,
// and a new port is tried. A server that stays up without getting ready is no port clash and
// is not retried. The port in use goes to *port.
bool StartK7ServerOnFreePort(QProcess& process, const std::function<bool(int)>& writeSettings, int* port);

// Runs a program while this process goes on serving its events (its clipboard, say); false
// when it fails, exits non-zero or is still running after `limitMs` (it is then killed).
bool RunServing(QProcess& p, const QString& program, const QStringList& args, int limitMs = 60000);

}  // namespace k7test

// Skips the current test with a printed reason when a tool is missing.
#define K7_REQUIRE_TOOL(name)                                                   \
  do {                                                                          \
    if (k7test::FindTool(name).isEmpty()) GTEST_SKIP() << name " not installed"; \
  } while (0)
