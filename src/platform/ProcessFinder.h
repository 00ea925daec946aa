#pragma once
// Ending other running instances of a program. A process is identified by the full path of
// its executable (the target of /proc/<pid>/exe) and by its real user: another user's
// instance of the same installed program is never touched. Every signal goes through a pidfd
// opened before the process is checked, so a pid that is reused meanwhile is never hit.
#include <QString>

#include <sys/types.h>
#include <vector>

namespace k7 {

class ProcessFinder {
 public:
  // Processes other than the caller whose executable is `exePath` and whose real uid is
  // `uid`, in ascending pid order. A process whose executable was replaced on disk
  // (" (deleted)") still matches its old path.
  static std::vector<pid_t> FindProcesses(const QString& exePath, uid_t uid);
  // The first of them, 0 when there is none.
  static pid_t FindOtherProcess(const QString& exePath, uid_t uid);

  // Full executable path of a process, "" when it is gone or not readable.
  static QString ExecutablePath(pid_t pid);
  // Real uid of a process; (uid_t)-1 when it is gone.
  static uid_t RealUid(pid_t pid);
};

// Ends process `pid` when it still runs `exePath` (empty: any program) for `uid`: SIGTERM,
// up to `graceMs` milliseconds for it to end, then SIGKILL (graceMs 0: SIGKILL at once).
// True when the process is gone afterwards (also when it was never there); false when it
// runs another program or user, or could not be signalled.
bool EndProcess(pid_t pid, const QString& exePath, uid_t uid, int graceMs);

// Asks another instance of the program at `path` (empty: this program) of the calling user
// to end, gives it 5 s and then kills it. With terminateAll every further instance is
// killed at once afterwards. True when no instance that was found is still running (so also
// when none ran); the calling process is never touched.
bool CloseProcessByPath(const QString& path = QString(), bool terminateAll = false);

}  // namespace k7
