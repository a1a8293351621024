// The runtime's ear for committed jobs: a word stays until the runtime takes it, whatever races
// its waits lose.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

#include "dorv/common/race.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/stt/job_arrivals.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::stt {
namespace {

using namespace std::chrono_literals;
namespace asio = rt::asio;

// Races the ear against a timer of `limit`: 1 when the ear answered first, 0 when the timer did.
std::size_t race_ear(JobArrivalListener& ear, std::chrono::milliseconds limit) {
  return rt::block_on([&ear, limit]() -> rt::Task<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await rt::race(timer.async_wait(asio::use_awaitable), ear.ready());
    co_return first.index();
  }());
}

// The shape of the runtime's loop under load: the tick wins a race, the loop scans, and a job
// is announced while nobody waits. The next wait must hear it at once, not at the next tick.
TEST(JobArrivals, AWordAnnouncedWhileNobodyWaitsIsHeardAfterALostRace) {
  JobArrivalListener ear;
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(race_ear(ear, 1ms), 0u) << "nothing announced yet";
    announce_new_job();
    EXPECT_EQ(race_ear(ear, ::dorv::testing::kEventuallyLimit), 1u) << "round " << round;
    EXPECT_TRUE(ear.take());
  }
}

// Waiting takes nothing: the word is there until it is taken, once.
TEST(JobArrivals, WaitsLeaveTheWordAndTakingSpendsIt) {
  JobArrivalListener ear;
  EXPECT_FALSE(ear.take());
  announce_new_job();
  announce_new_job();  // two announcements before a take make one word
  EXPECT_EQ(race_ear(ear, ::dorv::testing::kEventuallyLimit), 1u);
  EXPECT_EQ(race_ear(ear, ::dorv::testing::kEventuallyLimit), 1u);
  EXPECT_TRUE(ear.take());
  EXPECT_FALSE(ear.take());
  EXPECT_EQ(race_ear(ear, 1ms), 0u);
}

}  // namespace
}  // namespace dorv::stt
