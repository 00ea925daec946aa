#pragma once
// A named instance lock: an flock()ed file "<name>.lock" in the runtime folder of its scope
// (per user for the GUI and tray, computer-wide for the server).
// It stands in for a named mutex; the kernel drops it when the holding process dies, so a
// crashed instance never blocks the next one. The holder's pid is written into the file so
// that control commands can find a running server.
#include <QString>

namespace k7 {

enum class LockScope { User, Computer };

class CNamedLock {
 public:
  explicit CNamedLock(QString name, LockScope scope = LockScope::User);
  ~CNamedLock();
  CNamedLock(const CNamedLock&) = delete;
  CNamedLock& operator=(const CNamedLock&) = delete;

  // Takes the lock without waiting. False when another process holds it (or on error;
  // LastError() tells which: EWOULDBLOCK means held elsewhere).
  bool TryLock();
  void Unlock();
  bool IsLocked() const { return m_fd >= 0; }
  int LastError() const { return m_error; }

  QString FilePath() const;

  // True when some process holds the lock named `name` (tested by a non-blocking shared probe).
  static bool IsHeld(const QString& name, LockScope scope = LockScope::User);
  // Pid written by the holder of `name`, or 0 when none holds it.
  static long HolderPid(const QString& name, LockScope scope = LockScope::User);

 private:
  QString m_name;
  LockScope m_scope;
  int m_fd = -1;
  int m_error = 0;
};

}  // namespace k7
