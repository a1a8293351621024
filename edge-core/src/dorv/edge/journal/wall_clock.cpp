/*
 * Reads `CLOCK_REALTIME` as unsigned milliseconds, falling back to 0 when the call fails or the
 * time is before the epoch.
 */
#include "dorv/edge/journal/wall_clock.hpp"

#include <time.h>

namespace dorv::edge::journal {

std::uint64_t unix_time_ms() {
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

}  // namespace dorv::edge::journal
