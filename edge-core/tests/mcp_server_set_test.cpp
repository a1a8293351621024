#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "mcp_test_helpers.hpp"

namespace dorv::edge::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::TempDir;

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }
bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0; }

// Waits until `pid` has gone (a child of ours is reaped by the program; others vanish). The
// bound only ends a run gone wrong.
bool gone(pid_t pid) {
  return dorv::testing::eventually([&] { return !alive(pid); }, dorv::testing::kEventuallyLimit, 20ms);
}

// The process id a child wrote to `file` (in one write, into a file it created empty first), once
// it is there (0: never).
pid_t read_pid(const stdfs::path& file) {
  pid_t pid = 0;
  dorv::testing::eventually([&] {
    std::ifstream in(file);
    return static_cast<bool>(in >> pid) && pid > 0;
  }, dorv::testing::kEventuallyLimit, 20ms);
  return pid;
}

struct ServerSetTest : ::testing::Test {
  ws::testing::ScopedEdgeMcpState state;  // filters and start errors go with the test
  TempDir temp{"dorv-mcp-set"};
  // Far above what a loaded machine's slow Python start takes, so that it is not read as a hung
  // server; the cases that test the time-out itself lower it.
  std::chrono::seconds initialize_limit = 120s;

  void SetUp() override { testing::ignore_sigpipe(); }
  void TearDown() override { rt::block_on(stop_all_mcp_servers()); }

  McpSyncOptions options() {
    McpSyncOptions o;
    o.launch = default_launch_environment("dorv-test");
    o.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
    o.launch.temp_dir = temp.path();
    o.initialize_limit = initialize_limit;
    return o;
  }

  // A line server whose pid lands in "<tag>.pid".
  Json line_server(const std::string& id, const std::string& tag, std::vector<std::string> extra = {}) {
    Json args = {testing::line_server_path().string(), "--pidfile", (temp.path() / (tag + ".pid")).string()};
    for (auto& a : extra) args.push_back(a);
    return Json{{"id", id}, {"name", "server " + id}, {"command", "/usr/bin/python3"}, {"args", args}, {"enabled", true}};
  }

  pid_t pid_of(const std::string& tag) { return read_pid(temp.path() / (tag + ".pid")); }

  void sync(const Json& list) {
    std::vector<McpServerConfig> configs;
    for (const auto& item : list) configs.push_back(McpServerConfig::from_json(item).value());
    rt::block_on(mcp_sync_servers(std::move(configs), options()));
  }

  rt::Task<std::shared_ptr<McpGeneration>> generation_task(std::string id) {
    auto& tables = mcp_server_tables();
    auto guard = co_await tables.running_lock.lock();
    auto it = tables.running.find(id);
    co_return it == tables.running.end() ? nullptr : it->second->generation;
  }
  std::shared_ptr<McpGeneration> generation(const std::string& id) { return rt::block_on(generation_task(id)); }

