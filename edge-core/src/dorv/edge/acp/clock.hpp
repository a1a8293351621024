// The monotonic clock of the coding-agent runtime: its deadlines and delays (request time
// limits, restart delays) are measured on it, so a test can stand it still and move it on
// instead of waiting minutes. It is the program's one monotonic clock type (common/…/
// monotonic_clock.hpp, whose guarantees hold here); this header adds the deadline race.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

#include "dorv/common/monotonic_clock.hpp"
#include "dorv/common/race.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge::acp {

using AcpClock = rt::MonotonicClock;

// The system's steady clock with asio timers.
inline std::shared_ptr<AcpClock> system_acp_clock() { return rt::system_monotonic_clock(); }

// `task`'s result, unless `deadline` on `clock` comes first: nothing then, and the task is
// dropped (a request dropped this way forgets its id, so a late answer goes nowhere).
template <class T>
rt::Task<std::optional<T>> before_deadline(AcpClock& clock, AcpClock::time_point deadline, rt::Task<T> task) {
  auto sleep = clock.sleep_until(deadline);
  // Named, not temporaries inside the co_await (g++ 12 can destroy those twice).
  auto raced = rt::race(std::move(task), std::move(sleep));
  auto first = co_await std::move(raced);
  if (first.index() == 1) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}
// The same for a task without a result: true when it ended before the deadline.
rt::Task<bool> before_deadline(AcpClock& clock, AcpClock::time_point deadline, rt::Task<void> task);

}  // namespace dorv::edge::acp
