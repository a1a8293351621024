// Our ACP client side against an agent built on the protocol's own SDK, which parses every
// message we send with the protocol's schemas: each method the runtime sends is accepted, a
// malformed one is refused with -32602, streamed updates reach the callbacks, and the agent's
// own requests are refused with -32601.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "acp_test_helpers.hpp"
#include "dorv/edge/acp/requests.hpp"

namespace dorv::edge::acp {
namespace {

using testing::TestAgent;

class UpdateCounter final : public AgentCallbacks {
 public:
  void handle_notification(std::string_view method, Json params) override {
    std::lock_guard lock(mutex);
    if (method == "session/update") updates.push_back(std::move(params));
  }
  std::mutex mutex;
  std::vector<Json> updates;
};

Result<Json> call(const AgentConnection& connection, std::string_view method, const Json& params) {
  AgentRequestTarget target{connection, nullptr, nullptr};
  auto task = [&]() -> rt::Task<Result<Json>> { co_return co_await request_with_timeout(target, method, params); };
  return rt::block_on(task());
}

const Json kInitialize = {{"protocolVersion", 1},
                          {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                          {"clientInfo", {{"name", "dorv-edge"}, {"version", "0.0.0"}}}};

std::vector<std::string> recorded_methods(TestAgent& agent) {
  std::vector<std::string> out;
  for (const auto& record : agent.records()) {
    if (record["kind"] == "request" || record["kind"] == "notification") out.push_back(record["method"]);
  }
  return out;
}

TEST(AcpConformance, EveryMethodTheRuntimeSendsIsAcceptedByTheSdkAgent) {
  const Json permission = {{"sessionId", "session-1"},
                           {"toolCall", {{"toolCallId", "call-1"}, {"title", "Edit a file"}}},
                           {"options", Json::array({Json{{"optionId", "allow"}, {"name", "Allow"}, {"kind", "allow_once"}}})}};
  const Json script = {{"prompt", {{"updates", 3}, {"text", "hello"},
                                   {"ask", Json::array({Json{{"method", "session/request_permission"}, {"params", permission}},
                                                        Json{{"method", "fs/read_text_file"},
                                                             {"params", {{"sessionId", "session-1"}, {"path", "/etc/hostname"}}}}})}}}};
  auto callbacks = std::make_shared<UpdateCounter>();
  auto agent = TestAgent::conformance(script, ChannelOptions{}, callbacks);
  auto& connection = agent.connection();
  const std::string cwd = std::filesystem::temp_directory_path().string();

  auto init = call(connection, "initialize", kInitialize);
  ASSERT_TRUE(init) << init.error();
  EXPECT_EQ((*init)["protocolVersion"], 1);

  const Json mcp_servers = Json::array(
      {Json{{"name", "files"}, {"command", "/bin/true"}, {"args", Json::array({"--x"})},
            {"env", Json::array({Json{{"name", "A"}, {"value", "1"}}})}},
       Json{{"type", "http"}, {"name", "web"}, {"url", "http://127.0.0.1:9/mcp"},
            {"headers", Json::array({Json{{"name", "X-Key"}, {"value", "v"}}})}},
       Json{{"type", "sse"}, {"name", "events"}, {"url", "http://127.0.0.1:9/sse"}, {"headers", Json::array()}}});
  auto created = call(connection, "session/new",
                      Json{{"cwd", cwd}, {"additionalDirectories", Json::array({cwd})}, {"mcpServers", mcp_servers},
                           {"_meta", {{"systemPrompt", "be brief"}}}});
  ASSERT_TRUE(created) << created.error();
  const std::string session = (*created)["sessionId"];
  EXPECT_EQ(session, "session-1");

  auto mode = call(connection, "session/set_mode", Json{{"sessionId", session}, {"modeId", "plan"}});
  ASSERT_TRUE(mode) << mode.error();

  auto option = call(connection, "session/set_config_option", Json{{"sessionId", session}, {"configId", "model"}, {"value", "large"}});
  ASSERT_TRUE(option) << option.error();
  EXPECT_TRUE(is_confirmed_select_value((*option)["configOptions"][0], "model", "large"));

  auto prompt = call(connection, "session/prompt",
                     Json{{"sessionId", session}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "hi"}}})}});
  ASSERT_TRUE(prompt) << prompt.error();
  EXPECT_EQ((*prompt)["stopReason"], "end_turn");
  {
    std::lock_guard lock(callbacks->mutex);
    ASSERT_EQ(callbacks->updates.size(), 3u);
    EXPECT_EQ(callbacks->updates[0]["update"]["content"]["text"], "hello");
  }

  auto loaded = call(connection, "session/load", Json{{"sessionId", session}, {"cwd", cwd}, {"mcpServers", Json::array()}});
  ASSERT_TRUE(loaded) << loaded.error();
  ASSERT_TRUE(send_session_cancel(connection, session));
  auto closed = call(connection, "session/close", Json{{"sessionId", session}});
  ASSERT_TRUE(closed) << closed.error();

  // The agent's own requests were refused by our default callbacks.
  auto records = agent.wait_for_records(10);
  std::vector<Json> answers;
  for (const auto& r : records) {
    if (r["kind"] == "client_answer") answers.push_back(r);
  }
  ASSERT_EQ(answers.size(), 2u);
  for (const auto& a : answers) {
    EXPECT_EQ(a["error"]["code"], -32601) << a.dump();
    EXPECT_FALSE(a.contains("result"));
  }
  // The SDK handles a notification beside the requests that follow it, so only the set is fixed.
  auto methods = recorded_methods(agent);
  std::sort(methods.begin(), methods.end());
  EXPECT_EQ(methods, (std::vector<std::string>{"initialize", "session/cancel", "session/close", "session/load",
                                               "session/new", "session/prompt", "session/set_config_option",
                                               "session/set_mode"}));
}

