// The client operations against real servers: the reference server-everything and the
// SDK-based scripted server (tests/peers/mcp/scripted_server.mjs), started by a real sync.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/manual_clock.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "mcp_test_helpers.hpp"

namespace dorv::edge::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::LogCapture;
using dorv::testing::TempDir;

// Signal 0 only checks that the process exists. The `pid > 0` guard matters because `pid_file`
// returns 0 when no pid was read, and `kill(0, 0)` would test the caller's own process group and
// report it alive.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

// A missing or unreadable file gives an empty vector: the stream fails and `getline` never
// succeeds.
std::vector<std::string> read_lines(const stdfs::path& file) {
  std::vector<std::string> lines;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Each test gets a fresh MCP state and its own temporary directory. `TearDown` stops every server
// a test started, so no node child outlives its test.
class McpOperations : public ::testing::Test {
 protected:
  ws::testing::ScopedEdgeMcpState state;  // limits, filters and errors go with the test
  TempDir temp{"dorv-mcp-ops"};

  // With SIGPIPE ignored, writing to a server whose input has closed fails with an error instead
  // of the signal ending the whole test run.
  void SetUp() override { testing::ignore_sigpipe(); }
  void TearDown() override { rt::block_on(stop_all_mcp_servers()); }

  // `exit_grace` is passed through so a test can shorten or lengthen how long a child is given to
  // exit after its input closes. The retire tests rely on this.
  McpSyncOptions options(std::chrono::milliseconds exit_grace = kChildExitGrace) {
    McpSyncOptions o;
    o.launch = default_launch_environment("dorv-test");
    o.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
    o.launch.temp_dir = temp.path();
    o.initialize_limit = testing::kServerStartBound;
    o.exit_grace = exit_grace;
    return o;
  }

  // Flags are appended after the script path, so they reach the scripted server as its own
  // command-line options.
  static Json scripted(const std::string& id, std::vector<std::string> flags = {}) {
    Json args = Json::array({testing::scripted_server_path().string()});
    for (auto& flag : flags) args.push_back(flag);
    return Json{{"id", id}, {"name", "server " + id}, {"command", "node"}, {"args", args}, {"enabled", true}};
  }
  // The reference server is started in its `stdio` mode so it talks over the child's pipes.
  static Json everything(const std::string& id) {
    return Json{{"id", id},
                {"name", "server " + id},
                {"command", "node"},
                {"args", {testing::everything_server_path().string(), "stdio"}},
                {"enabled", true}};
  }

  // `value()` on a config that does not parse stops the test. The streamed message is only built
  // when the assertion fails, so `errors.begin()` is only dereferenced when `errors` is non-empty.
  // The assertion returns from this helper only, which is why callers wrap `sync` in
  // `ASSERT_NO_FATAL_FAILURE`.
  void sync(const Json& list, std::chrono::milliseconds exit_grace = kChildExitGrace) {
    std::vector<McpServerConfig> configs;
    for (const auto& item : list) configs.push_back(McpServerConfig::from_json(item).value());
    rt::block_on(mcp_sync_servers(std::move(configs), options(exit_grace)));
    auto& tables = mcp_server_tables();
    ASSERT_TRUE(tables.errors.empty())
        << tables.errors.begin()->first << " did not start: " << tables.errors.begin()->second;
  }

  // Gives the server's running-table entry, or nullptr once the server was retired or stopped. The
  // table is read under its awaitable lock, so the lookup runs as a coroutine and is driven to
  // completion by `block_on`.
  static std::shared_ptr<RunningMcpServer> entry(const std::string& id) {
    // The id is taken by value so the coroutine frame holds its own copy.
    auto find = [](std::string id) -> rt::Task<std::shared_ptr<RunningMcpServer>> {
      auto& tables = mcp_server_tables();
      auto guard = co_await tables.running_lock.lock();
      auto it = tables.running.find(id);
      co_return it == tables.running.end() ? nullptr : it->second;
    };
    return rt::block_on(find(id));
  }

  // Polls for the pid file for up to 250 × 20 ms = 5 s. It gives 0 if the file never appears or
  // holds no number.
  pid_t pid_file(const std::string& tag) {
    auto file = temp.path() / (tag + ".pid");
    for (int i = 0; i < 250 && !stdfs::exists(file); ++i) std::this_thread::sleep_for(20ms);
    std::ifstream in(file);
    pid_t pid = 0;
    in >> pid;
    return pid;
  }
  std::string path(const std::string& name) { return (temp.path() / name).string(); }

  // Arguments default to an empty object. `OnlyAnObjectIsSentAsArguments` shows that only an
  // object reaches the server as arguments.
  static Result<McpToolCallOutput> call(const std::string& server, const std::string& tool, Json args = Json::object()) {
    return rt::block_on(mcp_call_tool_request(server, tool, std::move(args)));
  }
  static Result<Json> read(const std::string& server, const std::string& uri) {
    return rt::block_on(mcp_read_resource_request(server, uri));
  }
};

// Joins each entry as "server/name", so a test can look for one server's tool among several
// servers.
std::vector<std::string> tool_names(const std::vector<McpToolEntry>& tools) {
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool.server + "/" + tool.name);
  return names;
}

