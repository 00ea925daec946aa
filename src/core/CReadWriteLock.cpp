#include "core/CReadWriteLock.h"

#include <chrono>

CReadWriteLock::CReadWriteLock() = default;

CReadWriteLock::~CReadWriteLock() {
  while (m_noReaders.WaitFor(std::chrono::milliseconds(kMaxWaitMs)) == WaitStatus::TimedOut) {
  }
  m_noReaders.Close();
}

void CReadWriteLock::AnnounceWriter() {
  std::lock_guard lock(m_writersMutex);
  if (m_waitingWriters++ == 0) m_noWaitingWriters.Reset();
}

void CReadWriteLock::WithdrawWriter() {
  std::lock_guard lock(m_writersMutex);
  if (--m_waitingWriters == 0) m_noWaitingWriters.Set();
}

int CReadWriteLock::ReaderCount() const {
  CLockedCode guard(const_cast<CReadWriteLock*>(this), kInfinite);
  return m_readers;
}

int CReadWriteLock::WaitingWriters() const {
  std::lock_guard lock(m_writersMutex);
  return m_waitingWriters;
}

bool CReadWriteLock::AcquireRead() {
  for (;;) {
    CLockedCode guard(this, kInfinite);
    if (!guard.IsLocked()) return false;
    if (WaitingWriters() == 0) {
      m_noReaders.Reset();
      ++m_readers;
      return true;  // the guard releases the base lock
    }
    guard.Unlock();
    // Step aside until the announced writers have had their turn. A writer that got the lock
    // keeps the base lock, so the next round blocks in the guard until it is released.
    m_noWaitingWriters.WaitFor(std::chrono::milliseconds(kPollMs));
  }
}

void CReadWriteLock::ReleaseRead() {
  CLockedCode guard(this, kInfinite);
  if (!guard.IsLocked()) return;
  if (m_readers > 0 && --m_readers == 0) m_noReaders.Set();
}

uint32_t CReadWriteLock::AcquireWrite() {
  AnnounceWriter();
  for (;;) {
    CLockedCode guard(this, kInfinite);
    if (!guard.IsLocked()) {
      WithdrawWriter();
      return 0;
    }
    if (m_readers == 0) {
      m_noReaders.Reset();
      WithdrawWriter();
      return guard.DetachToken();  // the base lock stays held until ReleaseWrite
    }
    guard.Unlock();
    if (m_noReaders.WaitFor(std::chrono::milliseconds(kPollMs)) == WaitStatus::Failed) {
      WithdrawWriter();
      return 0;
    }
  }
}

bool CReadWriteLock::ReleaseWrite(uint32_t token) {
  // Only the holder of the write token may signal "free": a wrong token changes nothing.
  if (token == 0 || token != OwnerToken()) return Unlock(token);
  m_noReaders.Set();
  return Unlock(token);
}

CReadLockGuard::CReadLockGuard(CReadWriteLock* lock)
    : m_lock(lock && lock->AcquireRead() ? lock : nullptr) {}

CReadLockGuard::~CReadLockGuard() {
  if (m_lock) m_lock->ReleaseRead();
}

CWriteLockGuard::CWriteLockGuard(CReadWriteLock* lock) : m_lock(lock) { Lock(); }

CWriteLockGuard::~CWriteLockGuard() { Unlock(); }

void CWriteLockGuard::Lock() {
  if (m_lock && m_token == 0) m_token = m_lock->AcquireWrite();
}

void CWriteLockGuard::Unlock() {
  if (m_lock && m_token != 0) {
    m_lock->ReleaseWrite(m_token);
    m_token = 0;
  }
}
