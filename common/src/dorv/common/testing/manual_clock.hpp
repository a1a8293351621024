// For tests: a monotonic clock that stands still until the test advances it; a sleep wakes
// when the clock reaches its instant. Hand it to the rule under test in place of the system's
// clock, and move it on instead of waiting a limit out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/experimental/concurrent_channel.hpp>

#include "dorv/common/monotonic_clock.hpp"

namespace dorv::testing {

class ManualClock final : public rt::MonotonicClock {
 public:
  time_point now() override;
  rt::Task<void> sleep_until(time_point when) override;
  // Moves the time on and wakes the sleeps now due; returns how many it woke (0: the move
  // changed nothing for anyone waiting on this clock).
  std::size_t advance(std::chrono::milliseconds by);
  std::size_t sleepers();  // sleeps waited on right now
  // Whether a sleep until exactly `due` is waited on right now.
  bool has_sleeper_due(time_point due);
  // Blocks until exactly `count` sleeps are waited on and one of them is due at `due`; false
  // once `limit` has passed. For tests that step the clock many thousands of times: the test's
  // thread sleeps until a sleep is added instead of taking a processor from the threads it
  // waits for, which on a loaded machine made each step cost a scheduler's round.
  bool wait_for_sleepers(std::size_t count, time_point due, std::chrono::milliseconds limit);

 private:
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
  struct Sleeper {
    time_point due;
    std::shared_ptr<Signal> wake;
  };
  std::size_t live_sleepers_locked() const;

  std::mutex mutex_;
  std::condition_variable sleeper_added_;
  time_point now_ = time_point{} + std::chrono::hours(1);
  std::vector<Sleeper> sleepers_;
};

}  // namespace dorv::testing
