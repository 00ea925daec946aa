#pragma once
// Millisecond deadline on a 32-bit tick that wraps every 49.7 days; all comparisons use the
// signed difference, so a deadline still expires on time across the wrap. "now" can be
// passed in explicitly (tests, callers that already read the clock).
#include <cstdint>

// Milliseconds of the monotonic clock, low 32 bits.
uint32_t K7TickCount();

class CDeadline {
 public:
  static constexpr uint32_t kNever = 0xFFFFFFFFu;  // -1: never expires

  CDeadline() { Reset(0); }  // already expired
  explicit CDeadline(uint32_t ms) { Reset(ms); }
  CDeadline(uint32_t ms, uint32_t now) { Reset(ms, now); }

  void Reset(uint32_t ms) { Reset(ms, K7TickCount()); }
  void Reset(uint32_t ms, uint32_t now) {
    m_start = now;
    m_end = ms == kNever ? kNever : now + ms;
    if (ms != kNever && m_end == kNever) --m_end;  // a finite deadline never reads as "never"

  }

  // Milliseconds left; kNever for a deadline that never expires; 0 once expired, which also
  // sets errno to ETIMEDOUT for callers that report the last error.
  uint32_t Remaining() const { return Remaining(K7TickCount()); }
  uint32_t Remaining(uint32_t now) const;
  bool IsExpired() const { return Remaining() == 0; }
  bool IsExpired(uint32_t now) const { return Remaining(now) == 0; }

  uint32_t Start() const { return m_start; }

 private:
  uint32_t m_start = 0;
  uint32_t m_end = 0;
};
