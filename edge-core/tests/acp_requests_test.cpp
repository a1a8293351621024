// Requests with time limits on a clock the test moves, the agent's words appended to errors,
// and the small helpers around requests.
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "acp_test_helpers.hpp"
#include "dorv/edge/acp/requests.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::acp {
namespace {

using testing::ManualAcpClock;
using testing::TestAgent;
using testing::fault_do;

// The request is sent with params {"sessionId":"s"}. As a coroutine it can be spawned onto the
// runtime by start_timed.
rt::Task<Result<Json>> timed_request(AgentRequestTarget target, std::string method) {
  Json params = Json::object({{"sessionId", "s"}});
  co_return co_await request_with_timeout(target, method, params);
}

// Runs request_with_timeout on the runtime; the test reads the future.
std::future<Result<Json>> start_timed(const AgentRequestTarget& target, const std::string& method) {
  // use_future lets the test thread block on, or poll, the outcome while the request runs on the
  // runtime's io context.
  return boost::asio::co_spawn(rt::io(), timed_request(target, method), boost::asio::use_future);
}

// Polls until exactly `count` tasks sleep on the manual clock. The tests use it to learn that a
// request has begun its time-limit wait before they move the clock or answer.
bool wait_sleepers(ManualAcpClock& clock, std::size_t count) {
  return ::dorv::testing::eventually([&] { return clock.sleepers() == count; });
}

TEST(AcpRequests, ATimeLimitOnTheClockEndsTheRequestAndALateAnswerGoesNowhere) {
  auto agent = TestAgent::fault();
  auto clock = std::make_shared<ManualAcpClock>();
  auto detail = std::make_shared<AgentDetail>();
  detail->set("stderr note", std::nullopt);
  AgentRequestTarget target{agent.connection(), detail, clock};

  const auto start = clock->now();
  auto pending = start_timed(target, "session/set_mode");
  ASSERT_TRUE(wait_sleepers(*clock, 1));
  // The limit is 30 s from the start. advance returns how many sleepers it woke: 29,999 ms wakes
  // none and the next 1 ms wakes one. The "stderr note" set above must not appear in the time-out
  // text.
  ASSERT_TRUE(clock->has_sleeper_due(start + std::chrono::seconds(30)));
  // Nothing waits for less than the limit: moving to just before it wakes nobody.
  EXPECT_EQ(clock->advance(std::chrono::milliseconds(29'999)), 0u);
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  EXPECT_EQ(clock->advance(std::chrono::milliseconds(1)), 1u);
  auto outcome = pending.get();
  ASSERT_FALSE(outcome);
  // No agent note on a time-out.
  EXPECT_EQ(outcome.error(), "session/set_mode timed out");
  EXPECT_EQ(agent.connection().shared()->pending_count(), 0u);

  // The late answer for id 1 finds nothing; the channel goes on and routes the next answer.
  ASSERT_TRUE(fault_do(agent.connection(), Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", 1}, {"result", "late"}}}}})));
  auto next = start_timed(target, "session/set_config_option");
  ASSERT_TRUE(wait_sleepers(*clock, 1));
  ASSERT_TRUE(fault_do(agent.connection(), Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", 2}, {"result", "fresh"}}}}})));
  auto fresh = next.get();
  ASSERT_TRUE(fresh) << fresh.error();
  EXPECT_EQ(*fresh, "fresh");
  EXPECT_FALSE(agent.connection().is_closed());
}

TEST(AcpRequests, AgentErrorsGetTheAgentsWordsUnlessTheyCarryDetail) {
  auto agent = TestAgent::fault();
  auto clock = std::make_shared<ManualAcpClock>();
  auto detail = std::make_shared<AgentDetail>();
  // Only the second note is given, and that is the one quoted in the plain error below.
  detail->set(std::nullopt, "second note");
  AgentRequestTarget target{agent.connection(), detail, clock};

  auto plain = start_timed(target, "session/set_mode");
  ASSERT_TRUE(wait_sleepers(*clock, 1));
  ASSERT_TRUE(fault_do(agent.connection(),
                       Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", 1}, {"error", {{"code", -32000}, {"message", "busy"}}}}}}})));
  // An error with a code and no data gets " (code N)" and the agent's note appended. An error with
  // data gets "; agent detail: …" and no note.
  EXPECT_EQ(plain.get().error(), "busy (code -32000) \u2014 the agent said: second note");

  auto detailed = start_timed(target, "session/set_mode");
  ASSERT_TRUE(wait_sleepers(*clock, 1));
  ASSERT_TRUE(fault_do(agent.connection(),
                       Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", 2}, {"error", {{"message", "busy"}, {"data", {{"reason", "quota"}}}}}}}}})));
  EXPECT_EQ(detailed.get().error(), "busy; agent detail: quota");

  // A null or empty detail leaves the text as it is.
  EXPECT_EQ(append_agent_detail("x", nullptr), "x");
  AgentDetail empty;
  EXPECT_EQ(append_agent_detail("x", &empty), "x");
}

TEST(AcpRequests, ClosedChannelsRefuseWithTheirReasonAndIdsAreNeverReused) {
  auto agent = TestAgent::fault();
  auto& connection = agent.connection();
  auto first = start_request(connection, "session/new", Json::object());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->id(), 1);
  // The second call does not replace the first reason: both the waiting request and the later
  // refusal report "custom reason".
  fail_pending_requests(*connection.shared(), "custom reason");
  fail_pending_requests(*connection.shared(), "a later reason");
  EXPECT_EQ(testing::await_blocking(*first).error(), "custom reason");
  auto refused = start_request(connection, "session/new", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "custom reason");
  // One request was granted (id 1) and one refused, and the next id is 3, not 2.
  EXPECT_EQ(connection.take_request_id(), 3);

  // Without a channel at all.
  AgentConnection none;
  // A default AgentConnection has no channel and refuses with kAgentProcessEnded.
  EXPECT_EQ(start_request(none, "x", Json::object()).error(), kAgentProcessEnded);
}

TEST(AcpRequests, DroppingAWaiterForgetsItsId) {
  auto agent = TestAgent::fault();
  auto& connection = agent.connection();
  {
    // Destroying the waiter at the end of the block removes its pending entry, so the count goes
    // from 1 to 0.
    auto waiter = start_request(connection, "session/prompt", Json::object());
    ASSERT_TRUE(waiter);
    EXPECT_EQ(connection.shared()->pending_count(), 1u);
  }
  EXPECT_EQ(connection.shared()->pending_count(), 0u);
}

TEST(AcpRequests, DecodeFailuresNameTheMethod) {
  std::function<Result<int>(const Json&)> decoder = [](const Json& value) -> Result<int> {
    if (!value.is_number_integer()) return Err("expected an integer");
    return value.get<int>();
  };
  // A decoder failure is prefixed with "decode <method> response: ". A success passes the value
  // through unchanged.
  EXPECT_EQ(decode_response<int>("session/new", Json("x"), decoder).error(), "decode session/new response: expected an integer");
  EXPECT_EQ(*decode_response<int>("session/new", Json(4), decoder), 4);
}

TEST(AcpRequests, SelectValuesAreConfirmedOnlyWhenEveryPartAgrees) {
  // The options include a bare number, an object without a value and a numeric value before the
  // matching "large". These are skipped, not treated as errors, since the good case is still
  // confirmed.
  const Json good = {{"id", "model"},       {"category", "model"}, {"type", "select"},
                     {"currentValue", "large"},
                     {"options", Json::array({Json(1), Json{{"name", "no value"}}, Json{{"value", 3}}, Json{{"value", "large"}}})}};
  struct Case {
    const char* name;
    Json option;
    bool confirmed;
  };
  auto with = [&good](const char* key, Json value) {
    Json changed = good;
    changed[key] = std::move(value);
    return changed;
  };
  const std::vector<Case> cases = {
      {"all agree", good, true},
      {"another current value", with("currentValue", "small"), false},
      {"another category", with("category", "mode"), false},
      {"a boolean option", with("type", "boolean"), false},
      {"the value not offered", with("options", Json::array({Json{{"value", "small"}}})), false},
      {"options not a list", with("options", Json::object()), false},
      {"grouped options are not searched", with("options", Json::array({Json{{"group", "g"}, {"options", Json::array({Json{{"value", "large"}}})}}})), false},
      {"not an object", Json::array(), false},
  };
  // Confirmation needs an object with category "model", type "select", a currentValue equal to the
  // value asked for, and that value among the top-level options. Options nested inside a group do
  // not count.
  for (const auto& c : cases) EXPECT_EQ(is_confirmed_select_value(c.option, "model", "large"), c.confirmed) << c.name;
}

// 32 hex digits are 16 random bytes, and two calls in a row must differ.
TEST(AcpRequests, ResultIdsAre32LowerCaseHexDigits) {
  auto id = new_result_id();
  ASSERT_TRUE(id);
  EXPECT_EQ(id->size(), 32u);
  EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_NE(*id, *new_result_id());
  auto fixed = new_result_id([](std::span<std::uint8_t> bytes) -> Status {
    // Byte i is i × 17, so byte 1 is 0x11 and byte 15 is 255, which gives
    // "00112233445566778899aabbccddeeff" below.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 17);
    return {};
  });
  EXPECT_EQ(*fixed, "00112233445566778899aabbccddeeff");
  auto failed = new_result_id([](std::span<std::uint8_t>) -> Status { return Err("no entropy"); });
  // A failing random source turns into an error prefixed with "ACP result identity: ".
  EXPECT_EQ(failed.error(), "ACP result identity: no entropy");
}

}  // namespace
}  // namespace dorv::edge::acp
