// A wait that loses a race leaves nothing behind in what it waited on: every waitable of the
// runtime that keeps waiters, raced and lost 100,000 times, holds none afterwards and the heap
// stays flat. And an event woken at the moment its wait is cancelled resumes that wait once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <variant>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/race.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/lost_waits.hpp"

namespace dorv::rt {
namespace {

using namespace std::chrono_literals;
using testing::LostWaitCase;

class LostWaits : public ::testing::TestWithParam<LostWaitCase> {};

TEST_P(LostWaits, LeaveNothingBehind) { testing::expect_lost_races_leave_nothing(GetParam()); }

// The waitables live as long as the test program: each case's wait must never end.
AsyncEvent& never_set() {
  static auto* event = new AsyncEvent();
  return *event;
}
AsyncMutex& held_mutex() {
  static auto* mutex = [] {
    auto* m = new AsyncMutex();
    static auto guard = m->try_lock();  // held for good
    return m;
  }();
  return *mutex;
}
WakeSignal& never_notified() {
  static auto* signal = new WakeSignal(io().get_executor());
  return *signal;
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, LostWaits,
    ::testing::Values(
        LostWaitCase{"AsyncEvent", [] { return never_set().wait(); }, [] { return never_set().waiting(); }},
        LostWaitCase{"AsyncMutex",
                     []() -> Task<void> { co_await held_mutex().lock(); },
                     [] { return held_mutex().waiting(); }},
        // One waiter at a time and no list: only the heap tells.
        LostWaitCase{"WakeSignal",
                     []() -> Task<void> { co_await never_notified().wait(); },
                     [] { return std::size_t{0}; }}),
    [](const auto& info) { return info.param.name; });

// Many waits, each raced against a branch that ends at its first turn, while another thread
// sets the event: every wait ends exactly once, woken or cancelled, and none is left.
TEST(AsyncEventWait, AWakeMeetingACancellationEndsTheWaitOnce) {
  for (int round = 0; round < 200; ++round) {
    AsyncEvent event;
    constexpr int kWaits = 16;
    std::atomic<int> ended{0};
    auto one = [&]() -> Task<void> {
      auto wait = event.wait();
      auto turn = testing::one_turn();
      auto raced = race(std::move(wait), std::move(turn));
      co_await std::move(raced);
      ended.fetch_add(1);
    };
    std::vector<std::future<void>> waits;
    for (int i = 0; i < kWaits; ++i) waits.push_back(asio::co_spawn(io(), one(), asio::use_future));
    event.set();
    for (auto& w : waits) ASSERT_EQ(w.wait_for(60s), std::future_status::ready) << "a wait never ended";
    for (auto& w : waits) w.get();
    EXPECT_EQ(ended.load(), kWaits);
    EXPECT_EQ(event.waiting(), 0u);
  }
}

// Two events set, or one dropped and the other set, at the same moment from two threads, while
// many tasks wait on both at once (each raced against the other): one side of each race is woken
// or dropped just as the other side's win cancels it, and the cancelled wait ends and frees its
// frame on a third thread. Each wait ends exactly once and nothing is left on the events. What
// a wait shares with the event that wakes or drops it must outlive the wait: a plain build does
// not see a miss here, the address and thread sanitizers do (a use-after-free in `set()` or the
// destructor), so this program also runs under both.
class EventsMeetingCancellations : public ::testing::Test {
 protected:
  static constexpr int kRounds = 1000;
  static constexpr int kWaits = 8;