  rt::Task<std::optional<std::string>> error_task(std::string id) {
    auto& tables = mcp_server_tables();
    auto guard = co_await tables.errors_lock.lock();
    auto it = tables.errors.find(id);
    co_return it == tables.errors.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<std::string> error(const std::string& id) { return rt::block_on(error_task(id)); }

  rt::Task<std::optional<McpServerFilter>> filter_task(std::string id) {
    auto& tables = mcp_server_tables();
    auto guard = co_await tables.filters_lock.lock();
    auto it = tables.filters.find(id);
    co_return it == tables.filters.end() ? std::nullopt : std::optional(it->second);
  }
  std::optional<McpServerFilter> filter(const std::string& id) { return rt::block_on(filter_task(id)); }
};

TEST_F(ServerSetTest, SyncKeepsRestartsRemovesAndRetries) {
  Json a = line_server("a", "a1");
  Json broken = {{"id", "b"}, {"name", "broken"}, {"command", "/nonexistent/mcp"}, {"enabled", true}};
  Json disabled = line_server("c", "c1");
  disabled["enabled"] = false;

  // 1. a starts, b fails, c is disabled.
  sync(Json::array({a, broken, disabled}));
  auto gen_a = generation("a");
  ASSERT_TRUE(gen_a);
  const pid_t a1 = pid_of("a1");
  EXPECT_TRUE(alive(a1));
  ASSERT_TRUE(error("b"));
  EXPECT_TRUE(error("b")->starts_with("spawn '/nonexistent/mcp': ")) << *error("b");
  EXPECT_FALSE(generation("c"));
  EXPECT_FALSE(stdfs::exists(temp.path() / "c1.pid"));
  EXPECT_FALSE(filter("c"));

  // 2. The same list again, with a's name and tags changed: nothing restarts; b is retried.
  a["name"] = "renamed";
  a["tags"] = {"t1"};
  a["tools"] = {"echo"};
  broken["command"] = "/nonexistent/other";
  sync(Json::array({a, broken, disabled}));
  EXPECT_EQ(generation("a"), gen_a);
  EXPECT_TRUE(error("b")->starts_with("spawn '/nonexistent/other': "));
  ASSERT_TRUE(filter("a"));
  EXPECT_EQ(filter("a")->tags, std::vector<std::string>{"t1"});
  EXPECT_EQ(filter("a")->tools, std::vector<std::string>{"echo"});

  // 3. a's args change: restarted (old child gone, new one running).
  Json a2 = line_server("a", "a2");
  sync(Json::array({a2, broken}));
  EXPECT_NE(generation("a"), gen_a);
  EXPECT_TRUE(gone(a1));
  EXPECT_TRUE(gen_a->done.is_set());
  const pid_t a2pid = pid_of("a2");
  EXPECT_TRUE(alive(a2pid));

  // 4. Duplicate ids: the later one wins.
  Json a3 = line_server("a", "a3");
  sync(Json::array({a2, a3, broken}));
  EXPECT_TRUE(gone(a2pid));
  EXPECT_TRUE(alive(pid_of("a3")));

  // 5. a disabled and b dropped: a stops (no error entry), b keeps its error.
  Json a3_off = a3;
  a3_off["enabled"] = false;
  sync(Json::array({a3_off}));
  EXPECT_FALSE(generation("a"));
  EXPECT_FALSE(error("a"));
  EXPECT_TRUE(gone(pid_of("a3")));
  EXPECT_TRUE(error("b"));
  EXPECT_FALSE(filter("b"));
}

TEST_F(ServerSetTest, StartFailuresAreRecordedWithoutOrphans) {
  struct Case {
    const char* tag;
    std::vector<std::string> flags;
    std::string error;
    std::chrono::seconds limit = 120s;
  };
  const std::vector<Case> cases = {
      {"hang", {"--hang-init"}, "init MCP server 'server hang': initialize timed out after 2s", 2s},
      {"exit", {"--exit-at-once"}, "init MCP server 'server exit': MCP server closed the connection"},
      {"garbage", {"--garbage"}, "init MCP server 'server garbage': initialize timed out after 2s", 2s},
      {"flood", {"--flood"}, "init MCP server 'server flood': MCP server closed the connection"},
      {"version", {"--version", "1999-01-01"}, "init MCP server 'server version': unsupported protocol version: 1999-01-01"},
  };
  for (const auto& c : cases) {
    initialize_limit = c.limit;
    sync(Json::array({line_server(c.tag, c.tag, c.flags)}));
    EXPECT_EQ(error(c.tag), c.error) << c.tag;
    EXPECT_FALSE(generation(c.tag)) << c.tag;
    const pid_t pid = pid_of(c.tag);
    EXPECT_FALSE(alive(pid)) << c.tag << ": the child is stopped and reaped";
  }
}

TEST_F(ServerSetTest, CleanupEndsChildrenOnce) {
  // Exits by itself once its input closes: no kill.
  sync(Json::array({line_server("calm", "calm")}));
  auto calm = generation("calm");
  ASSERT_TRUE(calm);
  rt::block_on(cancel_running_service(calm));
  EXPECT_TRUE(calm->done.is_set());
  EXPECT_TRUE(calm->child->exited.load());
  EXPECT_FALSE(calm->child->killed.load());
  rt::block_on(cancel_running_service(calm));  // finished: returns at once
  EXPECT_FALSE(calm->pending_session) << "one cleanup only";

  // Ignores its closed input: its group (with a grandchild) is killed after the grace.
  sync(Json::array({line_server("stubborn", "stubborn",
                                {"--ignore-stdin-close", "--grandchild", (temp.path() / "grand.pid").string()})}));
  auto stubborn = generation("stubborn");
  ASSERT_TRUE(stubborn);
  const pid_t leader = pid_of("stubborn");
  const pid_t grandchild = read_pid(temp.path() / "grand.pid");
  ASSERT_TRUE(alive(grandchild));
  begin_generation_cleanup(stubborn);
  begin_generation_cleanup(stubborn);  // a second call starts nothing
  rt::block_on(cancel_running_service(stubborn));
  EXPECT_TRUE(stubborn->child->killed.load());
  EXPECT_TRUE(stubborn->done.is_set());
  EXPECT_FALSE(alive(leader)) << "reaped, not a zombie";
  EXPECT_TRUE(gone(grandchild));
  EXPECT_FALSE(group_alive(leader));
}

TEST_F(ServerSetTest, FailedCleanupKeepsDoneFalse) {
  // A session whose task fails (its notification handler throws) cannot vouch for its child.
  auto o = options();
  const auto pidfile = temp.path() / "n.pid";
  Json config = line_server("n", "n", {"--notify", "notifications/tools/list_changed"});
  auto spawned = spawn_child(build_mcp_server_command(McpServerConfig::from_json(config).value(), o.launch).value().child);
  ASSERT_TRUE(spawned);
  auto watch = std::make_shared<ChildWatch>();
  UniqueFd out = std::move(spawned->stdout_pipe()), in = std::move(spawned->stdin_pipe());
  auto transport = std::make_unique<ObservedTransport>(std::move(out), std::move(in), std::move(*spawned), watch);
  auto session = McpSession::start(std::move(transport), [](const std::string&, const Json&) {
    throw std::runtime_error("handler failed");
  });
  ASSERT_TRUE(rt::block_on(initialize_session(session, 120s)));
  EXPECT_FALSE(rt::block_on(session->wait_ended())) << "the notification ends the session abnormally";
  auto generation = std::make_shared<McpGeneration>(session, watch);
  bool finished = rt::block_on(run_with_deadline(cancel_running_service(generation), 2s));
  EXPECT_FALSE(finished);
  EXPECT_FALSE(generation->done.is_set());
  EXPECT_FALSE(alive(pid_of("n"))) << "the child is still stopped";
}

TEST_F(ServerSetTest, StopAllLeavesNoGroupBehind) {
  sync(Json::array({line_server("one", "one"), line_server("two", "two"),
                    line_server("three", "three", {"--ignore-stdin-close", "--grandchild",
                                                   (temp.path() / "g3.pid").string()})}));
  std::vector<pid_t> leaders = {pid_of("one"), pid_of("two"), pid_of("three")};
  const pid_t grandchild = read_pid(temp.path() / "g3.pid");
  for (pid_t pid : leaders) ASSERT_TRUE(alive(pid));
  rt::block_on(stop_all_mcp_servers(1s));
  for (pid_t pid : leaders) EXPECT_TRUE(gone(pid)) << pid;
  EXPECT_TRUE(gone(grandchild));
  for (pid_t pid : leaders) EXPECT_FALSE(group_alive(pid)) << pid;
  EXPECT_FALSE(generation("one"));
}

}  // namespace
}  // namespace dorv::edge::mcp
