#include "dorv/common/monotonic_clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace dorv::rt {
namespace {

class SystemMonotonicClock final : public MonotonicClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  Task<void> sleep_until(time_point when) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, when);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<MonotonicClock> system_monotonic_clock() {
  static const auto clock = std::make_shared<SystemMonotonicClock>();
  return clock;
}

}  // namespace dorv::rt
