/*
 * Races a task without a result against a sleep on `clock` until `deadline`, reporting whether the
 * task finished first.
 */
#include "dorv/edge/acp/clock.hpp"

namespace dorv::edge::acp {

rt::Task<bool> before_deadline(AcpClock& clock, AcpClock::time_point deadline, rt::Task<void> task) {
  auto sleep = clock.sleep_until(deadline);
  auto raced = rt::race(std::move(task), std::move(sleep));
  auto first = co_await std::move(raced);
  // Index 0 is the task; index 1 means the sleep reached the deadline first.
  co_return first.index() == 0;
}

}  // namespace dorv::edge::acp
