// The unbounded channel's wake-ups when its `ready()` loses races, as it does in the runtime's
// loop every tick.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <thread>

#include "dorv/common/race.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/stt/unbounded_channel.hpp"

namespace dorv::stt {
namespace {

using namespace std::chrono_literals;
namespace asio = rt::asio;

// Races the receiver's `ready()` against a timer of `limit`: 0 when ready answered first.
std::size_t race_ready(UnboundedChannel<int>::Receiver& receiver, std::chrono::microseconds limit) {
  return rt::block_on([&receiver, limit]() -> rt::Task<std::size_t> {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await rt::race(receiver.ready(), timer.async_wait(asio::use_awaitable));
    co_return first.index();
  }());
}

// After a wait that lost to a timer, an item sent at any moment (before, during or after the
// receiver's next look at the queue) wakes that next wait at once.
TEST(UnboundedChannel, AnItemSentAfterALostRaceWakesTheNextWait) {
  auto channel = UnboundedChannel<int>::create();
  for (int i = 0; i < 3000; ++i) {
    ASSERT_EQ(race_ready(channel.receiver, 1us), 1u) << "nothing sent yet";
    std::jthread sender([&channel, i] {
      const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(i % 40);
      while (std::chrono::steady_clock::now() < until) {
      }
      channel.sender.send(i);
    });
    // The timer is a minute: only a wait that slept through the item reaches it.
    ASSERT_EQ(race_ready(channel.receiver, 60s), 0u) << "round " << i << ": the wait slept through an item until its timer";
    sender.join();
    auto polled = channel.receiver.try_receive();
    ASSERT_TRUE(polled.item);
    EXPECT_EQ(*polled.item, i);
  }
}

}  // namespace
}  // namespace dorv::stt
