// Wall-clock time as the journal and the agent runtime count it, and the seam through which
// tests move that time (retention waits a day, which no test can sit through).
//
// Guarantees: `unix_time_ms` is the current time as unsigned milliseconds since the Unix epoch
// (whole seconds x 1000 plus the sub-second part rounded down), 0 when the clock stands
// before the epoch. A `WallClock` is any callable answering that same question.
#pragma once

#include <cstdint>
#include <functional>

namespace dorv::edge::journal {

std::uint64_t unix_time_ms();

using WallClock = std::function<std::uint64_t()>;

// The system's clock, as a WallClock.
inline WallClock system_wall_clock() { return [] { return unix_time_ms(); }; }

// a - b, or 0 when b is later: durations between two wall-clock times never run negative.
inline std::uint64_t elapsed_ms(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

}  // namespace dorv::edge::journal
