// The front end's MCP commands through the dispatcher, against real servers started by a real
// sync: the SDK-based scripted server (tests/peers/mcp/scripted_server.mjs) and the reference
// server-everything. Gate refusals are provoked by holding the real gates.
#include <gtest/gtest.h>

#include <signal.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <filesystem>
#include <fstream>
#include <thread>

#include "commands/mcp.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/output_gate.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/mcp/tool_gate.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "lib/dispatcher.hpp"
#include "recorded_call.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::app {
namespace {

namespace stdfs = std::filesystem;
namespace mcp = edge::mcp;
using namespace std::chrono_literals;
using dorv::testing::LogCapture;
using dorv::testing::RecordedCall;
using dorv::testing::TempDir;
using shell::testing::FakeApp;

const std::string kPeers = std::string(::dorv::build_tree::source_dir()) + "/tests/peers";

// Builds one enabled server config that runs the scripted server under node, with any extra flags
// appended after the script path. For example, scripted("s", {"--record", f}) gives args [script,
// "--record", f] and the name "server s".
Json scripted(const std::string& id, std::vector<std::string> flags = {}) {
  Json args = Json::array({kPeers + "/mcp/scripted_server.mjs"});
  for (auto& flag : flags) args.push_back(flag);
  return Json{{"id", id}, {"name", "server " + id}, {"command", "node"}, {"args", args}, {"enabled", true}};
}

// Config for the reference server installed under the peers' node_modules, started with its
// "stdio" argument. Its tools are never expected in an answer in these tests.
Json everything(const std::string& id) {
  return Json{{"id", id},
              {"name", "server " + id},
              {"command", "node"},
              {"args", {kPeers + "/node/node_modules/@modelcontextprotocol/server-everything/dist/index.js", "stdio"}},
              {"enabled", true}};
}

// A missing or unreadable file yields an empty vector rather than an error. The abort test relies
// on this while it polls before the recorder has written anything.
std::vector<std::string> read_lines(const stdfs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

class McpCommands : public ::testing::Test {
 protected:
  // The servers' tables, routes and limits start empty and go with the test: a server or an
  // error that an earlier test of the process left is not listed here, nor ours there.
  edge::ws::testing::ScopedEdgeMcpState state_;
  // A fresh fake app for each test. Every RecordedCall and CommandContext is built on it.
  std::shared_ptr<FakeApp> app = FakeApp::create();
  // Launched servers get this directory as their temp dir. The recorder and release files of the
  // tests also live here, so they vanish with the test.
  TempDir temp{"dorv-mcp-commands"};

  // As the program does: a server's closed pipe must not end the test. Put back afterwards.
  void SetUp() override { old_sigpipe_ = ::signal(SIGPIPE, SIG_IGN); }
  // Servers are stopped before the limits are reset and before SIGPIPE is restored, so a pipe that
  // closes during shutdown still meets SIG_IGN. Clearing the limits undoes the short call limit
  // that CallToolAnswersAndFailures sets.
  void TearDown() override {
    rt::block_on(mcp::stop_all_mcp_servers());
    mcp::set_mcp_operation_limits({});
    ::signal(SIGPIPE, old_sigpipe_);
  }
  // Holds whatever handler SetUp found; SIG_DFL is only the value before SetUp runs.
  void (*old_sigpipe_)(int) = SIG_DFL;

  // Blocks until the sync finishes. A list that leaves out a running server drops that server, as
  // the status test shows. The search path is fixed to /usr/bin:/bin, so node must be found there.
  void sync(const Json& list) {
    mcp::McpSyncOptions options;
    options.launch = mcp::default_launch_environment("dorv-test");
    options.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
    options.launch.temp_dir = temp.path();
    options.initialize_limit = 60s;
    options.exit_grace = 1s;
    std::vector<edge::McpServerConfig> configs;
    // value() throws on an item that does not convert, so a malformed config ends the test rather
    // than being skipped.
    for (const auto& item : list) configs.push_back(edge::McpServerConfig::from_json(item).value());
    rt::block_on(mcp::mcp_sync_servers(std::move(configs), options));
  }

  // Runs one command through the dispatcher: {ok, answer as JSON (the error as a JSON string)}.
  std::pair<bool, Json> invoke(const std::string& command, const Json& args, std::chrono::milliseconds wait = 30s) {
    RecordedCall call(app, command, args);
    // The dispatcher must accept the command name; a false here means the handler did not take the
    // request at all.
    EXPECT_TRUE(invoke_handler(call.request()));
    auto answer = call.wait(wait);
    // Without an answer in time, the pair is false plus a string, so every later comparison fails
    // with a readable value.
    if (!answer) return {false, Json("(no answer)")};
    // The body is parsed as JSON, so an error comes back as a JSON string and successes as their
    // JSON value.
    return {answer->ok, Json::parse(answer->body)};
  }

  std::string path(const std::string& name) { return (temp.path() / name).string(); }
};

TEST_F(McpCommands, StatusCoversBothTablesSortedByteWise) {
  // "a10" runs a program that does not exist, so its spawn fails. Byte-wise, "a10" sorts before
  // "a9" because '1' < '9', which a numeric order would reverse.
  sync(Json::array({scripted("b"), scripted("a9"), Json{{"id", "a10"}, {"name", "broken"}, {"command", "/no/such/program"}, {"enabled", true}}}));
  // a10 failed; then it leaves the configuration: its error stays.
  sync(Json::array({scripted("b"), scripted("a9")}));
  // A protected-browser server counts as running.
  {
    auto& tables = mcp::mcp_server_tables();
    // Marking the server after it has started changes only its spec; the status must still report
    // it as running.
    tables.running.at("a9")->server_spec.protected_browser = edge::ProtectedBrowserConfig{"/opt/pw", true, {}};
  }
  auto [ok, status] = invoke("mcp_server_status", Json::object());
  ASSERT_TRUE(ok) << status;
  // The expected JSON below embeds the error text taken from the table itself.
  std::string error = mcp::mcp_server_tables().errors.at("a10");
  EXPECT_EQ(error, "spawn '/no/such/program': No such file or directory");
  // (Objects compare with their member order.)
  EXPECT_EQ(status, Json::parse(R"([{"id":"a10","running":false,"error":")" + error +
                                R"("},{"id":"a9","running":true,"error":null},{"id":"b","running":true,"error":null}])"));

