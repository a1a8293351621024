// The protected browser end to end with the real driver (node, playwright-core, Debian's
// Chromium) started through the real launch, logging into the HTTPS test site; and the end of
// a real link connection (the service stand-in) closing the open session.
#include <gtest/gtest.h>

#include <fstream>

#include "browser_driver_helpers.hpp"
#include "browser_session_helpers.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/secrets/browser.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "link_test_helpers.hpp"
#include "mcp_test_helpers.hpp"

namespace dorv::edge {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

const std::string kReference = "secret://site/login";
const std::string kMarker = "zq-real-marker-5519";

bool gate_free() { return mcp::tool_gate().try_read().has_value(); }

rt::Task<std::shared_ptr<mcp::RunningMcpServer>> running_task(std::string id) {
  auto& tables = mcp::mcp_server_tables();
  auto guard = co_await tables.running_lock.lock();
  auto it = tables.running.find(id);
  co_return it == tables.running.end() ? nullptr : it->second;
}

std::string read_all(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(BrowserRealDriver, LogsInActsReportsClosesAndEndsWithTheLink) {
  mcp::testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the catalog, filters and routes go with the test
  // Chromium's start on a loaded test machine may take longer than a driver call's 20 s; and a close that
  // waited for its limit, not for the driver's answer, must not end within the waits below.
  testing::ScopedBrowserClock clock(std::make_shared<testing::ScaledBrowserClock>(1, 10));
  dorv::testing::LogCapture log({"dorv_edge_core::secrets::browser", "dorv_edge_core::mcp",
                                 "dorv_edge_core::mcp::generation", "dorv_edge_core::ws"});
  mcp::testing::LoginSite site;
  dorv::testing::TempDir data;

  Json config = {{"id", "pb-real"}, {"name", "protected browser"}, {"command", ""}, {"enabled", true},
                 {"protected_browser", mcp::testing::driver_settings(site)}};
  mcp::McpSyncOptions options;
  options.launch = mcp::default_launch_environment("dorv-test");
  options.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
  options.initialize_limit = 60s;
  rt::block_on(mcp::mcp_sync_servers({McpServerConfig::from_json(config).value()}, options));
  auto server = rt::block_on(running_task("pb-real"));
  ASSERT_TRUE(server);
  const pid_t driver_pid = server->generation->child->group.load();
  server.reset();

  auto alias = testing::test_alias("pb-real", site.origin());
  auto& grant = std::get<BrowserGrant>(alias.usages.front().grant);
  grant.ca_pem = site.cert_pem();
  testing::install_catalog({alias});

  BrowserProviderContext context;
  context.data_dir = data.path();
  context.resolve = [port = site.port()](const std::string& host, std::uint16_t) -> Result<CheckedAddressList> {
    if (host != "login.example.test") return Err("unknown host");
    return CheckedAddressList{{ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}};
  };
  context.fetch = [](const SecretAlias&, std::string field) -> rt::Task<Result<std::string>> {
    co_return field == "password" ? kMarker : std::string("bob");
  };
  auto run = [&](Json arguments) { return rt::block_on(secret_browser_call(std::move(arguments), context)); };
  auto text = [](const Result<Json>& r) { return r ? r->dump() : "error: " + r.error(); };

  EXPECT_EQ(text(run(Json{{"reference", kReference}})), R"({"submitted":true,"status":200})");
  EXPECT_FALSE(mcp::acquire_tool_gate());
  EXPECT_EQ(text(run(Json{{"reference", kReference}})), "error: close the active protected browser session before logging in");
  EXPECT_EQ(text(run(Json{{"reference", "secret://site/password"}, {"operation", "close"}})),
            "error: no protected session for this reference");
  EXPECT_EQ(text(run(Json{{"reference", kReference}, {"operation", "status"}})), R"({"active":true,"submitted":true})");
  EXPECT_EQ(text(run(Json{{"reference", kReference}, {"operation", "action"}, {"action", "next"}})), R"({"performed":true})");
  EXPECT_EQ(text(run(Json{{"reference", kReference}, {"operation", "close"}})), R"({"closed":true})");
  EXPECT_TRUE(gate_free());

  // The form's POST carried the values; the site saw the HEAD, the page, the POST and the click.
  std::vector<std::string> seen;
  for (const auto& request : site.requests_of("main")) {
    seen.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
    if (request["method"] == "POST") EXPECT_EQ(request["body"], "user=bob&pass=" + kMarker);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"HEAD /good", "GET /good", "POST /session", "GET /next"}));
  EXPECT_TRUE(site.requests_of("other").empty());

  // An action that is not configured ends the session.
  ASSERT_EQ(text(run(Json{{"reference", kReference}})), R"({"submitted":true,"status":200})");
  EXPECT_EQ(text(run(Json{{"reference", kReference}, {"operation", "action"}, {"action", "elsewhere"}})),
            "error: browser action is not allowed by local policy");
  EXPECT_EQ(text(run(Json{{"reference", kReference}, {"operation", "status"}})),
            "error: no protected session for this reference");
  EXPECT_TRUE(testing::wait_until(gate_free));

  // A link connection ends with a session open: the driver closes it, Chromium goes, the gate opens.
  ASSERT_EQ(text(run(Json{{"reference", kReference}})), R"({"submitted":true,"status":200})");
  EXPECT_FALSE(mcp::testing::live_children(driver_pid).empty());
  {
    ws::testing::ServicePeer peer({});
    auto host = std::make_shared<ws::testing::RecordingHost>();
    ws::LinkOptions link;
    link.timings = ws::testing::fast_timings();
    ws::ws_connect(ws::testing::context_with(host), peer.url(), "token", link);
    ASSERT_TRUE(host->wait_for_run({"connecting", "open"}, 60s));
    ws::ws_disconnect();
  }
  EXPECT_TRUE(testing::wait_until([] { return !testing::slot_reference(); }));
  EXPECT_TRUE(testing::wait_until(gate_free));
  EXPECT_TRUE(testing::wait_until([&] { return mcp::testing::live_children(driver_pid).empty(); }));
  EXPECT_TRUE(rt::block_on(running_task("pb-real")));  // a confirmed close keeps the driver

  // Audit: one record per call, never a value; the marker is nowhere but in the form's POST.
  flush_edge_log();  // the tool records are queued
  const std::string logs = read_all(data.path() / "logs.jsonl");
  EXPECT_NE(logs.find(R"("usage":"browser_login")"), std::string::npos);
  EXPECT_NE(logs.find(R"("usage":"browser_close")"), std::string::npos);
  EXPECT_EQ(logs.find(kMarker), std::string::npos);
  for (const auto& line : log.lines()) EXPECT_EQ(line.text.find(kMarker), std::string::npos) << line.text;
  rt::block_on(mcp::stop_all_mcp_servers());
}

}  // namespace
}  // namespace dorv::edge
