// For tests: a wait that loses a race, many times over, and what that leaves behind in what it
// waited on. Long-lived waitables are raced on every tick of a loop that runs for days, so an
// entry left behind by a lost wait is a leak that grows with uptime.
//
// A case names a waitable made for it: `wait()` starts a wait on it that does not end on its own
// (the test holds whatever would end it), `held()` counts the entries the waitable keeps for waits
// in progress. `lose_races` loses `rounds` races of that wait against a branch that ends at its
// first turn or at once (by turns: the wait is cancelled while it waits, or before it began), in
// one task on the runtime, and reports what is held afterwards and how much the
// heap grew over the rounds.
#pragma once

#include <gtest/gtest.h>
#include <malloc.h>

#include <boost/asio/post.hpp>

#include <cstddef>
#include <functional>
#include <ostream>
#include <string>
#include <utility>

#include "dorv/common/race.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::testing {

// Bytes of heap handed out right now, over every arena. Zero under the sanitizers, whose
// allocator this does not see: the counts of held entries still decide there.
inline std::size_t heap_in_use() { return mallinfo2().uordblks; }

// What a lost race may leave at most on the heap over all the rounds: the allocator's caches
// and the runtime's recycled frames, never an entry per round (a lost wait that kept its entry
// left several hundred bytes each: tens of megabytes over the rounds).
inline constexpr std::size_t kFlatHeap = 1 << 20;

// Ends at its first turn through the executor: beats any wait that has not ended yet.
inline rt::Task<void> one_turn() {
  co_await rt::asio::post(co_await rt::asio::this_coro::executor, rt::asio::use_awaitable);
}

// Ends as soon as it starts: its race may cancel the other side before that side's wait began.
inline rt::Task<void> at_once() { co_return; }

struct LostWaitCase {
  std::string name;
  std::function<rt::Task<void>()> wait;
  std::function<std::size_t()> held;
};

inline std::ostream& operator<<(std::ostream& out, const LostWaitCase& c) { return out << c.name; }

struct LostRaces {
  std::size_t lost = 0;        // races the wait lost, warm-up included (all, unless it ended)
  std::size_t held = 0;        // entries held once every race is over
  std::ptrdiff_t heap_growth = 0;  // bytes, from after the first `warm_up` rounds to the end
};

inline rt::Task<LostRaces> lose_races_task(const LostWaitCase* c, std::size_t rounds, std::size_t warm_up) {
  LostRaces out;
  std::size_t before = 0;
  for (std::size_t i = 0; i < warm_up + rounds; ++i) {
    if (i == warm_up) before = heap_in_use();
    auto wait = c->wait();
    auto turn = i % 2 == 0 ? one_turn() : at_once();
    auto raced = rt::race(std::move(wait), std::move(turn));
    auto first = co_await std::move(raced);
    if (first.index() == 1) ++out.lost;
  }
  out.heap_growth = static_cast<std::ptrdiff_t>(heap_in_use()) - static_cast<std::ptrdiff_t>(before);
  out.held = c->held();
  co_return out;
}

inline LostRaces lose_races(const LostWaitCase& c, std::size_t rounds, std::size_t warm_up = 2000) {
  malloc_trim(0);
  return rt::block_on(lose_races_task(&c, rounds, warm_up));
}

// The check every waitable's table runs: `rounds` lost races (after `warm_up` more) end with the
// wait cancelled each time, nothing held and the heap flat.
inline constexpr std::size_t kLostRaceRounds = 100'000;
inline void expect_lost_races_leave_nothing(const LostWaitCase& c, std::size_t rounds = kLostRaceRounds,
                                            std::size_t warm_up = 2000) {
  const auto outcome = lose_races(c, rounds, warm_up);
  EXPECT_EQ(outcome.lost, rounds + warm_up) << "the wait ended on its own";
  EXPECT_EQ(outcome.held, 0u) << "entries left by waits that lost their race";
  EXPECT_LT(outcome.heap_growth, static_cast<std::ptrdiff_t>(kFlatHeap))
      << "heap grew by " << outcome.heap_growth << " bytes over " << rounds << " lost races";
}

}  // namespace dorv::testing