// With no server running, listings are empty and log nothing. A call or read names the same
// unavailable executor as it does for an unknown server.
TEST_F(McpOperations, NoServerListsNothingAndCallsFindNoExecutor) {
  LogCapture logs({"dorv_edge_core::mcp"});
  EXPECT_TRUE(rt::block_on(mcp_list_tools_request()).empty());
  EXPECT_TRUE(rt::block_on(mcp_list_resources_request()).empty());
  EXPECT_TRUE(logs.texts().empty());
  EXPECT_EQ(call("none", "echo").error(), "MCP tool executor is unavailable");
  EXPECT_EQ(read("none", "x://y").error(), "MCP tool executor is unavailable");
}

// The scripted server always offers 13 built-in tools. `--tools 7` adds seven generated ones,
// giving 20, and `--count` makes it record each request method as one line in that file.
TEST_F(McpOperations, ListsFollowEveryPageInOrder) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array(
      {scripted("a", {"--tools", "7", "--resources", "5", "--page-size", "4", "--count", path("count")})})));
  auto tools = rt::block_on(mcp_list_tools_request());
  std::vector<std::string> expected = {"echo",         "args",      "slow",
                                       "error-empty",  "error-text", "error-false",
                                       "two-texts-image", "rpc-error", "bad-content-not-array",
                                       "bad-content-item", "no-content", "structured",
                                       "big"};
  // Generated tools follow the built-ins, numbered from 1: indexes 13 to 19.
  for (int i = 1; i <= 7; ++i) expected.push_back(fmt::format("tool-{}", i));
  std::vector<std::string> names;
  for (const auto& tool : tools) {
    names.push_back(tool.name);
    EXPECT_EQ(tool.server, "a");
    EXPECT_TRUE(tool.input_schema.is_object());
  }
  EXPECT_EQ(names, expected);
  ASSERT_EQ(tools.size(), 20u);
  // Index 13 is tool-1, which has a description. Index 14 is tool-2, whose missing description
  // comes back as an empty string.
  EXPECT_EQ(tools[13].description, "generated tool 1");
  EXPECT_EQ(tools[14].description, "");  // none given
  EXPECT_EQ(to_compact(tools[14].input_schema), R"({"type":"object","properties":{"n":{"type":"number"}}})");

  auto resources = rt::block_on(mcp_list_resources_request());
  ASSERT_EQ(resources.size(), 5u);
  EXPECT_EQ(resources[0].uri, "scripted://r/1");
  EXPECT_EQ(resources[0].title, "The first");
  EXPECT_EQ(resources[0].description, "first resource");
  EXPECT_EQ(resources[0].mime_type, "text/plain");
  EXPECT_EQ(resources[4].uri, "scripted://r/5");
  EXPECT_EQ(resources[4].name, "resource 5");
  // The last resource carries only its uri and name, so every optional field stays empty.
  EXPECT_FALSE(resources[4].title || resources[4].description || resources[4].mime_type);
  // 20 tools in pages of 4, 5 resources in pages of 4.
  std::vector<std::string> requests = read_lines(temp.path() / "count");
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "tools/list"), 5);
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "resources/list"), 2);
}

