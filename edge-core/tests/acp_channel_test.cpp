// The ACP channel against the python fault agent: wire shapes byte for byte, what ends the
// channel and what every waiter receives then, the bounded queue, pending table and callback
// places, and the answers to the agent's own requests.
#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "acp_test_helpers.hpp"
#include "dorv/edge/acp/channel.hpp"
#include "dorv/edge/acp/requests.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::acp {
namespace {

using testing::TestAgent;
using testing::await_blocking;
using testing::fault_do;

Json response_line(std::int64_t id, Json result) {
  return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

// A request that waits; the test asserts on its outcome later.
ResponseWaiter must_start(const AgentConnection& connection, const std::string& method, Json params = Json::object()) {
  auto waiter = start_request(connection, method, std::move(params));
  if (!waiter) throw std::runtime_error("start_request: " + waiter.error());
  return std::move(*waiter);
}

TEST(AcpChannel, WritesRequestsNotificationsAndAnswersInTheirExactShape) {
  auto agent = TestAgent::fault();
  auto& connection = agent.connection();
  auto first = must_start(connection, "session/new", Json{{"cwd", "/w"}, {"mcpServers", Json::array()}});
  ASSERT_TRUE(send_session_cancel(connection, "s-1"));
  // The agent asks with three kinds of id; the default callbacks refuse each, echoing the id.
  ASSERT_TRUE(fault_do(connection, Json::array({Json{{"requests", 1}, {"method", "fs/read_text_file"}, {"first", 7}},
                                                Json{{"requests", 1}, {"method", "x"}, {"ids", "string"}, {"first", 8}},
                                                Json{{"requests", 1}, {"method", "y"}, {"ids", "object"}, {"first", 9}}})));
  auto lines = agent.wait_for_lines(6);
  ASSERT_EQ(lines.size(), 6u);
  EXPECT_EQ(lines[0], "{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"session/new\",\"params\":{\"cwd\":\"/w\",\"mcpServers\":[]}}\n");
  EXPECT_EQ(lines[1], "{\"jsonrpc\":\"2.0\",\"method\":\"session/cancel\",\"params\":{\"sessionId\":\"s-1\"}}\n");
  std::vector<std::string> answers(lines.begin() + 3, lines.end());
  std::sort(answers.begin(), answers.end());
  EXPECT_EQ(answers, (std::vector<std::string>{
                         "{\"jsonrpc\":\"2.0\",\"id\":\"8\",\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n",
                         "{\"jsonrpc\":\"2.0\",\"id\":7,\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n",
                         "{\"jsonrpc\":\"2.0\",\"id\":{\"n\":9},\"error\":{\"code\":-32601,\"message\":\"Method not found\"}}\n"}));
  // Ids go on from the counter.
  auto second = must_start(connection, "session/prompt");
  EXPECT_EQ(second.id(), 2);
}

// Lines the channel must skip without closing: after each, the channel still routes the
// answer of request 1 to its waiter.
TEST(AcpChannel, SkipsWhatIsNotAResponseToAPendingRequest) {
  struct Case {
    const char* name;
    Json actions;
  };
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  const std::vector<Case> cases = {
      {"not JSON", Json::array({Json{{"raw", "hello agent\n"}}})},
      {"empty line", Json::array({Json{{"raw", "\n\r\n"}}})},
      {"broken UTF-8", Json::array({Json{{"raw_hex", "7b226a736f6e727063223a22322e30222c226964223a312c22726573756c74223a22ff227d0a"}}})},
      {"deep nesting", Json::array({Json{{"raw", deep + "\n"}}})},
      {"not an object", Json::array({Json{{"line", Json::array({1, 2})}}})},
      {"unknown id", Json::array({Json{{"line", response_line(99, 1)}}})},
      {"text id", Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", "1"}, {"result", 1}}}}})},
      {"fraction id", Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", 1.5}, {"result", 1}}}}})},
      {"huge id", Json::array({Json{{"raw", "{\"jsonrpc\":\"2.0\",\"id\":18446744073709551617,\"result\":1}\n"}}})},
      {"neither method nor id", Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"result", 1}}}}})},
      {"method with a null id", Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", nullptr}, {"method", "x"}}}}})},
      {"method that is no text", Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"id", 1}, {"method", 5}, {"result", "wrong"}}}}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = TestAgent::fault();
    auto& connection = agent.connection();
    auto waiter = must_start(connection, "session/prompt");
    ASSERT_TRUE(fault_do(connection, c.actions));
    ASSERT_TRUE(fault_do(connection, Json::array({Json{{"line", response_line(1, "right")}}})));
    auto outcome = await_blocking(waiter);
    if (std::string(c.name) == "method that is no text") {
      // A method that is not a text counts as absent: this is the response to 1.
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, "wrong");
    } else {
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_EQ(*outcome, "right");
    }
    EXPECT_FALSE(connection.is_closed());
    // Nothing was answered to the agent for any of these lines (the null-id case is a
    // notification): only our two fault/do lines and the request reached it.
    ASSERT_TRUE(send_session_cancel(connection, "end"));
    auto lines = agent.wait_for_lines(4);
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_NE(lines[3].find("session/cancel"), std::string::npos);
  }
}

