// A protected-browser server end to end: synced like any configured server, started with the
// driver this build carries, logged in through our MCP client and the private channel.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "browser_driver_helpers.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "mcp_test_helpers.hpp"

namespace dorv::edge::mcp {
namespace {

using namespace std::chrono_literals;

rt::Task<std::shared_ptr<RunningMcpServer>> running_task(std::string id) {
  auto& tables = mcp_server_tables();
  auto guard = co_await tables.running_lock.lock();
  auto it = tables.running.find(id);
  co_return it == tables.running.end() ? nullptr : it->second;
}

rt::Task<std::optional<std::string>> error_task(std::string id) {
  auto& tables = mcp_server_tables();
  auto guard = co_await tables.errors_lock.lock();
  auto it = tables.errors.find(id);
  co_return it == tables.errors.end() ? std::nullopt : std::optional(it->second);
}

// The tool's result object, or nullopt for the driver's fixed failure.
std::optional<Json> call(RunningMcpServer& server, const std::string& tool, Json arguments) {
  auto answer = rt::block_on(server.service->request("tools/call", Json{{"name", tool}, {"arguments", arguments}}));
  if (!answer) throw std::runtime_error("tools/call " + tool + ": " + answer.error().text);
  if ((*answer)["isError"] == true) return std::nullopt;
  return Json::parse((*answer)["content"][0]["text"].get<std::string>());
}

TEST(ProtectedBrowserServer, LogsInThroughTheClientAndThePrivateChannel) {
  testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the filters go with the test
  dorv::testing::LogCapture log({"dorv_edge_core::mcp", "dorv_edge_core::mcp::generation"});
  for (const char* target : {"dorv_edge_core::mcp", "dorv_edge_core::mcp::generation"}) {
    log::logger(target)->set_level(spdlog::level::trace);
  }
  testing::LoginSite site;
  Json config = {{"id", "pb"}, {"name", "protected browser"}, {"command", ""}, {"enabled", true},
                 {"protected_browser", testing::driver_settings(site)}};
  McpSyncOptions options;
  options.launch = default_launch_environment("dorv-test");
  options.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
  options.initialize_limit = 60s;
  rt::block_on(mcp_sync_servers({McpServerConfig::from_json(config).value()}, options));
  auto server = rt::block_on(running_task("pb"));
  ASSERT_TRUE(server) << rt::block_on(error_task("pb")).value_or("not running");
  ASSERT_TRUE(server->private_channel);

  auto tools = rt::block_on(server->service->request("tools/list", nullptr));
  ASSERT_TRUE(tools);
  EXPECT_EQ((*tools)["tools"].size(), 5u);

  const std::string secret = "zq-4471-private-value";
  auto ready = call(*server, "__edge_browser_prepare", testing::login_policy(site));
  ASSERT_TRUE(ready);
  const std::string session = (*ready)["session"].get<std::string>();
  auto written = write_private_browser_values(*server->private_channel, session,
                                              Json{{"user", "bob"}, {"password", secret}});
  ASSERT_TRUE(written) << written.error();
  EXPECT_EQ(call(*server, "__edge_browser_submit", {{"session", session}}), (Json{{"submitted", true}, {"status", 200}}));
  EXPECT_EQ(call(*server, "__edge_browser_action", {{"session", session}, {"action", "next"}}), (Json{{"performed", true}}));
  EXPECT_EQ(call(*server, "__edge_browser_status", {{"session", session}}), (Json{{"active", true}, {"submitted", true}}));
  EXPECT_EQ(call(*server, "__edge_browser_close", Json::object()), (Json{{"closed", true}}));
  EXPECT_FALSE(call(*server, "__edge_browser_status", {{"session", session}}));

  const auto posted = site.requests_of("main");
  ASSERT_EQ(posted.size(), 3u);
  EXPECT_EQ(posted[1]["body"], "user=bob&pass=" + secret);
  EXPECT_TRUE(site.requests_of("other").empty());

  rt::block_on(stop_all_mcp_servers());
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.text.find(secret), std::string::npos) << line.text;
  }
  EXPECT_FALSE(log.lines().empty()) << "the start was logged";
}

// Every folder below `root` whose name starts like Playwright's profile or artifacts folders.
std::vector<std::string> playwright_folders(const std::filesystem::path& root) {
  std::vector<std::string> found;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("playwright_chromiumdev_profile-") || name.starts_with("playwright-artifacts-")) {
      found.push_back(it->path().string());
    }
  }
  return found;
}

// A driver that has to be killed cannot clean up after itself: its Chromium profile and
// Playwright's artifacts are removed for it, and no Chromium of it lives on.
TEST(ProtectedBrowserServer, AKilledDriverLeavesNoFoldersBehind) {
  testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the filters go with the test
  dorv::testing::TempDir temp("dorv-pb-temp");
  // Where the driver would put them without a folder of its own.
  dorv::testing::ScopedEnv tmpdir("TMPDIR", temp.path().string());
  testing::LoginSite site;
  Json config = {{"id", "pb-killed"}, {"name", "protected browser"}, {"command", ""}, {"enabled", true},
                 {"protected_browser", testing::driver_settings(site)}};
  McpSyncOptions options;
  options.launch = default_launch_environment("dorv-test");
  options.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
  options.launch.temp_dir = temp.path();
  options.initialize_limit = 60s;
  options.exit_grace = 1ms;  // no time to close the browser: the driver is killed
  rt::block_on(mcp_sync_servers({McpServerConfig::from_json(config).value()}, options));
  auto server = rt::block_on(running_task("pb-killed"));
  ASSERT_TRUE(server) << rt::block_on(error_task("pb-killed")).value_or("not running");
  ASSERT_TRUE(call(*server, "__edge_browser_prepare", testing::login_policy(site)));
  EXPECT_FALSE(playwright_folders(temp.path()).empty()) << "Chromium's profile is where this test looks";
  server.reset();
  rt::block_on(stop_all_mcp_servers());
  EXPECT_EQ(playwright_folders(temp.path()), std::vector<std::string>{});
  // No process still names the driver's folders (a Chromium on its profile there; the login
  // site, a process of this test, has its own folder beside them).
  std::error_code ec;
  for (std::filesystem::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find(temp.path().string() + "/dorv-mcp-") == std::string::npos &&
        text.find(temp.path().string() + "/playwright") == std::string::npos)
      continue;
    std::ifstream stat(it->path() / "stat");
    std::string line;
    std::getline(stat, line);
    auto close = line.rfind(')');
    EXPECT_TRUE(close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z')
        << "still running: " << it->path().filename().string();
  }
}

}  // namespace
}  // namespace dorv::edge::mcp