// Servers are listed in the order `usable_mcp_servers` gives, not in the order of the config list.
TEST_F(McpOperations, ServersAreListedOneAfterAnotherInTableOrder) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("a"), everything("b")})));
  auto servers = rt::block_on(usable_mcp_servers());
  ASSERT_EQ(servers.size(), 2u);
  auto tools = rt::block_on(mcp_list_tools_request());
  // All of the first server's tools, then all of the second's.
  std::vector<std::string> order;
  for (const auto& tool : tools) {
    // Consecutive tools of the same server collapse into one entry. Interleaved servers would
    // leave more than two entries and fail the comparison.
    if (order.empty() || order.back() != tool.server) order.push_back(tool.server);
  }
  EXPECT_EQ(order, (std::vector<std::string>{servers[0].id, servers[1].id}));
  auto names = tool_names(tools);
  EXPECT_NE(std::find(names.begin(), names.end(), "b/echo"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "a/echo"), names.end());

  auto resources = rt::block_on(mcp_list_resources_request());
  ASSERT_FALSE(resources.empty());
  for (const auto& resource : resources) EXPECT_EQ(resource.server, "b");  // "a" has none
}

// The protected-browser setting is put on the running entry after it started. From then on the
// server is skipped by listings, and calls and reads fail as if it did not exist.
TEST_F(McpOperations, ProtectedBrowserServersAreNotUsable) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({everything("pb")})));
  entry("pb")->server_spec.protected_browser = ProtectedBrowserConfig{"/opt/playwright", true, {}};
  EXPECT_TRUE(rt::block_on(mcp_list_tools_request()).empty());
  EXPECT_TRUE(rt::block_on(mcp_list_resources_request()).empty());
  EXPECT_EQ(call("pb", "echo", Json{{"message", "hi"}}).error(), "MCP tool executor is unavailable");
  EXPECT_EQ(read("pb", "demo://resource/static/document/architecture.md").error(), "MCP tool executor is unavailable");
}

// "bad" refuses every list request with an error. "good" lists its 13 built-in tools and one
// resource.
TEST_F(McpOperations, AFailingListingLeavesOnlyThatServerOut) {
  ASSERT_NO_FATAL_FAILURE(sync(
      Json::array({scripted("bad", {"--list-error", "--resources", "2"}), scripted("good", {"--resources", "1"})})));
  LogCapture logs({"dorv_edge_core::mcp"});
  // The resource-listing failure is logged at debug level, so the level is lowered for it to be
  // captured at all.
  log::logger("dorv_edge_core::mcp")->set_level(spdlog::level::debug);
  auto tools = rt::block_on(mcp_list_tools_request());
  auto resources = rt::block_on(mcp_list_resources_request());
  for (const auto& tool : tools) EXPECT_EQ(tool.server, "good");
  EXPECT_EQ(tools.size(), 13u);
  ASSERT_EQ(resources.size(), 1u);
  EXPECT_EQ(resources[0].server, "good");

  // A failed tool listing is a warning, while a failed resource listing is only a debug note. Each
  // is matched by its full text and checked for its level.
  bool warned = false, noted = false;
  for (const auto& line : logs.lines()) {
    if (line.text == "mcp: list_tools 'server bad' failed: MCP error -32603: MCP error -32603: tools/list refused by "
                     "the script") {
      warned = line.level == spdlog::level::warn;
    }
    if (line.text == "mcp: list_resources 'server bad': MCP error -32603: MCP error -32603: resources/list refused "
                     "by the script") {
      noted = line.level == spdlog::level::debug;
    }
  }
  EXPECT_TRUE(warned);
  EXPECT_TRUE(noted);
  // An error answer never retires.
  EXPECT_NE(entry("bad"), nullptr);
}

