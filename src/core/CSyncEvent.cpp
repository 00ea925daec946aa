/*
 * Implements the event as two flags guarded by one mutex, with a condition variable to wake
 * waiters. Set() and Close() change the flags under the lock and then wake threads, while
 * WaitFor() sleeps until a flag or the deadline ends its loop. Closing is final, as nothing here
 * clears m_closed.
 */
#include "core/CSyncEvent.h"

#include <cerrno>
#include <ctime>

namespace {

class CLock {
 public:
  explicit CLock(pthread_mutex_t* m) : m_m(m) { pthread_mutex_lock(m_m); }
  ~CLock() { pthread_mutex_unlock(m_m); }
  CLock(const CLock&) = delete;
  CLock& operator=(const CLock&) = delete;

 private:
  pthread_mutex_t* m_m;
};

timespec MonotonicDeadline(std::chrono::milliseconds timeout) {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  const long long ms = timeout.count();
  timespec end{};
  end.tv_sec = now.tv_sec + static_cast<time_t>(ms / 1000);
  // The remainder can carry into the seconds: 1500 ms from 10.7 s gives 11 s and 1200000000 ns,
  // which becomes 12.2 s.
  long nsec = now.tv_nsec + static_cast<long>(ms % 1000) * 1000000L;
  if (nsec >= 1000000000L) {
    nsec -= 1000000000L;
    ++end.tv_sec;
  }
  end.tv_nsec = nsec;
  return end;
}

}  // namespace

CSyncEvent::CSyncEvent(bool manualReset, bool initiallySet)
    : m_manualReset(manualReset), m_set(initiallySet) {
  pthread_mutex_init(&m_mutex, nullptr);
  pthread_condattr_t attr;
  pthread_condattr_init(&attr);
  // Must be the clock MonotonicDeadline() reads, or the deadlines would be meaningless to the
  // wait.
  pthread_condattr_setclock(&attr, CLOCK_MONOTONIC);
  pthread_cond_init(&m_cv, &attr);
  pthread_condattr_destroy(&attr);
}

CSyncEvent::~CSyncEvent() {
  pthread_cond_destroy(&m_cv);
  pthread_mutex_destroy(&m_mutex);
}

void CSyncEvent::Set() {
  CLock lock(&m_mutex);
  if (m_closed) return;
  m_set = true;
  if (m_manualReset) {
    pthread_cond_broadcast(&m_cv);
  } else {
    pthread_cond_signal(&m_cv);
  }
}

void CSyncEvent::Reset() {
  CLock lock(&m_mutex);
  m_set = false;
}

bool CSyncEvent::IsSet() const {
  CLock lock(&m_mutex);
  return m_set;
}

void CSyncEvent::Close() {
  CLock lock(&m_mutex);
  m_closed = true;
  m_set = false;
  pthread_cond_broadcast(&m_cv);
}

bool CSyncEvent::IsClosed() const {
  CLock lock(&m_mutex);
  return m_closed;
}

WaitStatus CSyncEvent::WaitFor(std::chrono::milliseconds timeout) {
  // The deadline is taken once, so spurious wake-ups never stretch the wait.
  const timespec deadline = MonotonicDeadline(timeout);
  CLock lock(&m_mutex);
  while (!m_set && !m_closed) {
    if (pthread_cond_timedwait(&m_cv, &m_mutex, &deadline) == ETIMEDOUT) break;
  }
  if (m_closed) return WaitStatus::Failed;
  // The flag decides, not the wait's result, so a signal set right at the deadline still counts.
  if (!m_set) return WaitStatus::TimedOut;
  // Cleared under the same lock that saw it set, so two waiters cannot take one signal.
  if (!m_manualReset) m_set = false;
  return WaitStatus::Signalled;
}
