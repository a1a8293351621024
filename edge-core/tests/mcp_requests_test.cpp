// The relayed-MCP request table: id keys, running counts, aborting sleeping tasks.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/edge/ws/mcp_requests.hpp"

namespace dorv::edge::ws {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// An integer id keys as its digits. A string id keys as its JSON form with the quotes, so 1 and
// "1" get different keys. Fractions, booleans, null, objects, arrays and an absent id get no key.
TEST(McpIdKey, OnlyIntegersAndShortStringsHaveKeys) {
  struct Case {
    const char* id_json;  // nullptr: no id member
    std::optional<std::string> key;
  };
  const Case cases[] = {
      {"1", "1"},
      {"-7", "-7"},
      {"18446744073709551615", "18446744073709551615"},
      {"\"1\"", "\"1\""},
      {"\"\"", "\"\""},
      {"\"a\\\"b\"", "\"a\\\"b\""},
      {"1.5", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"{}", std::nullopt},
      {"[1]", std::nullopt},
      {"99999999999999999999999", std::nullopt},  // beyond 64 bits: parsed as a fraction
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) {
    // A null entry stands for a message without an id member, which the function receives as a
    // null pointer.
    if (!c.id_json) {
      EXPECT_EQ(mcp_id_key(nullptr), std::nullopt);
      continue;
    }
    Json id = Json::parse(c.id_json);
    EXPECT_EQ(mcp_id_key(&id), c.key) << c.id_json;
  }
  // The length limit is inclusive: a string of exactly `kMaxMcpIdBytes` bytes still has a key, one
  // byte more does not.
  Json at_limit = std::string(kMaxMcpIdBytes, 'x');
  Json over_limit = std::string(kMaxMcpIdBytes + 1, 'x');
  EXPECT_TRUE(mcp_id_key(&at_limit));
  EXPECT_FALSE(mcp_id_key(&over_limit));
  // The limit counts bytes, not characters: 129 two-byte characters are 258 bytes.
  std::string wide;
  for (int i = 0; i < 129; ++i) wide += "\xc3\xa9";
  Json wide_id = wide;
  EXPECT_FALSE(mcp_id_key(&wide_id));
}

// The flags are atomic because the sleeping task runs on the runtime's threads while the test
// thread polls them.
struct Probe {
  std::atomic<bool> started{false};
  std::atomic<bool> woke{false};
  std::atomic<bool> unwound{false};
};

// `Unwind`'s destructor runs whether the task finishes or is destroyed mid-wait. So `unwound`
// without `woke` shows the task was stopped while sleeping.
rt::Task<void> sleeper(std::shared_ptr<Probe> probe, std::chrono::milliseconds sleep) {
  struct Unwind {
    Probe* p;
    ~Unwind() { p->unwound = true; }
  } unwind{probe.get()};
  probe->started = true;
  asio::steady_timer timer(co_await asio::this_coro::executor, sleep);
  co_await timer.async_wait(asio::use_awaitable);
  probe->woke = true;
}

using ::dorv::testing::eventually;

// A finished task keeps holding its id until `reap` runs, so the test reaps repeatedly until the
// running count drops to zero.
TEST(McpRequestTracker, FinishedTasksFreeTheirIdsAtTheNextReap) {
  McpRequestTracker tracker;
  auto probe = std::make_shared<Probe>();
  tracker.start("1", sleeper(probe, 1ms));
  EXPECT_TRUE(tracker.holds("1"));
  ASSERT_TRUE(eventually([&] { return probe->woke.load(); }));
  ASSERT_TRUE(eventually([&] {
    tracker.reap();
    return tracker.running() == 0;
  }));
  EXPECT_FALSE(tracker.holds("1"));
}

// Unlike a finished task, an aborted one frees its id at once. It still counts as running until a
// later reap.
TEST(McpRequestTracker, AbortStopsASleepingTaskAndFreesItsIdAtOnce) {
  McpRequestTracker tracker;
  auto probe = std::make_shared<Probe>();
  tracker.start("\"a\"", sleeper(probe, 60s));
  ASSERT_TRUE(eventually([&] { return probe->started.load(); }));
  EXPECT_FALSE(tracker.abort("a"));  // the key keeps its quotes
  EXPECT_TRUE(tracker.abort("\"a\""));
  EXPECT_FALSE(tracker.holds("\"a\""));
  ASSERT_TRUE(eventually([&] { return probe->unwound.load(); }));
  EXPECT_FALSE(probe->woke);
  EXPECT_TRUE(eventually([&] {
    tracker.reap();
    return tracker.running() == 0;
  }));
}

// The tracker is moved into `abort_active_mcp_requests`, which aborts all five tasks. Each one
// must unwind without ever waking.
TEST(McpRequestTracker, EndingTheConnectionAbortsEveryRunningTask) {
  McpRequestTracker tracker;
  std::vector<std::shared_ptr<Probe>> probes;
  for (int i = 0; i < 5; ++i) {
    probes.push_back(std::make_shared<Probe>());
    tracker.start(std::to_string(i), sleeper(probes.back(), 60s));
  }
  // An abort that arrives before the task has even started still stops it.
  abort_active_mcp_requests(std::move(tracker));
  for (auto& probe : probes) {
    ASSERT_TRUE(eventually([&] { return probe->unwound.load(); }));
    EXPECT_FALSE(probe->woke);
  }
}

}  // namespace
}  // namespace dorv::edge::ws