  // With no server running and the errors cleared, the status is an empty array rather than an
  // error.
  rt::block_on(mcp::stop_all_mcp_servers());
  mcp::mcp_server_tables().errors.clear();
  auto [empty_ok, empty] = invoke("mcp_server_status", Json::object());
  EXPECT_TRUE(empty_ok);
  EXPECT_EQ(empty, Json::array());
}

TEST_F(McpCommands, ListToolsAnswersEveryUsableServersToolsUnfiltered) {
  // The configured tool list and tags shape only what the service sees.
  Json limited = scripted("s");
  limited["tools"] = Json::array({"echo"});
  limited["tags"] = Json::array({"t"});
  // "s" is limited to one tool and one tag, and "pb" is then marked protected-browser after
  // starting.
  sync(Json::array({limited, everything("pb")}));
  mcp::mcp_server_tables().running.at("pb")->server_spec.protected_browser = edge::ProtectedBrowserConfig{"/opt/pw", true, {}};
  auto [ok, tools] = invoke("mcp_list_tools", Json::object());
  ASSERT_TRUE(ok) << tools;
  // All 13 entries come from "s". Its configured one-tool limit does not filter them, and the
  // protected-browser server contributes nothing.
  ASSERT_EQ(tools.size(), 13u);
  // dump() compares member order as well as values, so the answer's key order is part of what is
  // checked.
  EXPECT_EQ(tools[0].dump(),
            R"({"server":"s","name":"echo","description":"fixed tool echo","input_schema":{"type":"object","properties":{}}})");
  for (const auto& tool : tools) EXPECT_EQ(tool["server"], "s");
}

TEST_F(McpCommands, AHeldGateRefusesListingAndCalls) {
  sync(Json::array({scripted("s")}));
  LogCapture logs({"dorv_edge_core::mcp"});
  // Holding the write side of the tool gate is what a protected browser session does; the hold
  // lasts until release().
  auto writer = mcp::tool_gate().try_write();
  ASSERT_TRUE(writer);
  auto [list_ok, tools] = invoke("mcp_list_tools", Json::object());
  // Listing under the held gate still succeeds, with an empty list and a logged refusal. A call
  // fails outright.
  EXPECT_TRUE(list_ok);
  EXPECT_EQ(tools, Json::array());
  auto texts = logs.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "mcp: list_tools refused: a protected browser session is active"),
            texts.end());
  auto [call_ok, error] = invoke("mcp_call_tool", Json{{"server", "s"}, {"name", "echo"}, {"args", Json::object()}});
  EXPECT_FALSE(call_ok);
  EXPECT_EQ(error, "a protected browser session is active");
  writer->release();
  // Once the hold is released, listing returns the full 13 tools again.
  EXPECT_EQ(invoke("mcp_list_tools", Json::object()).second.size(), 13u);
}

