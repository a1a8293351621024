// A monotonic clock with sleeps, for the rules that measure time: deadlines, limits and
// delays are taken from `now()` and waited for with `sleep_until`, so that a test can stand the
// clock still and move it on (`dorv::testing::ManualClock`) instead of waiting the time out.
// The product always runs on `system_monotonic_clock()`.
//
// Guarantees: `sleep_until` resumes once `now()` has reached the instant (at once when it
// already has), and a sleep raced against other work (`rt::race`) is cancelled cleanly when the
// other side wins.
#pragma once

#include <chrono>
#include <memory>

#include "dorv/common/runtime.hpp"

namespace dorv::rt {

class MonotonicClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~MonotonicClock() = default;
  virtual time_point now() = 0;
  virtual Task<void> sleep_until(time_point when) = 0;
};

// The system's steady clock with asio timers (one shared instance).
std::shared_ptr<MonotonicClock> system_monotonic_clock();

}  // namespace dorv::rt