// A listing may take 1 s while the slow server delays its answer by 20 s, so the listing times out
// and that server is retired.
TEST_F(McpOperations, ASlowListingRetiresItsServerAndTheOthersAreStillListed) {
  set_mcp_operation_limits({.list = 1s, .call = 50s, .retire_wait = 5s});
  // The slow server's pending answer keeps node alive after its input closes: it must be killed.
  ASSERT_NO_FATAL_FAILURE(sync(
      Json::array({scripted("slow", {"--list-delay-ms", "20000", "--pidfile", path("slow.pid")}), scripted("quick")}),
      1500ms));
  pid_t slow_pid = pid_file("slow");
  // The generation is kept so it can still be inspected after the entry leaves the running table.
  auto generation = entry("slow")->generation;
  ASSERT_TRUE(alive(slow_pid));

  LogCapture logs({"dorv_edge_core::mcp"});
  auto tools = rt::block_on(mcp_list_tools_request());
  // By the time the listing answers, the retire has finished: entry gone, child killed.
  EXPECT_FALSE(alive(slow_pid));
  EXPECT_EQ(entry("slow"), nullptr);
  EXPECT_NE(entry("quick"), nullptr);
  EXPECT_TRUE(generation->done.is_set());
  // `killed` shows the child had to be killed, not merely left to exit after its input closed.
  EXPECT_TRUE(generation->child->killed.load());
  // Only the quick server's 13 built-in tools remain.
  EXPECT_EQ(tools.size(), 13u);
  for (const auto& tool : tools) EXPECT_EQ(tool.server, "quick");
  auto texts = logs.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "mcp: list_tools timed out"), texts.end());
  // Retired: out of `running` and without an error entry; the next sync starts it again.
  EXPECT_FALSE(mcp_server_tables().errors.contains("slow"));
}

// Changing a server's arguments makes the next sync replace it with a new generation.
TEST_F(McpOperations, ARetireThatMeetsANewerStartLeavesItInPlace) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("a", {"--tools", "1"})})));
  auto old_generation = entry("a")->generation;
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("a", {"--tools", "2"})})));  // changed arguments: restarted
  auto current = entry("a");
  ASSERT_NE(current->generation, old_generation);
  // Looking the server up under its old generation must not disturb the newer entry: the same
  // pointer stays, and the old generation has already finished.
  rt::block_on(find_running_mcp_server("a", old_generation));
  EXPECT_EQ(entry("a"), current);
  EXPECT_TRUE(old_generation->done.is_set());
  // 13 built-ins plus the 2 generated tools of the new arguments, so the listing comes from the
  // restarted server.
  EXPECT_EQ(rt::block_on(mcp_list_tools_request()).size(), 15u);
}

// `--record` makes the scripted server append one JSON line per call. Each line says whether
// arguments arrived and what they were.
TEST_F(McpOperations, OnlyAnObjectIsSentAsArguments) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("rec", {"--record", path("calls")})})));
  const std::vector<std::pair<Json, std::string>> cases = {
      {Json{{"n", 1}, {"s", "t"}}, R"({"name":"args","has_arguments":true,"arguments":{"n":1,"s":"t"}})"},
      {Json::object(), R"({"name":"args","has_arguments":true,"arguments":{}})"},
      {Json(nullptr), R"({"name":"args","has_arguments":false,"arguments":null})"},
      {Json::array({1, 2}), R"({"name":"args","has_arguments":false,"arguments":null})"},
      {Json("text"), R"({"name":"args","has_arguments":false,"arguments":null})"},
  };
  // Calls run one after another, so the recorded lines follow the order of `cases`.
  for (const auto& [args, _] : cases) ASSERT_TRUE(call("rec", "args", args)) << args.dump();
  auto recorded = read_lines(temp.path() / "calls");
  ASSERT_EQ(recorded.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(recorded[i], cases[i].second) << cases[i].first.dump();
}

