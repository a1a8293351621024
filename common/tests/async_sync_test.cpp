// `WakeSignal`: a notice is never lost, also right after a wait that lost a race and was
// cancelled (the signal is then waited on again, as a request waits for its answer after the
// race against its writer).
#include <gtest/gtest.h>

#include <boost/asio/post.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <variant>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/race.hpp"

namespace dorv::rt {
namespace {

using namespace std::chrono_literals;

// Ends at its first turn through the executor: loses only to a branch that is already done.
Task<void> one_turn() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

// A wait that another branch beats: it is cancelled while its receive is in flight.
Task<std::size_t> lose_a_race(WakeSignal* signal) {
  auto raced = race(signal->wait(), one_turn());
  auto first = co_await std::move(raced);
  co_return first.index();
}

// Runs `signal->wait()` on the runtime; a wait that does not end shows as a future never ready.
std::future<boost::system::error_code> wait_on_runtime(WakeSignal* signal) {
  return asio::co_spawn(io(), signal->wait(), asio::use_future);
}

TEST(WakeSignal, ANoticeGivenWhileNobodyWaitsIsKeptOnce) {
  WakeSignal signal(io().get_executor());
  signal.notify();
  signal.notify();
  EXPECT_FALSE(block_on(signal.wait()));
  // The channel still holds the second notice; it is stale, and the next wait ends on a new one.
  auto next = wait_on_runtime(&signal);
  signal.notify();
  ASSERT_EQ(next.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(next.get());
}

TEST(WakeSignal, ANoticeAfterACancelledWaitWakesTheNextWait) {
  WakeSignal signal(io().get_executor());
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(block_on(lose_a_race(&signal)), 1u) << "the wait was cancelled, round " << i;
    // Given before the next wait starts: it must be kept for it.
    signal.notify();
    auto next = wait_on_runtime(&signal);
    ASSERT_EQ(next.wait_for(30s), std::future_status::ready) << "notice lost, round " << i;
    EXPECT_FALSE(next.get());
  }
}

// Many threads notify while one task waits, loses races and waits again: every round that
// follows a notice ends.
TEST(WakeSignal, NoticesFromOtherThreadsAreNotLostAcrossCancelledWaits) {
  WakeSignal signal(io().get_executor());
  constexpr int kRounds = 2000;
  std::atomic<int> round{0};
  std::atomic<bool> stop{false};
  std::thread notifier([&] {
    int seen = -1;
    while (!stop.load()) {
      int now = round.load();
      if (now != seen) {
        seen = now;
        signal.notify();
      }
      std::this_thread::yield();
    }
  });
  auto rounds = [&]() -> Task<int> {
    int woken = 0;
    for (int i = 0; i < kRounds; ++i) {
      if (i % 2 == 0) co_await lose_a_race(&signal);
      round.fetch_add(1);  // the notifier answers each round with a notice
      auto ec = co_await signal.wait();
      if (!ec) ++woken;
    }
    co_return woken;
  };
  auto done = asio::co_spawn(io(), rounds(), asio::use_future);
  auto status = done.wait_for(120s);
  stop.store(true);
  notifier.join();
  ASSERT_EQ(status, std::future_status::ready) << "a wait never ended after round " << round.load();
  EXPECT_EQ(done.get(), kRounds);
}

}  // namespace
}  // namespace dorv::rt