// What ends the channel, and what every pending waiter receives then.
TEST(AcpChannel, EveryFaultClosesWithItsReasonAndEveryWaiterReceivesIt) {
  struct Case {
    const char* name;
    Json actions;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"the agent exits", Json::array({Json{{"exit", 0}}}), std::string(kAgentProcessEnded)},
      {"the agent dies mid-response", Json::array({Json{{"raw", "{\"jsonrpc\":\"2.0\",\"id\":1,\"resu"}}, Json{{"exit", 9}}}),
       std::string(kAgentProcessEnded)},
      {"the agent closes its output", Json::array({Json{{"close_stdout", true}}}), std::string(kAgentProcessEnded)},
      {"a line one byte over the limit", Json::array({Json{{"fill", kMaxFrameBytes + 1}}}),
       std::string(kIncomingFrameTooLarge)},
      {"an unterminated line over the limit", Json::array({Json{{"fill", kMaxFrameBytes + 1}, {"newline", false}}}),
       std::string(kIncomingFrameTooLarge)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto agent = TestAgent::fault();
    auto& connection = agent.connection();
    auto one = must_start(connection, "session/prompt");
    auto two = must_start(connection, "session/set_mode");
    ASSERT_TRUE(fault_do(connection, c.actions));
    for (auto* waiter : {&one, &two}) {
      auto outcome = await_blocking(*waiter);
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), c.reason);
    }
    ASSERT_TRUE(testing::wait_task_finished(connection));
    EXPECT_EQ(connection.close_reason(), c.reason);
    EXPECT_EQ(connection.shared()->pending_count(), 0u);
    // Everything after the close is refused with the first reason.
    auto later = start_request(connection, "session/close", Json::object());
    ASSERT_FALSE(later);
    EXPECT_EQ(later.error(), c.reason);
    EXPECT_EQ(connection_send(connection, "{}").error(), c.reason);
  }
}

TEST(AcpChannel, ALineOfExactlyTheLimitIsDispatchedAndALastLineWithoutNewlineToo) {
  auto agent = TestAgent::fault();
  auto& connection = agent.connection();
  auto big = must_start(connection, "session/prompt");
  auto last = must_start(connection, "session/prompt");
  const std::string prefix = "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":\"";
  const std::string suffix = "\"}";
  // The carriage return is part of the line (white space to the parser): the line is exactly
  // the limit long.
  const std::size_t fill = kMaxFrameBytes - prefix.size() - suffix.size() - 1;
  ASSERT_TRUE(fault_do(connection, Json::array({Json{{"raw", prefix}}, Json{{"fill", fill}, {"newline", false}},
                                                Json{{"raw", suffix + "\r\n"}},
                                                Json{{"raw", "{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":5}"}},
                                                Json{{"exit", 0}}})));
  auto got = await_blocking(big);
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(got->get_ref<const std::string&>().size(), fill);
  auto five = await_blocking(last);
  ASSERT_TRUE(five) << five.error();
  EXPECT_EQ(*five, 5);
}

TEST(AcpChannel, ErrorResponsesBecomeOneTextWithDetailAndCode) {
  struct Case {
    Json error;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{{"code", -32000}, {"message", "M"}, {"data", {{"message", "  D  "}}}}, "M; agent detail: D (code -32000)"},
      {{{"code", -32000}, {"message", "M"}, {"data", {{"message", "   "}, {"reason", "R"}}}}, "M; agent detail: R (code -32000)"},
      {{{"code", 5}, {"data", {{"reason", 3}}}}, "agent returned an error (code 5)"},
      {{{"code", 1.5}, {"message", "M"}}, "M"},
      {{{"message", 7}, {"code", -32601}}, "agent returned an error (code -32601)"},
      {"just text", "agent returned an error"},
      {{{"message", "M"}, {"data", "flat"}}, "M"},
  };
  auto agent = TestAgent::fault();
  auto& connection = agent.connection();
  std::vector<ResponseWaiter> waiters;
  Json actions = Json::array();
  for (std::size_t i = 0; i < cases.size(); ++i) {
    waiters.push_back(must_start(connection, "session/prompt"));
    actions.push_back(Json{{"line", {{"jsonrpc", "2.0"}, {"id", waiters.back().id()}, {"error", cases[i].error}}}});
  }
  // A response with neither result nor error completes with null.
  waiters.push_back(must_start(connection, "session/prompt"));
  actions.push_back(Json{{"line", {{"jsonrpc", "2.0"}, {"id", waiters.back().id()}}}});
  ASSERT_TRUE(fault_do(connection, actions));
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto outcome = await_blocking(waiters[i]);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), cases[i].text);
  }
  auto null_result = await_blocking(waiters.back());
  ASSERT_TRUE(null_result);
  EXPECT_TRUE(null_result->is_null());
}