TEST_F(McpCommands, The33rdOperationIsRefusedWhile32CallsRun) {
  sync(Json::array({scripted("s")}));
  // The 32 calls answer once the test lets them (the file exists), however long the rest takes.
  const std::string release = path("release");
  std::vector<std::unique_ptr<RecordedCall>> calls;
  // However the test leaves, the calls are let go before their records are.
  dorv::testing::OnExit let_go([&release] { std::ofstream(release).flush(); });
  for (int i = 0; i < 32; ++i) {
    calls.push_back(std::make_unique<RecordedCall>(
        app, "mcp_call_tool", Json{{"server", "s"}, {"name", "slow"}, {"args", Json{{"gate", release}}}}));
    ASSERT_TRUE(invoke_handler(calls.back()->request()));
  }
  auto& permits = mcp::local_operation_permits();
  // Waits until every one of the 32 calls holds a permit, so the 33rd request meets an empty pool
  // and not a race.
  ASSERT_TRUE(dorv::testing::eventually([&] { return permits.available() == 0; }));

  LogCapture logs({"dorv_edge_core::mcp"});
  auto [ok, error] = invoke("mcp_call_tool", Json{{"server", "s"}, {"name", "echo"}, {"args", Json::object()}});
  EXPECT_FALSE(ok);
  EXPECT_EQ(error, "too many active local MCP operations");
  // Listing also needs a permit: it answers an empty list and logs the refusal instead of failing.
  EXPECT_EQ(invoke("mcp_list_tools", Json::object()).second, Json::array());
  auto texts = logs.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "mcp: list_tools refused: too many active local MCP operations"),
            texts.end());

  std::ofstream(release).flush();
  for (auto& call : calls) {
    auto answer = call->wait(60s);
    ASSERT_TRUE(answer);
    EXPECT_TRUE(answer->ok);
    EXPECT_EQ(answer->body, R"("slow done")");
  }
  // Each finished call returns its permit, so the pool climbs back to 32 shortly after the answers
  // arrive.
  EXPECT_TRUE(dorv::testing::eventually([&] { return permits.available() == 32; }));
}

TEST_F(McpCommands, CallToolAnswersAndFailures) {
  // "s" records each call it receives to a file. "t" exists only to be retired by the time-out
  // case, and "pb" is marked protected-browser below.
  sync(Json::array({scripted("s", {"--record", path("calls")}), scripted("t"), scripted("pb")}));
  mcp::mcp_server_tables().running.at("pb")->server_spec.protected_browser = edge::ProtectedBrowserConfig{"/opt/pw", true, {}};
  const std::string in_value = "secret references require the authenticated HTTP or protected browser executor";
  const std::string in_name = "secret references are not ordinary tool arguments";
  struct Case {
    std::string what;
    Json args;
    bool ok;
    std::string answer;  // the answer text or the error text
    std::function<void()> before = {};
  };
  auto call = [](std::string server, std::string name, Json args) {
    return Json{{"server", std::move(server)}, {"name", std::move(name)}, {"args", std::move(args)}};
  };
  // The cases run in order and their before hooks pass state along. "32 operations active" drains
  // every permit into held, the next case frees them and takes the write hold, and "server not
  // running" drops it. Reordering the cases changes which gate refuses.
  std::vector<mcp::LocalOperationPermits::Permit> held;
  std::optional<mcp::ToolGate::WriteHold> writer;
  const std::vector<Case> cases = {
      // Arguments, read before anything runs.
      {"missing server", Json{{"name", "echo"}, {"args", Json::object()}}, false,
       "invalid args `server` for command `mcp_call_tool`: command mcp_call_tool missing required key server"},
      {"name not text", Json{{"server", "s"}, {"name", 5}, {"args", Json::object()}}, false,
       "invalid args `name` for command `mcp_call_tool`: invalid type: integer, expected a string"},
      {"missing args", Json{{"server", "s"}, {"name", "echo"}}, false,
       "invalid args `args` for command `mcp_call_tool`: command mcp_call_tool missing required key args"},
      // Secret references: refused before any permit, and the server never hears of them.
      {"reference in a nested array", call("s", "args", Json{{"list", {1, {"x", {"secret://a/b"}}}}}), false, in_value},
      {"reference in a member name", call("s", "args", Json{{"q", {{"secret://a/b", 1}}}}), false, in_name},
      // The gates.
      {"32 operations active", call("s", "echo", Json::object()), false, "too many active local MCP operations",
       [&] {
         while (auto permit = mcp::local_operation_permits().try_acquire()) held.push_back(std::move(*permit));
       }},
      {"protected browser session", call("s", "echo", Json::object()), false, "a protected browser session is active",
       [&] {
         held.clear();
         writer = mcp::tool_gate().try_write();
       }},
      // ("MCP operation stopped unexpectedly" needs an operation that throws: see the output
      // gate's own test.)
      {"server not running", call("nope", "echo", Json::object()), false, "MCP tool executor is unavailable",
       [&] { writer.reset(); }},
      {"protected-browser server", call("pb", "echo", Json::object()), false, "MCP tool executor is unavailable"},
      {"error answer", call("s", "rpc-error", Json::object()), false,
       "call 'rpc-error': MCP error -32000: MCP error -32000: tool exploded"},
      {"content item without a type", call("s", "bad-content-item", Json::object()), false, "invalid MCP tool result"},
      {"content not a list", call("s", "bad-content-not-array", Json::object()), false, "invalid MCP tool result"},
      // Answers.
      {"text", call("s", "echo", Json{{"message", "hi"}}), true, "Echo: hi"},
      {"two texts and an image", call("s", "two-texts-image", Json::object()), true, "first\nsecond"},
      {"error with text", call("s", "error-text", Json::object()), true, "error: it failed"},
      {"error without text", call("s", "error-empty", Json::object()), true, "error"},
      {"isError false", call("s", "error-false", Json::object()), true, "fine"},
      {"args {}", call("s", "args", Json::object()), true, "{}"},
      {"args null", call("s", "args", nullptr), true, "absent"},
      {"args array", call("s", "args", Json::array({1})), true, "absent"},
      // Last: the time-out retires "t".
      {"no answer in time", call("t", "slow", Json{{"ms", 20000}}), false, "call 'slow': timed out after 1s",
       [] { mcp::set_mcp_operation_limits({.list = 15s, .call = 1s, .retire_wait = 3s}); }},
  };
  for (const auto& c : cases) {
    if (c.before) c.before();
    // Every case goes through the dispatcher, so argument decoding errors are checked as the
    // command reports them.
    auto [ok, answer] = invoke("mcp_call_tool", c.args);
    EXPECT_EQ(ok, c.ok) << c.what << ": " << answer;
    EXPECT_EQ(answer, Json(c.answer)) << c.what;
  }
  // The time-out case retires "t", so it is no longer in the running table.
  EXPECT_FALSE(mcp::mcp_server_tables().running.contains("t"));
  // The refused calls never reached the recorder: only the three "args" calls did.
  auto recorded = read_lines(temp.path() / "calls");
  std::size_t args_calls = 0;
  for (const auto& line : recorded) {
    EXPECT_EQ(line.find("secret://"), std::string::npos) << line;
    if (Json::parse(line)["name"] == "args") ++args_calls;
  }
  EXPECT_EQ(args_calls, 3u);
}