// A server's error answer to a call becomes a failed Result, prefixed "call '<tool>': ". Content
// that is missing, not an array or holds a bad item fails as "invalid MCP tool result". Any other
// result keeps only its content array and its isError flag.
TEST_F(McpOperations, CallResultsKeepContentAndTheErrorMarkOnly) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("s"), everything("e")})));
  struct Case {
    std::string server, tool;
    Json args;
    std::string content;  // compact JSON of the content, or the error text
    bool is_error = false;
    bool fails = false;
  };
  // "structured" also returns structured data, which is dropped; only its text content is
  // expected. An unknown tool on the reference server comes back as an error result, not a failed
  // call.
  const std::vector<Case> cases = {
      {"s", "error-text", {}, R"([{"type":"text","text":"it failed"}])", true},
      {"s", "error-empty", {}, "[]", true},
      {"s", "error-false", {}, R"([{"type":"text","text":"fine"}])", false},
      {"s", "echo", Json{{"message", "hi"}}, R"([{"type":"text","text":"Echo: hi"}])", false},  // "isError" absent
      {"s", "structured", {}, R"([{"type":"text","text":"plain"}])", false},
      {"s", "rpc-error", {}, "call 'rpc-error': MCP error -32000: MCP error -32000: tool exploded", false, true},
      {"s", "bad-content-not-array", {}, "invalid MCP tool result", false, true},
      {"s", "bad-content-item", {}, "invalid MCP tool result", false, true},
      {"s", "no-content", {}, "invalid MCP tool result", false, true},
      {"e", "echo", Json{{"message", "hello"}}, R"([{"type":"text","text":"Echo: hello"}])", false},
      {"e", "get-sum", Json{{"a", 2}, {"b", 3}}, R"([{"type":"text","text":"The sum of 2 and 3 is 5."}])", false},
      {"e", "nope", {}, R"([{"type":"text","text":"MCP error -32602: Tool nope not found"}])", true},
  };
  for (const auto& c : cases) {
    auto output = call(c.server, c.tool, c.args);
    // For failing cases, `content` holds the expected error text instead of content JSON.
    if (c.fails) {
      EXPECT_EQ(output.error(), c.content) << c.tool;
      continue;
    }
    ASSERT_TRUE(output) << c.tool << ": " << output.error();
    EXPECT_EQ(to_compact(output->content), c.content) << c.tool;
    EXPECT_EQ(output->is_error, c.is_error) << c.tool;
  }
  // Text before and after an image item, all kept in order.
  auto image = call("e", "get-tiny-image");
  ASSERT_TRUE(image);
  ASSERT_EQ(image->content.size(), 3u);
  EXPECT_EQ(image->content[0]["type"], "text");
  EXPECT_EQ(image->content[1]["type"], "image");
  EXPECT_EQ(image->content[1]["mimeType"], "image/png");
  EXPECT_EQ(image->content[2]["type"], "text");
}

// A successful read returns the server's whole result unchanged, `_meta` included. A malformed
// result and a server error fail, the latter prefixed "read '<uri>': ".
TEST_F(McpOperations, ReadsPassTheResultThrough) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("s", {"--resources", "2"}), everything("e")})));
  auto scripted_read = read("s", "scripted://r/2");
  ASSERT_TRUE(scripted_read) << scripted_read.error();
  EXPECT_EQ(to_compact(*scripted_read),
            R"({"contents":[{"uri":"scripted://r/2","mimeType":"text/plain","text":"resource 2"}],"_meta":{"kept":true}})");
  EXPECT_EQ(read("s", "scripted://bad").error(), "invalid MCP resource result");
  EXPECT_EQ(read("s", "other://x").error(), "read 'other://x': MCP error -32002: MCP error -32002: Resource not found: other://x");

  auto resources = rt::block_on(mcp_list_resources_request());
  std::string uri;
  // Any resource of the reference server will do; the last one listed is read back.
  for (const auto& resource : resources) {
    if (resource.server == "e") uri = resource.uri;
  }
  ASSERT_FALSE(uri.empty());
  auto everything_read = read("e", uri);
  ASSERT_TRUE(everything_read) << everything_read.error();
  EXPECT_EQ((*everything_read)["contents"][0]["uri"], uri);
}

// The slow tool outlasts every bound of these tests: only the call's own limit ends the call.
const Json kOutlastingCall = Json{{"ms", 150000}};

