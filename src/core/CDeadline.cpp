/*
 * Reads the monotonic millisecond clock and works out a deadline's remaining time.
 */
#include "core/CDeadline.h"

#include <cerrno>
#include <chrono>

uint32_t K7TickCount() {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now().time_since_epoch());
  return static_cast<uint32_t>(ms.count());
}

uint32_t CDeadline::Remaining(uint32_t now) const {
  if (m_end == kNever) return kNever;
  // End 5 and now 0xFFFFFFFB give 10 across the wrap.
  const int32_t d = static_cast<int32_t>(m_end - now);
  if (d > 0) return static_cast<uint32_t>(d);
  errno = ETIMEDOUT;
  return 0;
}
