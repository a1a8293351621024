// A protected-browser server end to end: synced like any configured server, started with the
// driver this build carries, logged in through our MCP client and the private channel.
#include <gtest/gtest.h>

#include "browser_driver_helpers.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/server_set.hpp"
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
  options.initialize_limit = 30s;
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

}  // namespace
}  // namespace dorv::edge::mcp