// A call that exceeds its 1 s limit retires its server. The server is then gone from the table,
// its child is dead, and later calls find no executor.
TEST_F(McpOperations, ACallThatTimesOutRetiresItsServer) {
  // The retire wait is only a hang bound here: stopping the server is what ends the retire.
  set_mcp_operation_limits({.list = 15s, .call = 1s, .retire_wait = ::dorv::testing::kEventuallyLimit});
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("s", {"--pidfile", path("s.pid")})}), 1s));
  pid_t pid = pid_file("s");
  LogCapture logs({"dorv_edge_core::mcp"});
  EXPECT_EQ(call("s", "slow", kOutlastingCall).error(), "call 'slow': timed out after 1s");
  auto texts = logs.texts();
  // This log line appears only when the retire's cancel ran out its wait. Its absence shows the
  // retire ended by stopping the server, not by waiting on the slow tool.
  EXPECT_EQ(std::find(texts.begin(), texts.end(), "mcp: cancel 's' on retire timed out: deadline has elapsed"),
            texts.end())
      << "the retire waited for the tool instead of stopping its server";
  EXPECT_EQ(entry("s"), nullptr);
  EXPECT_FALSE(alive(pid));
  EXPECT_EQ(call("s", "echo").error(), "MCP tool executor is unavailable");
}

// A manual clock drives the retire wait, so the test can check that the wait is exactly 2 s.
TEST_F(McpOperations, TheRetireWaitIsBoundedWhenTheCleanupCannotFinish) {
  auto clock = std::make_shared<::dorv::testing::ManualClock>();
  set_mcp_operation_limits({.list = 15s, .call = 1s, .retire_wait = 2s, .clock = clock});
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("s")}), 1s));
  // The child's end can never be confirmed through this watch: `done` never comes.
  entry("s")->generation->child = std::make_shared<ChildWatch>();
  LogCapture logs({"dorv_edge_core::mcp"});
  // The retire wait is expected to be due 2 s after the clock's current time; the manual clock
  // does not move until advanced.
  const auto due = clock->now() + 2s;
  // The call runs on its own thread so this thread can watch and advance the clock while the call
  // is blocked.
  auto called = std::async(std::launch::async, [&] { return call("s", "slow", kOutlastingCall); });
  // A failed check below must not leave the call waiting on the stopped clock.
  ::dorv::testing::OnExit release([&] { clock->advance(std::chrono::hours(1)); });
  // The retire waits its whole wait on the clock, and not a moment more.
  ASSERT_TRUE(::dorv::testing::eventually([&] { return clock->has_sleeper_due(due); }))
      << "the retire did not wait the retire wait";
  // `advance` returns how many sleepers it woke: none at 1 ms before the due time, exactly one
  // when the due time is reached.
  EXPECT_EQ(clock->advance(2s - 1ms), 0u);
  EXPECT_EQ(clock->advance(1ms), 1u);
  // Once the retire wait ends, the call returns its own time-out error. The log then shows the
  // cancel timing out.
  ASSERT_EQ(called.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready);
  EXPECT_EQ(called.get().error(), "call 'slow': timed out after 1s");
  auto texts = logs.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "mcp: cancel 's' on retire timed out: deadline has elapsed"),
            texts.end());
  EXPECT_EQ(entry("s"), nullptr);
}

// Only array items that are objects with type exactly "text" and a string `text` are joined,
// separated by "\n". An empty text still adds its line, as in "\nx". A non-array gives "".
TEST(JoinTextContent, TakesTheTextItemsInOrder) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"([{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}])", "a\nb"},
      {R"([{"type":"text","text":"only"}])", "only"},
      {R"([{"type":"text","text":""},{"type":"text","text":"x"}])", "\nx"},
      {R"([{"type":"text","text":5},{"type":"text"},{"text":"no type"},"text",{"type":"TEXT","text":"c"}])", ""},
      {"[]", ""},
      {R"({"type":"text","text":"not an array"})", ""},
      {"null", ""},
  };
  for (const auto& [content, joined] : cases) EXPECT_EQ(join_text_content(Json::parse(content)), joined) << content;
}

}  // namespace
}  // namespace dorv::edge::mcp
