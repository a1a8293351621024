// An idle, connected link over a simulated week on a clock that moves only when the test moves
// it: the heartbeat races its tick against the connection's end on every tick, the outbox
// writer's watchdog races its look against an early wake-up on every look, and each of those
// losing waits must leave nothing behind. The real link against the service stand-in
// (tests/peers/link_service.py), at the product's own heartbeat and write limit.
#include <gtest/gtest.h>

#include <malloc.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/lost_waits.hpp"
#include "dorv/common/testing/manual_clock.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "link_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using namespace std::chrono_literals;
using testing::context_with;
using testing::kEventLimit;
using testing::RecordingHost;
using testing::ServicePeer;

// Counts what the service sends (its pongs) and keeps none of it, so that the heap shows the
// link alone.
struct PongCount {
  std::atomic<std::size_t> texts{0};
  std::atomic<int> made{0};
  std::atomic<int> ended{0};
};

class CountingRouter final : public ConnectionRouter {
 public:
  explicit CountingRouter(std::shared_ptr<PongCount> count) : count_(std::move(count)) {}
  void route(std::string_view) override { count_->texts.fetch_add(1); }
  void end() override { count_->ended.fetch_add(1); }

 private:
  std::shared_ptr<PongCount> count_;
};

TEST(LinkIdleWeek, TheHeartbeatAndTheWritersWatchdogKeepNothing) {
  ServicePeer::Options peer_options;
  peer_options.script = Json::array({Json{{"report_frames", false}}});  // a week of pings
  ServicePeer peer(peer_options);
  auto clock = std::make_shared<::dorv::testing::ManualClock>();
  auto host = std::make_shared<RecordingHost>();
  auto pongs = std::make_shared<PongCount>();

  LinkOptions o;  // the product's heartbeat period and write limit
  o.timings.clock = clock;
  // The pongs are not waited for at each tick (the week would take hours): the silence rule,
  // which they feed, is not what this is about.
  o.timings.silence_limit = std::chrono::days(30);
  o.router = [pongs](const LinkContext&, const OutboxSender&, const std::string&) {
    pongs->made.fetch_add(1);
    return std::make_unique<CountingRouter>(pongs);
  };
  const auto look = o.timings.outbox.write_limit / 8;  // how often the watchdog looks
  const auto period = o.timings.heartbeat_period;
  ASSERT_EQ(period % look, decltype(look)::zero()) << "the ticks fall on the watchdog's looks";

  ws_connect(context_with(host), peer.url(), "tok.en-123_ABC", o);
  ASSERT_TRUE(host->wait_for_run({"connecting", "open"}));
  // Idle: the heartbeat sleeps until its next tick, the watchdog until its next look; nothing
  // else waits on the clock.
  const auto look_ms = std::chrono::duration_cast<std::chrono::milliseconds>(look);
  auto settled = [&](auto due) {
    return clock->wait_for_sleepers(2, due, std::chrono::duration_cast<std::chrono::milliseconds>(::dorv::testing::kEventuallyLimit));
  };
  ASSERT_TRUE(settled(clock->now() + look)) << "the heartbeat and the watchdog do not both sleep on the clock";

  const auto steps_per_day = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::days(1)) / look;
  auto step = [&] {
    const auto due = clock->now() + look;
    if (clock->advance(look_ms) == 0) return false;
    return settled(due + look);
  };
  // An hour first: the allocator's caches and the runtime's recycled frames fill up.
  for (long i = 0; i < steps_per_day / 24; ++i) ASSERT_TRUE(step()) << "the link stopped looking, step " << i;
  malloc_trim(0);
  const auto before = static_cast<std::ptrdiff_t>(::dorv::testing::heap_in_use());
  std::ptrdiff_t growth = 0;
  for (int day = 1; day <= 7; ++day) {
    for (long i = 0; i < steps_per_day; ++i) ASSERT_TRUE(step()) << "the link stopped looking, day " << day;
    growth = static_cast<std::ptrdiff_t>(::dorv::testing::heap_in_use()) - before;
    RecordProperty("heap_growth_day_" + std::to_string(day), std::to_string(growth));
    if (day == 1) std::cout << "idle link, one simulated day: heap " << growth << " bytes\n";
  }
  std::cout << "idle link, one simulated week: heap " << growth << " bytes\n";
  EXPECT_LT(growth, static_cast<std::ptrdiff_t>(::dorv::testing::kFlatHeap))
      << "the heap grew by " << growth << " bytes over a simulated week";

  // The same connection all week, answering its pings.
  EXPECT_EQ(host->words(), (std::vector<std::string>{"connecting", "open"}));
  EXPECT_EQ(peer.events("upgrade").size(), 1u);
  EXPECT_EQ(pongs->made.load(), 1);
  EXPECT_GT(pongs->texts.load(), 0u);

  ws_disconnect();
  EXPECT_TRUE(::dorv::testing::eventually([&] { return pongs->ended.load() == 1; }));
}

}  // namespace
}  // namespace dorv::edge::ws