TEST(AcpConformance, MalformedParamsComeBackAsTheSdksInvalidParams) {
  auto agent = TestAgent::conformance();
  auto& connection = agent.connection();
  ASSERT_TRUE(call(connection, "initialize", kInitialize));
  struct Case {
    const char* method;
    Json params;
  };
  const std::vector<Case> cases = {
      {"session/new", Json::object()},
      {"session/new", Json{{"cwd", 5}, {"mcpServers", Json::array()}}},
      {"session/set_mode", Json{{"sessionId", "s"}}},
      {"session/set_config_option", Json{{"sessionId", "s"}, {"configId", "model"}, {"value", Json::array()}}},
      {"session/prompt", Json{{"sessionId", "s"}, {"prompt", "not a list"}}},
  };
  for (const auto& c : cases) {
    auto outcome = call(connection, c.method, c.params);
    ASSERT_FALSE(outcome) << c.method;
    EXPECT_TRUE(outcome.error().starts_with("Invalid params")) << outcome.error();
    EXPECT_TRUE(outcome.error().ends_with("(code -32602)")) << outcome.error();
  }
  EXPECT_TRUE(recorded_methods(agent) == std::vector<std::string>{"initialize"});
}

TEST(AcpConformance, AnAgentErrorCarriesItsDetailAndCode) {
  auto agent = TestAgent::conformance(
      {{"methods", {{"session/set_mode", {{"error", {{"code", -32000}, {"message", "Mode refused"}, {"data", {{"message", "  not now  "}}}}}}}}}});
  auto& connection = agent.connection();
  ASSERT_TRUE(call(connection, "initialize", kInitialize));
  auto outcome = call(connection, "session/set_mode", Json{{"sessionId", "s"}, {"modeId", "plan"}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Mode refused; agent detail: not now (code -32000)");
}

TEST(AcpConformance, ACancelEndsAPromptThatIsStillRunning) {
  auto agent = TestAgent::conformance({{"methods", {{"session/prompt", {{"hang", true}}}}}, {"prompt", {{"updates", 0}}}});
  auto& connection = agent.connection();
  ASSERT_TRUE(call(connection, "initialize", kInitialize));
  auto created = call(connection, "session/new", Json{{"cwd", "/"}, {"mcpServers", Json::array()}});
  ASSERT_TRUE(created) << created.error();
  const std::string session = (*created)["sessionId"];
  auto waiter = start_request(connection, "session/prompt",
                              Json{{"sessionId", session}, {"prompt", Json::array({Json{{"type", "text"}, {"text", "long"}}})}});
  ASSERT_TRUE(waiter);
  agent.wait_for_records(3);
  ASSERT_TRUE(send_session_cancel(connection, session));
  auto stopped = testing::await_blocking(*waiter);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["stopReason"], "cancelled");
}

}  // namespace
}  // namespace dorv::edge::acp
