// `race` and cancelled blocking work on the multi-threaded runtime: a loser that is cancelled
// before its first suspension, or while its work runs on a pool thread, must end as an
// ordinary loser (without these, Asio throws from the task's spawn frame and the process ends).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dorv/common/race.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::rt {
namespace {

using namespace std::chrono_literals;

// Ends after a hop to the blocking pool, so it resumes on whichever runtime thread is free.
Task<int> quick_hop(std::chrono::milliseconds work) {
  auto pause = [work] {
    std::this_thread::sleep_for(work);
    return 1;
  };
  co_return co_await run_blocking(std::move(pause));
}

// Holds its thread before it first suspends, then waits long; records how its wait ended.
Task<int> slow_start(std::chrono::milliseconds hold, std::shared_ptr<std::atomic<int>> cancelled) {
  std::this_thread::sleep_for(hold);
  asio::steady_timer timer(co_await asio::this_coro::executor, 30s);
  try {
    co_await timer.async_wait(asio::use_awaitable);
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) cancelled->fetch_add(1);
    throw;
  }
  co_return 2;
}

Task<void> sleep_on_timer(std::chrono::milliseconds duration) {
  asio::steady_timer timer(co_await asio::this_coro::executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Sleeps, then lets whoever waits on `release` go on.
Task<void> sleep_then_release(std::chrono::milliseconds duration, std::shared_ptr<std::promise<void>> release) {
  co_await sleep_on_timer(duration);
  release->set_value();
}

// The winner ends on another runtime thread while the loser still holds its own thread before
// its first suspension: on a plain `a || b` that cancellation meets the running loser.
TEST(Race, AWinnerOnAnotherThreadLetsTheLoserReachItsFirstSuspension) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  constexpr int kRounds = 20;
  auto rounds = [cancelled]() -> Task<int> {
    int won = 0;
    for (int i = 0; i < kRounds; ++i) {
      auto first = quick_hop(std::chrono::milliseconds(i % 3));
      auto second = slow_start(20ms, cancelled);
      auto raced = race(std::move(first), std::move(second));
      auto result = co_await std::move(raced);
      if (result.index() == 0 && std::get<0>(result) == 1) ++won;
    }
    co_return won;
  };
  EXPECT_EQ(block_on(rounds()), kRounds);
  // Every loser was cancelled in its wait: none was waited out (its timer runs 30 s).
  EXPECT_EQ(cancelled->load(), kRounds);
}

TEST(Race, EitherSideWinsWithItsValue) {
  struct Case {
    const char* name;
    std::chrono::milliseconds first;   // how long the int side takes
    std::chrono::milliseconds second;  // how long the void side takes
    std::size_t winner;
  };
  const Case cases[] = {
      {"first at once", 0ms, 10s, 0},
      {"first after a while", 30ms, 10s, 0},
      {"second first", 10s, 5ms, 1},
  };
  for (const auto& c : cases) {
    auto run = [c]() -> Task<std::size_t> {
      auto value = [](std::chrono::milliseconds after) -> Task<int> {
        co_await sleep_on_timer(after);
        co_return 7;
      };
      auto first = value(c.first);
      auto second = sleep_on_timer(c.second);
      auto result = co_await race(std::move(first), std::move(second));
      if (result.index() == 0) EXPECT_EQ(std::get<0>(result), 7) << c.name;
      co_return result.index();
    };
    EXPECT_EQ(block_on(run()), c.winner) << c.name;
  }
}

// Three tasks race as `a || b || c` does: one variant in argument order, the losers cancelled.
TEST(Race, ThreeTasksGiveTheWinnersPlace) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto run = [cancelled]() -> Task<std::size_t> {
    auto result = co_await race(slow_start(0ms, cancelled), sleep_on_timer(10ms), slow_start(0ms, cancelled));
    co_return result.index();
  };
  EXPECT_EQ(block_on(run()), 1u);
  EXPECT_EQ(cancelled->load(), 2);
}

// A race inside a race: cancelling the outer loser reaches the inner race's two tasks.
TEST(Race, CancellingARaceCancelsBothOfItsTasks) {
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  auto run = [cancelled]() -> Task<std::size_t> {
    auto inner = race(slow_start(0ms, cancelled), slow_start(0ms, cancelled));
    auto outer = race(std::move(inner), sleep_on_timer(10ms));
    auto result = co_await std::move(outer);
    co_return result.index();
  };
  // The operators flatten a variant side: (int | int) | void is a variant of three, the timer last.
  EXPECT_EQ(block_on(run()), 2u);
  EXPECT_EQ(cancelled->load(), 2);
}

// Blocking work cannot be interrupted: a caller cancelled while the work runs on its pool
// thread loses the race once the work is done, and the work finishes whole.
TEST(RunBlocking, ACallerCancelledWhileTheWorkRunsLosesOrdinarily) {
  auto finished = std::make_shared<std::atomic<int>>(0);
  auto run = [finished]() -> Task<std::size_t> {
    std::size_t timer_won = 0;
    for (int i = 0; i < 10; ++i) {
      // The work runs until the timer side has won, however slow the machine: the caller is
      // cancelled while it runs.
      auto release = std::make_shared<std::promise<void>>();
      auto work = [finished, released = release->get_future().share()] {
        released.wait();
        finished->fetch_add(1);
        return 1;
      };
      auto blocking = run_blocking(std::move(work));
      auto result = co_await race(std::move(blocking), sleep_then_release(1ms, release));
      timer_won += result.index();
    }
    co_return timer_won;
  };
  EXPECT_EQ(block_on(run()), 10u);
  EXPECT_EQ(finished->load(), 10);
}

}  // namespace
}  // namespace dorv::rt