TEST(AcpChannel, SixtyFourPendingRequestsAreTheLimit) {
  auto agent = TestAgent::fault();
  auto& connection = agent.connection();
  std::vector<ResponseWaiter> waiters;
  for (int i = 0; i < 64; ++i) waiters.push_back(must_start(connection, "session/prompt"));
  auto refused = start_request(connection, "session/prompt", Json::object());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), kRequestCapacityExceeded);
  EXPECT_FALSE(connection.is_closed());
  // The refused request wrote nothing but used its id (65): the agent saw 64 requests, then
  // the fault/do line below (sent once the writer drained the queue, which holds 64).
  ASSERT_TRUE(::dorv::testing::eventually([&] { return connection.queued_messages() == 0; }, ::dorv::testing::kEventuallyLimit, std::chrono::milliseconds(1)));
  ASSERT_TRUE(fault_do(connection, Json::array({Json{{"line", response_line(1, true)}}})));
  EXPECT_TRUE(await_blocking(waiters[0]));
  EXPECT_EQ(agent.wait_for_lines(65).size(), 65u);
  auto again = must_start(connection, "session/prompt");
  EXPECT_EQ(again.id(), 66);
}

TEST(AcpChannel, AFullQueueWhileTheAgentDoesNotReadClosesTheChannel) {
  auto agent = TestAgent::fault(Json::array({Json{{"stop_reading", true}}}), false,
                                ChannelOptions{.write_limit = std::chrono::minutes(5)});
  auto& connection = agent.connection();
  auto waiting = must_start(connection, "session/prompt");
  // A message larger than the pipe keeps the writer busy, so the queue fills behind it.
  ASSERT_TRUE(connection_send(connection, std::string(1 << 20, ' ')));
  ASSERT_TRUE(::dorv::testing::eventually([&] { return connection.queued_messages() == 0; }));
  for (int i = 0; i < 64; ++i) ASSERT_TRUE(connection_send(connection, "{}")) << i;
  auto overflow = connection_send(connection, "{}");
  ASSERT_FALSE(overflow);
  EXPECT_EQ(overflow.error(), kQueueCapacityExceeded);
  auto outcome = await_blocking(waiting);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kQueueCapacityExceeded);
  EXPECT_EQ(connection_send(connection, "{}").error(), kQueueCapacityExceeded);
  ASSERT_TRUE(testing::wait_task_finished(connection));
}

TEST(AcpChannel, AWriteThatDoesNotFinishInTimeClosesWithTheWriteTimeout) {
  auto agent = TestAgent::fault(Json::array({Json{{"stop_reading", true}}}), false,
                                ChannelOptions{.write_limit = std::chrono::milliseconds(200)});
  auto& connection = agent.connection();
  auto waiting = must_start(connection, "session/prompt");
  ASSERT_TRUE(connection_send(connection, std::string(1 << 20, ' ')));
  auto outcome = await_blocking(waiting);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kWriteTimeout);
}