  // One round: the waits start and all stand waiting, then `first` and `second` run on two
  // threads released together.
  template <class First, class Second>
  void round(AsyncEvent* a, AsyncEvent& b, First first, Second second) {
    std::atomic<int> ended{0};
    auto one = [&]() -> Task<void> {
      auto on_a = a->wait();
      auto on_b = b.wait();
      auto raced = race(std::move(on_a), std::move(on_b));
      co_await std::move(raced);
      ended.fetch_add(1);
    };
    std::vector<std::future<void>> waits;
    for (int i = 0; i < kWaits; ++i) waits.push_back(asio::co_spawn(io(), one(), asio::use_future));
    ASSERT_TRUE(testing::eventually([&] { return a->waiting() == kWaits && b.waiting() == kWaits; },
                                    testing::kEventuallyLimit, 0ms));
    std::atomic<bool> go{false};
    auto released = [&](auto action) {
      return std::thread([&go, action] {
        while (!go.load()) {
        }
        action();
      });
    };
    std::thread one_side = released(first);
    std::thread other_side = released(second);
    go.store(true);
    one_side.join();
    other_side.join();
    for (auto& w : waits) testing::wait_or_end_program(w, "a wait whose event was set or dropped");
    for (auto& w : waits) w.get();
    EXPECT_EQ(ended.load(), kWaits) << "each wait ends once";
    EXPECT_EQ(b.waiting(), 0u);
  }
};

TEST_F(EventsMeetingCancellations, TwoEventsSetAtOnceEndEveryWaitOnce) {
  for (int i = 0; i < kRounds && !HasFailure(); ++i) {
    AsyncEvent a;
    AsyncEvent b;
    round(&a, b, [&] { a.set(); }, [&] { b.set(); });
    EXPECT_EQ(a.waiting(), 0u);
  }
}

TEST_F(EventsMeetingCancellations, AnEventDroppedAsTheOtherIsSetEndsEveryWaitOnce) {
  for (int i = 0; i < kRounds && !HasFailure(); ++i) {
    auto a = std::make_unique<AsyncEvent>();
    AsyncEvent b;
    round(a.get(), b, [&] { a.reset(); }, [&] { b.set(); });
  }
}

// Waits that are not raced all end once the event is set from another thread, also the ones
// that arrive at the moment it is set, and a wait that comes later ends at once.
TEST(AsyncEventWait, EveryWaitEndsOnceSet) {
  for (int round = 0; round < 200; ++round) {
    AsyncEvent event;
    std::vector<std::future<void>> waits;
    for (int i = 0; i < 8; ++i) waits.push_back(asio::co_spawn(io(), event.wait(), asio::use_future));
    std::thread setter([&] { event.set(); });
    for (int i = 0; i < 8; ++i) waits.push_back(asio::co_spawn(io(), event.wait(), asio::use_future));
    setter.join();
    for (auto& w : waits) ASSERT_EQ(w.wait_for(60s), std::future_status::ready) << "a wait missed the set";
    EXPECT_EQ(event.waiting(), 0u);
    block_on(event.wait());
  }
}

// `waiting()` counts the waits in progress, and a wait cancelled by the other side of its race
// takes itself off at once.
TEST(AsyncEventWait, WaitingCountsTheWaitsInProgress) {
  AsyncEvent event;
  AsyncEvent release;
  auto raced = [&]() -> Task<void> {
    auto wait = event.wait();
    auto other = release.wait();
    auto first = race(std::move(wait), std::move(other));
    co_await std::move(first);
  };
  auto a = asio::co_spawn(io(), raced(), asio::use_future);
  auto b = asio::co_spawn(io(), event.wait(), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return event.waiting() == 2 && release.waiting() == 1; }));
  release.set();
  ASSERT_EQ(a.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(event.waiting(), 1u);
  event.set();
  ASSERT_EQ(b.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(event.waiting(), 0u);
}

// An event that goes while a wait on it is in progress leaves the wait waiting; when that wait is
// cancelled afterwards it touches nothing of the event.
TEST(AsyncEventWait, AWaitOutlivingItsEventEndsWhenCancelled) {
  auto event = std::make_unique<AsyncEvent>();
  AsyncEvent release;
  auto raced = [&](AsyncEvent* gone) -> Task<std::size_t> {
    auto wait = gone->wait();
    auto other = release.wait();
    auto first = race(std::move(wait), std::move(other));
    co_return (co_await std::move(first)).index();
  };
  auto done = asio::co_spawn(io(), raced(event.get()), asio::use_future);
  ASSERT_TRUE(testing::eventually([&] { return event->waiting() == 1 && release.waiting() == 1; }));
  event.reset();
  release.set();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready);
  EXPECT_EQ(done.get(), 1u);
}

}  // namespace
}  // namespace dorv::rt
