#include "dorv/edge/acp/clock.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

namespace dorv::edge::acp {
namespace {

class SystemAcpClock final : public AcpClock {
 public:
  time_point now() override { return std::chrono::steady_clock::now(); }
  rt::Task<void> sleep_until(time_point when) override {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, when);
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace

rt::Task<bool> before_deadline(AcpClock& clock, AcpClock::time_point deadline, rt::Task<void> task) {
  auto sleep = clock.sleep_until(deadline);
  auto raced = rt::race(std::move(task), std::move(sleep));
  auto first = co_await std::move(raced);
  co_return first.index() == 0;
}

std::shared_ptr<AcpClock> system_acp_clock() {
  static const auto clock = std::make_shared<SystemAcpClock>();
  return clock;
}

}  // namespace dorv::edge::acp