TEST(AcpChannel, AFailedWriteClosesWithTheSystemError) {
  auto agent = TestAgent::fault(Json::array({Json{{"close_stdin", true}}}));
  auto& connection = agent.connection();
  auto waiting = must_start(connection, "session/prompt");
  // The first lines may still land in the pipe before the agent closes it; later ones fail.
  // One line at a time: a writer held off the processor under load must not see the queue fill.
  ASSERT_TRUE(::dorv::testing::eventually([&] {
    if (connection.queued_messages() == 0) (void)connection_send(connection, "{}");
    return connection.is_closed();
  }));
  auto outcome = await_blocking(waiting);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), write_failed_text("Broken pipe"));
}

TEST(AcpChannel, OutgoingFrameLimitRefusesOneMessageAndKeepsTheChannel) {
  auto agent = TestAgent::fault();
  auto& connection = agent.connection();
  std::string exact = "\"" + std::string(kMaxFrameBytes - 2, 'x') + "\"";
  ASSERT_TRUE(connection_send(connection, exact));
  auto over = connection_send(connection, exact + " ");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), kFrameSizeLimitExceeded);
  // A request too large is refused the same way and leaves no pending entry.
  auto big = start_request(connection, "session/prompt", std::string(kMaxFrameBytes, 'y'));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error(), kFrameSizeLimitExceeded);
  EXPECT_EQ(connection.shared()->pending_count(), 0u);
  EXPECT_FALSE(connection.is_closed());
  auto lines = agent.wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].size(), kMaxFrameBytes + 1);
}

TEST(AcpChannel, DroppingTheLastHandleEndsWaitersAndClosesTheAgentsInput) {
  auto agent = TestAgent::fault();
  auto waiter = must_start(agent.connection(), "session/prompt");
  auto shared = agent.connection().shared();
  agent.drop_connection();
  auto outcome = await_blocking(waiter);
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), kAgentProcessEnded);
  // The fault agent ends when its input ends.
  auto status = agent.child().wait_for(testing::kHangBound);
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success());
  EXPECT_EQ(shared->close_reason, std::string(kAgentProcessEnded));
}

// Callbacks whose jobs wait until the test lets them go.
class HeldCallbacks final : public AgentCallbacks {
 public:
  explicit HeldCallbacks(std::size_t answer_bytes = 0) : answer_bytes_(answer_bytes) {}
  RequestJob handle_request(std::shared_ptr<AgentCallbacks>, std::string method, Json) override {
    return [this, method]() -> RpcOutcome {
      std::unique_lock lock(mutex_);
      ++started_;
      changed_.notify_all();
      changed_.wait_for(lock, ::dorv::testing::kEventuallyLimit, [&] { return released_; });
      if (answer_bytes_ > 0) return Json(std::string(answer_bytes_, 'z'));
      return Json{{"answered", method}};
    };
  }
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }
  bool wait_started(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, testing::kHangBound, [&] { return started_ >= count; });
  }

 private:
  std::size_t answer_bytes_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t started_ = 0;
  bool released_ = false;
};

TEST(AcpChannel, ASeventeenthConcurrentAgentRequestGetsTheCapacityAnswer) {
  auto callbacks = std::make_shared<HeldCallbacks>();
  auto agent = TestAgent::fault(nullptr, false, ChannelOptions{}, callbacks);
  auto& connection = agent.connection();
  ASSERT_TRUE(fault_do(connection, Json::array({Json{{"requests", 16}, {"method", "fs/read_text_file"}},
                                                Json{{"requests", 1}, {"method", "fs/read_text_file"}, {"ids", "string"}, {"first", 17}}})));
  auto lines = agent.wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "{\"jsonrpc\":\"2.0\",\"id\":\"17\",\"error\":{\"code\":-32603,\"message\":\"Internal error\",\"data\":{\"reason\":\"ACP callback capacity exceeded\"}}}\n");
  callbacks->release();
  lines = agent.wait_for_lines(18);
  ASSERT_EQ(lines.size(), 18u);
  // The places are free again.
  ASSERT_TRUE(fault_do(connection, Json::array({Json{{"requests", 1}, {"method", "again"}, {"first", 40}}})));
  lines = agent.wait_for_lines(20);
  ASSERT_EQ(lines.size(), 20u);
  EXPECT_EQ(lines[19], "{\"jsonrpc\":\"2.0\",\"id\":40,\"result\":{\"answered\":\"again\"}}\n");
}

