// The "secret_browser" tool over a real link (the service stand-in on loopback), next to
// server-everything: while a protected-browser session is open, forwarded calls are refused and
// listings hold only the built-ins; the session's own calls and secrets_list still answer; the
// gate stays shut until the driver's close has finished.
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "browser_driver_helpers.hpp"
#include "browser_session_helpers.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/secrets/browser.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "link_test_helpers.hpp"
#include "mcp_test_helpers.hpp"
#include "router_test_helpers.hpp"

namespace dorv::edge {
namespace {

using namespace std::chrono_literals;
namespace ip = boost::asio::ip;

const std::string kReference = "secret://site/login";

class BrowserOverTheLink : public ::testing::Test {
 protected:
  ws::testing::ScopedEdgeMcpState state;  // catalog, filters and routes go with the test
  dorv::testing::TempDir data{"dorv-browser-link"};
  dorv::testing::TempDir temp{"dorv-browser-link-servers"};
  std::shared_ptr<ws::router_testing::RecordingLinkHost> host = std::make_shared<ws::router_testing::RecordingLinkHost>();
  std::unique_ptr<ws::testing::ServicePeer> peer;
  int next_id = 100;

  void SetUp() override {
    mcp::testing::ignore_sigpipe();
    peer = std::make_unique<ws::testing::ServicePeer>(ws::testing::ServicePeer::Options{});
    ws::LinkOptions options = ws::testing::steady_link_options(30s);
    ws::ws_connect(ws::LinkContext{data.path(), false, host}, peer->url(), "token", options);
    ASSERT_FALSE(peer->wait_for("open", 1, 60000ms).empty());
  }
  void TearDown() override {
    ws::ws_disconnect();
    rt::block_on(mcp::stop_all_mcp_servers());
  }

