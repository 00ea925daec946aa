#pragma once
// Reader/writer lock with writer preference, built on CExecutionLock: the base lock is the
// writers' lock and the short lock around the reader count. A writer that has announced
// itself keeps new readers out until it has taken and released the lock. A writer must not
// take the lock again (for reading or writing) while it holds it.
#include <mutex>

#include "core/CExecutionLock.h"

class CReadWriteLock : public CExecutionLock {
 public:
  CReadWriteLock();
  // Waits without limit until no reader or writer holds the lock.
  ~CReadWriteLock() override;

  bool AcquireRead();
  void ReleaseRead();
  // Returns the write token (the base lock's owner token) or 0.
  uint32_t AcquireWrite();
  bool ReleaseWrite(uint32_t token);

  int ReaderCount() const;
  int WaitingWriters() const;

 private:
  // Retry step of both acquisitions: waits are bounded so a missed wake-up costs at most this.
  static constexpr uint32_t kPollMs = 100;

  void AnnounceWriter();
  void WithdrawWriter();

  // Signalled while nobody holds the lock (no readers, no writer).
  CSyncEvent m_noReaders{true, true};
  int m_readers = 0;  // changed only while the base lock is held

  // Announced writers; the event is signalled exactly while there are none (both change
  // together under the mutex). Readers that step aside for writers wait on it.
  mutable std::mutex m_writersMutex;
  int m_waitingWriters = 0;
  CSyncEvent m_noWaitingWriters{true, true};
};

class CReadLockGuard {
 public:
  explicit CReadLockGuard(CReadWriteLock* lock);
  ~CReadLockGuard();
  CReadLockGuard(const CReadLockGuard&) = delete;
  CReadLockGuard& operator=(const CReadLockGuard&) = delete;
  bool IsLocked() const { return m_lock != nullptr; }

 private:
  CReadWriteLock* m_lock;
};

class CWriteLockGuard {
 public:
  explicit CWriteLockGuard(CReadWriteLock* lock);
  ~CWriteLockGuard();
  CWriteLockGuard(const CWriteLockGuard&) = delete;
  CWriteLockGuard& operator=(const CWriteLockGuard&) = delete;
  void Lock();
  void Unlock();
  bool IsLocked() const { return m_token != 0; }

 private:
  CReadWriteLock* m_lock;
  uint32_t m_token = 0;
};
