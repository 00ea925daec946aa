#pragma once
// The one lock type shared state is guarded with: a binary semaphore that hands out a numeric
// owner token on every acquisition and is given back only against that token. It is not tied
// to a thread: whoever has the token may release it, from any thread, and the holder asking
// again simply waits like everybody else (it is not recursive).
//
// Time-outs are milliseconds. kInfinite is clamped to kMaxWaitMs (about 24.8 days) before
// any wait. LastError() reports the last operation: 0 success, kErrTimeout, kErrWaitFailed,
// kErrBadToken.
#include <atomic>
#include <cstdint>

#include "core/CSyncEvent.h"

class CExecutionLock {
 public:
  static constexpr uint32_t kInfinite = 0xFFFFFFFFu;
  static constexpr uint32_t kMaxWaitMs = 0x7FFFFFFFu;
  static constexpr int32_t kErrTimeout = 258;
  static constexpr int32_t kErrWaitFailed = -1;
  static constexpr int32_t kErrBadToken = 87;

  CExecutionLock();
  // Closes the semaphore (threads still waiting fail at once with token 0), then gives
  // counted waiters up to 2 s (200 x 10 ms) to leave. Owners destroy a lock only when no
  // thread can still be inside it.
  virtual ~CExecutionLock();
  CExecutionLock(const CExecutionLock&) = delete;
  CExecutionLock& operator=(const CExecutionLock&) = delete;

  // Acquires within the time-out. Returns the owner token (never 0), or 0 on time-out
  // (LastError kErrTimeout), failed wait (kErrWaitFailed) or a destroyed lock.
  uint32_t Lock(uint32_t timeoutMs);
  // Releases when `token` is the current owner token; otherwise LastError kErrBadToken and
  // false (0 and stale tokens never release).
  bool Unlock(uint32_t token);

  // Plain wait on any waitable: true when signalled (LastError 0), else false with
  // kErrTimeout or kErrWaitFailed.
  bool WaitForObject(IK7Waitable& object, uint32_t timeoutMs);

  int32_t LastError() const { return m_lastError.load(std::memory_order_relaxed); }
  uint32_t OwnerToken() const { return m_ownerToken.load(std::memory_order_acquire); }
  // Kernel thread id of the last successful acquirer (informational only).
  uint32_t OwnerThread() const { return m_ownerThread.load(std::memory_order_relaxed); }
  int32_t WaiterCount() const { return m_waiters.load(std::memory_order_relaxed); }

  // INFINITE becomes kMaxWaitMs; every other value is taken as it is.
  static uint32_t ClampTimeout(uint32_t timeoutMs) {
    return timeoutMs == kInfinite ? kMaxWaitMs : timeoutMs;
  }

 protected:
  void SetLastError(int32_t error) { m_lastError.store(error, std::memory_order_relaxed); }

 private:
  std::atomic<uint32_t> m_ownerToken{0};
  std::atomic<int32_t> m_lastError{0};
  std::atomic<int32_t> m_waiters{0};
  std::atomic<uint32_t> m_ownerThread{0};
  // Binary semaphore: an auto-reset event, initially signalled (1 of 1).
  CSyncEvent m_semaphore{false, true};
};

// Scoped hold on a CExecutionLock. The guard never holds twice and releases on destruction
// unless its token was detached.
class CLockedCode {
 public:
  explicit CLockedCode(CExecutionLock* lock, uint32_t timeoutMs = CExecutionLock::kInfinite,
                       bool lockNow = true);
  virtual ~CLockedCode();
  CLockedCode(const CLockedCode&) = delete;
  CLockedCode& operator=(const CLockedCode&) = delete;

  // False at once without a lock or while a token is held; else whether it was acquired.
  bool Lock(uint32_t timeoutMs);
  // Releases the held token; false when none was held.
  bool Unlock();
  // Hands the held token to the caller; the guard then releases nothing.
  uint32_t DetachToken();
  bool IsLocked() const { return m_token != 0; }
  uint32_t Token() const { return m_token; }

 private:
  CExecutionLock* m_lock;
  uint32_t m_token = 0;
};