TEST(AcpChannel, AnOversizedCallbackAnswerIsReplacedByAnInternalError) {
  auto callbacks = std::make_shared<HeldCallbacks>(kMaxFrameBytes);
  callbacks->release();
  auto agent = TestAgent::fault(nullptr, false, ChannelOptions{}, callbacks);
  ASSERT_TRUE(fault_do(agent.connection(), Json::array({Json{{"requests", 1}, {"method", "fs/read_text_file"}, {"first", 3}}})));
  auto lines = agent.wait_for_lines(2);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[1],
            "{\"jsonrpc\":\"2.0\",\"id\":3,\"error\":{\"code\":-32603,\"message\":\"Internal error\",\"data\":{\"reason\":\"ACP callback response frame size limit exceeded\"}}}\n");
}

class CountingCallbacks final : public AgentCallbacks {
 public:
  void handle_notification(std::string_view method, Json params) override {
    std::lock_guard lock(mutex);
    seen.emplace_back(method, std::move(params));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, Json>> seen;
};

TEST(AcpChannel, NotificationsReachTheCallbacksInOrderOnTheReader) {
  auto callbacks = std::make_shared<CountingCallbacks>();
  auto agent = TestAgent::fault(nullptr, false, ChannelOptions{}, callbacks);
  auto& connection = agent.connection();
  auto waiter = must_start(connection, "session/prompt");
  ASSERT_TRUE(fault_do(connection, Json::array({Json{{"line", {{"jsonrpc", "2.0"}, {"method", "session/update"}, {"params", {{"n", 1}}}}}},
                                                Json{{"line", {{"jsonrpc", "2.0"}, {"method", "other"}}}},
                                                Json{{"line", {{"jsonrpc", "2.0"}, {"method", "nulled"}, {"id", nullptr}}}},
                                                Json{{"line", response_line(1, true)}}})));
  ASSERT_TRUE(await_blocking(waiter));
  std::lock_guard lock(callbacks->mutex);
  ASSERT_EQ(callbacks->seen.size(), 3u);
  EXPECT_EQ(callbacks->seen[0].first, "session/update");
  EXPECT_EQ(callbacks->seen[0].second, (Json{{"n", 1}}));
  EXPECT_EQ(callbacks->seen[1].first, "other");
  EXPECT_TRUE(callbacks->seen[1].second.is_null());
  EXPECT_EQ(callbacks->seen[2].first, "nulled");
}

// Under concurrent senders and a dying agent, every waiter gets exactly one outcome, and every
// refusal names the one close reason.
TEST(AcpChannel, TheFirstCloseReasonWinsUnderRaces) {
  for (int round = 0; round < 10; ++round) {
    auto agent = TestAgent::fault(Json::array({Json{{"exit_after_ms", 20 + round * 5}}}), true);
    auto& connection = agent.connection();
    std::vector<std::future<std::vector<std::string>>> senders;
    for (int t = 0; t < 4; ++t) {
      senders.push_back(std::async(std::launch::async, [&connection] {
        std::vector<std::string> outcomes;
        for (int i = 0; i < 200; ++i) {
          auto waiter = start_request(connection, "session/prompt", Json::object());
          if (!waiter) {
            outcomes.push_back(waiter.error());
            continue;
          }
          auto outcome = await_blocking(*waiter);
          outcomes.push_back(outcome ? "ok" : outcome.error());
        }
        return outcomes;
      }));
    }
    std::vector<std::string> all;
    for (auto& s : senders) {
      auto part = s.get();
      all.insert(all.end(), part.begin(), part.end());
    }
    ASSERT_TRUE(testing::wait_task_finished(connection));
    auto reason = connection.close_reason();
    ASSERT_TRUE(reason);
    for (const auto& outcome : all) {
      if (outcome == "ok" || outcome == kRequestCapacityExceeded) continue;
      EXPECT_EQ(outcome, *reason);
    }
    EXPECT_EQ(connection.shared()->pending_count(), 0u);
  }
}

}  // namespace
}  // namespace dorv::edge::acp
