#include "core/CExecutionLock.h"

#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <chrono>
#include <thread>

#include <unistd.h>

namespace {

// Shared by all locks; advanced on every successful acquisition so that tokens differ
// between acquisitions (also of the same lock by the same thread).
std::atomic<uint32_t> g_tokenSum{0};

uint32_t CurrentThreadId() { return static_cast<uint32_t>(::gettid()); }

std::chrono::milliseconds Ms(uint32_t ms) { return std::chrono::milliseconds(ms); }

}  // namespace

CExecutionLock::CExecutionLock() = default;

CExecutionLock::~CExecutionLock() {
  m_semaphore.Close();
  for (int i = 0; i < 200 && m_waiters.load() != 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

uint32_t CExecutionLock::Lock(uint32_t timeoutMs) {
  if (m_semaphore.IsClosed()) return 0;
  m_waiters.fetch_add(1);
  const bool acquired = WaitForObject(m_semaphore, timeoutMs);
  // Nothing of the object is touched after this decrement on the failure path: the
  // destructor may be waiting for exactly this count to reach 0.
  m_waiters.fetch_sub(1);
  if (!acquired) return 0;

  const uint32_t tid = CurrentThreadId();
  m_ownerThread.store(tid, std::memory_order_relaxed);
  const uint32_t before = g_tokenSum.fetch_add(tid + 1);
  uint32_t token = before + m_ownerToken.load(std::memory_order_relaxed);  // field is 0 here
  if (token == 0) token = 1;
  m_ownerToken.store(token, std::memory_order_release);
  SetLastError(0);
  return token;
}

bool CExecutionLock::Unlock(uint32_t token) {
  // The exchange makes the release happen once even when two threads present the same
  // token at the same time. A token of 0 never matches: a free lock is not "released".
  uint32_t expected = token;
  if (token == 0 || !m_ownerToken.compare_exchange_strong(expected, 0)) {
    SetLastError(kErrBadToken);
    return false;
  }
  m_semaphore.Set();
  return true;
}

bool CExecutionLock::WaitForObject(IK7Waitable& object, uint32_t timeoutMs) {
  switch (object.WaitFor(Ms(ClampTimeout(timeoutMs)))) {
    case WaitStatus::Signalled:
      SetLastError(0);
      return true;
    case WaitStatus::TimedOut:
      SetLastError(kErrTimeout);
      return false;
    case WaitStatus::Failed:
      break;
  }
  SetLastError(kErrWaitFailed);
  return false;
}


CLockedCode::CLockedCode(CExecutionLock* lock, uint32_t timeoutMs, bool lockNow) : m_lock(lock) {
  if (lockNow) Lock(timeoutMs);
}

CLockedCode::~CLockedCode() {
  Unlock();
  m_lock = nullptr;
}

bool CLockedCode::Lock(uint32_t timeoutMs) {
  if (!m_lock || m_token != 0) return false;
  m_token = m_lock->Lock(timeoutMs);
  return m_token != 0;
}

bool CLockedCode::Unlock() {
  const uint32_t token = DetachToken();
  if (token == 0) return false;
  return m_lock->Unlock(token);
}

uint32_t CLockedCode::DetachToken() {
  if (!m_lock) return 0;
  const uint32_t token = m_token;
  m_token = 0;
  return token;
}
