// Large and dense lines from an agent (the python fault agent sends them from files): every
// valid answer reaches its request whole, whatever its shape, and lines above the large-line
// size are parsed one at a time in the whole process.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "acp_test_helpers.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/channel.hpp"
#include "dorv/edge/acp/requests.hpp"

namespace dorv::edge::acp {
namespace {

using namespace std::chrono_literals;
using testing::TestAgent;
using testing::await_within;
using testing::fault_do;

// Lines written to files of the test's own, for the fault agent's "file" action: neither a
// command line nor a message to the agent can carry lines of megabytes.
class LineFiles {
 public:
  std::string write(const std::string& line) {
    const std::filesystem::path path = dir_.path() / std::to_string(++written_);
    std::ofstream(path, std::ios::binary) << line;
    return path.string();
  }

 private:
  dorv::testing::TempDir dir_{"acp-large-lines"};
  int written_ = 0;
};

Json array_of(std::size_t count, const std::function<Json(std::size_t)>& element) {
  Json array = Json::array();
  auto& elements = array.get_ref<Json::array_t&>();
  elements.reserve(count);
  for (std::size_t i = 0; i < count; ++i) elements.push_back(element(i));
  return array;
}

Json small_numbers(std::size_t count) {
  return array_of(count, [](std::size_t i) { return Json(i % 10); });
}

ResponseWaiter must_start(const AgentConnection& connection, const std::string& method) {
  auto waiter = start_request(connection, method, Json::object());
  if (!waiter) throw std::runtime_error("start_request: " + waiter.error());
  return std::move(*waiter);
}

// Room for the value of a response line within the frame limit.
constexpr std::size_t kValueRoom = kMaxFrameBytes - 64;

// Each answer arrives as one line to a pending request and completes it with the whole value;
// each of these was once dropped as too dense for its size.
TEST(AcpLargeLines, DenseAnswersCompleteTheirRequestWithTheWholeValue) {
  struct Case {
    const char* name;
    Json value;
  };
  Json keys = Json::object();
  auto& members = static_cast<Json::object_t::Container&>(keys.get_ref<Json::object_t&>());
  for (std::size_t i = 0; i < 100'000; ++i) members.emplace_back("k" + std::to_string(i), i % 10);
  const std::vector<Case> cases = {
      {"4,100 numbers", small_numbers(4'100)},
      {"5,001 values", array_of(5'000, [](std::size_t) { return Json(nullptr); })},
      {"20,000 numbers", small_numbers(20'000)},
      {"200,000 small objects", array_of(200'000, [](std::size_t i) { return Json{{"i", i % 10}}; })},
      {"4 MiB of short strings", array_of(kValueRoom / 6, [](std::size_t) { return Json("abc"); })},
      {"an object of 100,000 short keys", std::move(keys)},
      {"4 MiB of small numbers", small_numbers(kValueRoom / 2)},
  };
  LineFiles files;
  auto agent = TestAgent::fault();
  auto& connection = agent.connection();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiter = must_start(connection, "fault/wait");  // the fault agent does not answer it itself
    const std::string line = to_compact(Json{{"jsonrpc", "2.0"}, {"id", waiter.id()}, {"result", c.value}});
    ASSERT_LE(line.size(), kMaxFrameBytes);
    ASSERT_TRUE(fault_do(connection, Json::array({Json{{"file", files.write(line + "\n")}}})));
    auto outcome = await_within(waiter);
    ASSERT_TRUE(outcome) << "the answer was not delivered";
    ASSERT_TRUE(*outcome) << outcome->error();
    EXPECT_TRUE(**outcome == c.value) << "the value arrived changed";
  }
  EXPECT_FALSE(connection.is_closed());
}

// What the callbacks see of the large notifications: how many were being handed on at once at
// most, and whether the process's large-line permit was ever free meanwhile.
class LargeLineWatch final : public AgentCallbacks {
 public:
  void handle_notification(std::string_view method, Json params) override {
    if (method != "big") return;
    const int now = ++in_hand_;
    for (int most = most_.load(); now > most && !most_.compare_exchange_weak(most, now);) {
    }
    if (large_line_permit().try_lock()) permit_free_ = true;  // (and given back at once)
    // A second line handed on meanwhile would be seen.
    std::this_thread::sleep_for(20ms);
    {
      std::lock_guard lock(mutex_);
      sizes_.push_back(params["items"].size());
    }
    --in_hand_;
  }
  int most() const { return most_.load(); }
  bool permit_free() const { return permit_free_.load(); }
  std::vector<std::size_t> sizes() {
    std::lock_guard lock(mutex_);
    return sizes_;
  }

 private:
  std::atomic<int> in_hand_{0};
  std::atomic<int> most_{0};
  std::atomic<bool> permit_free_{false};
  std::mutex mutex_;
  std::vector<std::size_t> sizes_;
};

TEST(AcpLargeLines, TwoChannelsTakeTheirLargeLinesOneAtATime) {
  auto watch = std::make_shared<LargeLineWatch>();
  auto first = TestAgent::fault(nullptr, false, ChannelOptions{}, watch);
  auto second = TestAgent::fault(nullptr, false, ChannelOptions{}, watch);
  const std::size_t count = kValueRoom / 2;
  const std::string line = to_compact(Json{{"jsonrpc", "2.0"}, {"method", "big"}, {"params", {{"items", small_numbers(count)}}}});
  ASSERT_LE(line.size(), kMaxFrameBytes);
  LineFiles files;
  const std::string path = files.write(line + "\n");

  // While the permit is taken, no large line is parsed, on either channel; the answer behind
  // each large line waits with it.
  auto held = large_line_permit().try_lock();
  ASSERT_TRUE(held);
  std::vector<ResponseWaiter> waiters;
  for (TestAgent* agent : {&first, &second}) {
    auto waiter = must_start(agent->connection(), "fault/wait");
    const Json answer = {{"jsonrpc", "2.0"}, {"id", waiter.id()}, {"result", "after"}};
    ASSERT_TRUE(fault_do(agent->connection(), Json::array({Json{{"file", path}}, Json{{"line", answer}}})));
    waiters.push_back(std::move(waiter));
  }
  // Both lines are complete once both channels queue for the permit; a line handed on without
  // it ends the wait too, and is seen below.
  const bool queued = testing::wait_until(
      [&] { return large_line_permit().waiting() == 2 || !watch->sizes().empty(); });
  EXPECT_TRUE(watch->sizes().empty()) << "a large line was handed on while the permit was taken";
  for (auto& waiter : waiters) EXPECT_FALSE(waiter.is_ready());
  ASSERT_TRUE(queued) << "the large lines never queued for the permit";

  held.reset();
  for (auto& waiter : waiters) {
    auto outcome = await_within(waiter);
    ASSERT_TRUE(outcome) << "the line behind the large one was not delivered";
    ASSERT_TRUE(*outcome) << outcome->error();
    EXPECT_EQ(**outcome, "after");
  }
  EXPECT_EQ(watch->sizes(), (std::vector<std::size_t>{count, count})) << "both delivered whole";
  EXPECT_EQ(watch->most(), 1) << "one large line at a time";
  EXPECT_FALSE(watch->permit_free()) << "a large line is handed on under the permit";
}

}  // namespace
}  // namespace dorv::edge::acp