TEST_F(McpCommands, AnAbortedCommandLeavesItsCallHoldingThePermitUntilTheCallEnds) {
  sync(Json::array({scripted("s", {"--record", path("calls")})}));
  auto& permits = mcp::local_operation_permits();
  // The call answers once the test lets it (the file exists); the command is given up once the
  // server has the call.
  const std::string release = path("release");
  dorv::testing::OnExit let_go([&release] { std::ofstream(release).flush(); });
  // Races the command against a poller that waits for the server's first recorded call. The ||
  // operator cancels whichever loses, so index 1 means the command was given up after the server
  // had the call.
  auto aborted = [this, &release]() -> rt::Task<bool> {
    namespace asio = boost::asio;
    using namespace asio::experimental::awaitable_operators;
    CommandContext context{"mcp_call_tool", app, "main"};
    auto command = commands::mcp_call_tool(context, "s", "slow", Json{{"gate", release}});
    auto server_has_it = [this]() -> rt::Task<void> {
      asio::steady_timer timer(co_await asio::this_coro::executor);
      // Polls every 10 ms for at most 6000 rounds, which is about a minute, then lets the poller
      // win anyway. The size check after the race catches that case.
      for (int i = 0; i < 6000 && read_lines(temp.path() / "calls").empty(); ++i) {
        timer.expires_after(10ms);
        co_await timer.async_wait(asio::use_awaitable);
      }
    };
    auto first = co_await (std::move(command) || server_has_it());
    co_return first.index() == 1;
  };
  ASSERT_TRUE(rt::block_on(aborted()));
  ASSERT_EQ(read_lines(temp.path() / "calls").size(), 1u) << "the server never had the call";
  // The abandoned command has ended, but the call it started still holds one permit and one read
  // hold on the gate. A writer is therefore refused.
  EXPECT_EQ(permits.available(), 31u);
  EXPECT_EQ(mcp::tool_gate().readers(), 1u);
  auto writer = mcp::tool_gate().try_write();
  EXPECT_FALSE(writer);  // the call still holds the gate
  std::ofstream(release).flush();
  // Only after the release file lets the call finish do the permit and the read hold come back.
  EXPECT_TRUE(dorv::testing::eventually([&] { return permits.available() == 32; }));
  EXPECT_EQ(mcp::tool_gate().readers(), 0u);
}

}  // namespace
}  // namespace dorv::app
