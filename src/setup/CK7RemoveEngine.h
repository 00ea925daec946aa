#pragma once
// The uninstaller's work: ends what runs of the installation, then undoes the install log in
// three passes.
//   first the server is asked to end every K7Tool process (terminate request on its socket);
//   pass 1: services are stopped, disabled and their units deleted; with "remove all" the
//           "[RUN_PROGRAM]" commands run (split into arguments, no shell);
//   then the processes still running the installed K7Tool are ended (SIGTERM, after 25 s
//           SIGKILL), matched by their exact executable path, never by name;
//   pass 2: files and menu entries are deleted, manifest values removed;
//   pass 3: the installer's folders are removed (their *.cnt and *.bak files first; with
//           "remove all" everything in them), and the manifest itself. Rounds repeat while
//           one removed a folder, so that nested folders go whatever their line order.
#include "setup/K7SetupFiles.h"
#include "setup/K7SetupLog.h"

#include <QString>
#include <QStringList>

#include <functional>
#include <vector>

namespace k7setup {

class CK7RemoveEngine {
 public:
  using StatusFn = std::function<void(const QString&)>;

  // `installedProgram`: the host path of the installed K7Tool whose processes are ended
  // (empty: none are looked for).
  CK7RemoveEngine(CStagingRoot root, QString installedProgram);

  // 1 when the log was worked through to its end, 0 when it stopped because a K7Tool process
  // could not be ended (nothing of passes 2 and 3 is done then).
  int ReplayInstallLog(const std::vector<LogEntry>& log, bool removeAll, const StatusFn& status = {});

  // Passes 2 and 3 only: what an installer that broke off takes back of its own work.
  void RemoveFilesAndFolders(const std::vector<LogEntry>& log, bool removeAll);

  // Writes the terminate request to the local server's socket; true when it was written.
  static bool SendServerTerminate(const QString& socketPath);
  // The server socket where the installed server listens: $K7TOOL_RUNTIME, else /run/k7tool,
  // else $XDG_RUNTIME_DIR/k7tool; nothing is created.
  static QString ServerSocketPath();

  // 1 none ran, 2 all were ended, 0 one could not be ended.
  int StopRunningTool();

  // Deletion and stop failures, for the caller to show; the replay goes on after each.
  QStringList Warnings() const { return m_warnings; }

 private:
  void Pass1(const std::vector<LogEntry>& log, bool removeAll, const StatusFn& status);
  void Pass2(const std::vector<LogEntry>& log, const StatusFn& status);
  void Pass3(const std::vector<LogEntry>& log, bool removeAll, const StatusFn& status);
  void DeleteService(const QString& unit, const StatusFn& status);
  bool Systemctl(const QStringList& arguments);
  void Warn(const QString& text);

  CStagingRoot m_root;
  QString m_program;
  QStringList m_warnings;
};

// Runs `program` with `arguments` (no shell) and waits; its exit code, -1 when it could not
// be started or did not end normally. `stderrText` receives what it wrote on standard error.
int RunToolAndWait(const QString& program, const QStringList& arguments, QString* stderrText = nullptr);

// The path of a system program: PATH first, then the usual sbin and bin folders.
QString FindSystemProgram(const QString& name);

}  // namespace k7setup
