#include "dorv/common/testing/manual_clock.hpp"

#include <algorithm>

#include <boost/asio/use_awaitable.hpp>

namespace dorv::testing {
namespace {

// Whether a sleep until exactly `due` is waited on: its waiter still holds the wake-up.
template <class Sleepers, class TimePoint>
bool waited_on_at(const Sleepers& sleepers, TimePoint due) {
  return std::any_of(sleepers.begin(), sleepers.end(), [&](const auto& s) { return s.due == due && s.wake.use_count() > 1; });
}

}  // namespace

ManualClock::time_point ManualClock::now() {
  std::lock_guard lock(mutex_);
  return now_;
}

rt::Task<void> ManualClock::sleep_until(time_point when) {
  auto wake = std::make_shared<Signal>(rt::io().get_executor(), 1);
  {
    std::lock_guard lock(mutex_);
    if (when <= now_) co_return;
    sleepers_.push_back(Sleeper{when, wake});
  }
  sleeper_added_.notify_all();
  co_await wake->async_receive(boost::asio::use_awaitable);
}

std::size_t ManualClock::advance(std::chrono::milliseconds by) {
  std::vector<std::shared_ptr<Signal>> due;
  std::size_t woken = 0;
  {
    std::lock_guard lock(mutex_);
    now_ += by;
    std::erase_if(sleepers_, [&](const Sleeper& s) {
      if (s.due > now_) return false;
      woken += s.wake.use_count() > 1 ? 1 : 0;  // a sleep whose waiter is gone wakes nobody
      due.push_back(s.wake);
      return true;
    });
  }
  for (auto& wake : due) wake->try_send(boost::system::error_code());
  return woken;
}

// A sleep that was cancelled (its side of a race lost) leaves its entry until the clock passes
// it; only the entries whose sleep still holds the wake-up are counted.
std::size_t ManualClock::live_sleepers_locked() const {
  std::size_t n = 0;
  for (const auto& s : sleepers_) n += s.wake.use_count() > 1 ? 1 : 0;
  return n;
}

std::size_t ManualClock::sleepers() {
  std::lock_guard lock(mutex_);
  return live_sleepers_locked();
}

bool ManualClock::has_sleeper_due(time_point due) {
  std::lock_guard lock(mutex_);
  return waited_on_at(sleepers_, due);
}

bool ManualClock::wait_for_sleepers(std::size_t count, time_point due, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mutex_);
  for (;;) {
    if (waited_on_at(sleepers_, due) && live_sleepers_locked() == count) return true;
    if (std::chrono::steady_clock::now() >= give_up) return false;
    // A sleep that ends without the clock (its race lost) drops its wake-up without a word to
    // the clock: look again now and then besides each added sleep.
    sleeper_added_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

}  // namespace dorv::testing
