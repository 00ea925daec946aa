#include "core/CSyncEvent.h"

CSyncEvent::CSyncEvent(bool manualReset, bool initiallySet)
    : m_manualReset(manualReset), m_set(initiallySet) {}

CSyncEvent::~CSyncEvent() = default;

void CSyncEvent::Set() {
  {
    std::lock_guard lock(m_mutex);
    if (m_closed) return;
    m_set = true;
  }
  if (m_manualReset) {
    m_cv.notify_all();
  } else {
    m_cv.notify_one();
  }
}

void CSyncEvent::Reset() {
  std::lock_guard lock(m_mutex);
  m_set = false;
}

bool CSyncEvent::IsSet() const {
  std::lock_guard lock(m_mutex);
  return m_set;
}

void CSyncEvent::Close() {
  {
    std::lock_guard lock(m_mutex);
    m_closed = true;
    m_set = false;
  }
  m_cv.notify_all();
}

bool CSyncEvent::IsClosed() const {
  std::lock_guard lock(m_mutex);
  return m_closed;
}

WaitStatus CSyncEvent::WaitFor(std::chrono::milliseconds timeout) {
  // The deadline is taken once, so spurious wake-ups never stretch the wait.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(m_mutex);
  m_cv.wait_until(lock, deadline, [this] { return m_set || m_closed; });
  if (m_closed) return WaitStatus::Failed;
  if (!m_set) return WaitStatus::TimedOut;
  if (!m_manualReset) m_set = false;
  return WaitStatus::Signalled;
}