  Json request(const std::string& method, const Json& params = nullptr) {
    return ws::testing::mcp_request(*peer, next_id++, method, params, 30s);
  }
  // The text of a tool result's one item, with "error: " in front when it is marked as one.
  std::string call_tool(const std::string& name, const Json& arguments) {
    Json result = request("tools/call", Json{{"name", name}, {"arguments", arguments}})["result"];
    std::string text = result["content"][0].value("text", "");
    return result["isError"] == true ? "error: " + text : text;
  }
  std::vector<std::string> tool_names() {
    std::vector<std::string> names;
    Json reply = request("tools/list");
    for (const auto& tool : reply["result"]["tools"]) names.push_back(tool["name"]);
    if (names.empty()) ADD_FAILURE() << reply.dump().substr(0, 400);
    return names;
  }
};

TEST_F(BrowserOverTheLink, ASessionShutsOtherToolsOutUntilItsCloseHasFinished) {
  // server-everything as an ordinary server, then the fake driver beside it.
  {
    mcp::McpSyncOptions o;
    o.launch = mcp::default_launch_environment("dorv-test");
    o.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
    o.launch.temp_dir = temp.path();
    o.initialize_limit = 60s;
    Json everything = {{"id", "e"}, {"name", "everything"}, {"command", "node"},
                       {"args", {mcp::testing::everything_server_path().string(), "stdio"}}, {"enabled", true}};
    rt::block_on(mcp::mcp_sync_servers({McpServerConfig::from_json(everything).value()}, o));
  }
  dorv::testing::TempDir hold;
  const auto release = hold.path() / "go";
  testing::FakeDriverServer driver(
      "pb", Json{{"__edge_browser_close", Json::array({Json{{"text", R"({"closed":true})"}, {"hold", release.string()}}})}});
  mcp::testing::LoginSite site;
  auto alias = testing::test_alias("pb", site.origin());
  std::get<BrowserGrant>(alias.usages.front().grant).ca_pem = site.cert_pem();
  testing::install_catalog({alias});

  const Json echo = {{"message", "hello"}};
  EXPECT_EQ(call_tool("echo", echo), "Echo: hello");
  auto before = tool_names();
  EXPECT_NE(std::find(before.begin(), before.end(), "echo"), before.end());

  // The login (its values from a reader of the test's own).
  BrowserProviderContext context;
  context.data_dir = data.path();
  context.resolve = [port = site.port()](const std::string&, std::uint16_t) -> Result<CheckedAddressList> {
    return CheckedAddressList{{ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(port)}};
  };
  context.fetch = [](const SecretAlias&, std::string) -> rt::Task<Result<std::string>> { co_return std::string("v"); };
  auto login = rt::block_on(secret_browser_call(Json{{"reference", kReference}}, context));
  ASSERT_TRUE(login) << login.error();

  // A forwarded call is refused; a listing holds only the built-ins (and so forgets the routes).
  EXPECT_EQ(call_tool("echo", echo), "error: a protected browser session is active");
  EXPECT_EQ(tool_names(), (std::vector<std::string>{"secrets_list", "secret_http_request", "secret_browser"}));
  EXPECT_EQ(call_tool("echo", echo), "error: unknown tool: echo");
  EXPECT_TRUE(call_tool("secrets_list", Json::object()).starts_with(R"({"aliases":[)"));
  EXPECT_EQ(call_tool("secret_browser", Json{{"reference", kReference}, {"operation", "status"}}),
            R"({"active":true,"submitted":true})");
  EXPECT_EQ(call_tool("secret_browser", Json::array({kReference, "status", "next"})),
            "error: only a browser action accepts an action name");
  EXPECT_EQ(call_tool("secret_browser", Json{{"reference", kReference}, {"operation", "launch"}}),
            "error: invalid protected browser request");

  // The close waits for the driver; meanwhile other tools are still refused.
  std::thread closer([&] {
    EXPECT_EQ(call_tool("secret_browser", Json{{"reference", kReference}, {"operation", "close"}}), R"({"closed":true})");
  });
  // However the test leaves, the held close is let go and its caller joined.
  struct ReleaseAndJoin {
    const std::filesystem::path& release;
    std::thread& closer;
    ~ReleaseAndJoin() {
      std::ofstream(release).flush();
      if (closer.joinable()) closer.join();
    }
  } release_and_join{release, closer};
  ASSERT_TRUE(testing::wait_until([&] {
    for (const auto& r : driver.records()) {
      if (r.value("call", "") == "__edge_browser_close") return true;
    }
    return false;
  }));
  EXPECT_EQ(call_tool("echo", echo), "error: unknown tool: echo");  // its refresh is refused too
  EXPECT_EQ(tool_names(), (std::vector<std::string>{"secrets_list", "secret_http_request", "secret_browser"}));
  std::ofstream(release).flush();
  closer.join();
  EXPECT_EQ(call_tool("echo", echo), "Echo: hello");
  auto after = tool_names();
  EXPECT_NE(std::find(after.begin(), after.end(), "echo"), after.end());

  // Each call was recorded: the tool log (kind "tool") and the audit trail (kind "secret").
  std::vector<std::string> tools;
  std::vector<std::string> audits;
  flush_edge_log();  // the tool records are queued
  std::ifstream in(data.path() / "logs.jsonl");
  for (std::string line; std::getline(in, line);) {
    Json entry = Json::parse(line);
    if (entry["kind"] == "tool" && entry["entry"]["tool"] == "secret_browser") {
      tools.push_back(entry["entry"]["status"].get<std::string>());
    }
    if (entry["kind"] == "secret") {
      audits.push_back(entry["entry"]["usage"].get<std::string>() + " " + entry["entry"]["result"].get<std::string>());
    }
  }
  EXPECT_EQ(tools, (std::vector<std::string>{"ok", "error", "error", "ok"}));
  EXPECT_EQ(audits, (std::vector<std::string>{"browser_login success", "browser_status success",
                                              "browser_status denied_or_failed", "browser_close success"}));
}

}  // namespace
}  // namespace dorv::edge
