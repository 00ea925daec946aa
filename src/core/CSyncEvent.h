#pragma once
// Waitable objects for the locks and thread helpers: a common wait interface and an event
// (manual- or auto-reset) built on a mutex and a condition variable, so that it can be set
// from any thread and waited on with an exact time-out on the monotonic clock.
#include <chrono>

#include <pthread.h>

enum class WaitStatus {
  Signalled,  // the object was (or became) signalled within the time-out
  TimedOut,   // the time-out passed
  Failed,     // the object was closed: it will never become signalled again
};

// Anything a thread can wait for with a time-out. For auto-reset objects a successful wait
// consumes the signal.
class IK7Waitable {
 public:
  virtual ~IK7Waitable() = default;
  // Waits at most `timeout` (0 tests without blocking).
  virtual WaitStatus WaitFor(std::chrono::milliseconds timeout) = 0;
};

class CSyncEvent : public IK7Waitable {
 public:
  // Manual reset: stays signalled until Reset(). Auto reset: one successful wait takes the
  // signal (a binary semaphore).
  explicit CSyncEvent(bool manualReset = true, bool initiallySet = false);
  ~CSyncEvent() override;
  CSyncEvent(const CSyncEvent&) = delete;
  CSyncEvent& operator=(const CSyncEvent&) = delete;

  void Set();
  void Reset();
  bool IsSet() const;

  // After Close() every wait (current and future) returns Failed at once; Set is ignored.
  void Close();
  bool IsClosed() const;

  WaitStatus WaitFor(std::chrono::milliseconds timeout) override;

 private:
  // POSIX primitives with a CLOCK_MONOTONIC condition: time-outs do not move with the wall
  // clock, and the waits are ones that thread checkers understand.
  mutable pthread_mutex_t m_mutex;
  pthread_cond_t m_cv;
  const bool m_manualReset;
  bool m_set;
  bool m_closed = false;
};
