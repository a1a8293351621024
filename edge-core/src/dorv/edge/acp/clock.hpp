// The monotonic clock of the coding-agent runtime: its deadlines and delays (request time
// limits, restart delays) are measured on it, so a test can stand it still and move it on
// instead of waiting minutes.
//
// Guarantees: `sleep_until` resumes once `now()` has reached the instant, and a sleep raced
// against other work (awaitable `||`) is cancelled cleanly when the other side wins.
#pragma once

#include <chrono>
#include <memory>

#include "dorv/common/runtime.hpp"

namespace dorv::edge::acp {

class AcpClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  virtual ~AcpClock() = default;
  virtual time_point now() = 0;
  virtual rt::Task<void> sleep_until(time_point when) = 0;
};

// The system's steady clock with asio timers.
std::shared_ptr<AcpClock> system_acp_clock();

}  // namespace dorv::edge::acp
