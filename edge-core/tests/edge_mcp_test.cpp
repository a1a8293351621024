// The edge's own MCP server: the dispatch on a capturing outbox (exact frames), the tool
// catalog as a pure function, and whole requests over a real link from the service stand-in
// (tests/peers/link_service.py) to real configured servers (server-everything and the scripted
// SDK server), with the records they leave in a real logs.jsonl.
#include <gtest/gtest.h>

#include <signal.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/output_gate.hpp"
#include "dorv/edge/mcp/server_set.hpp"
#include "dorv/edge/mcp/tool_gate.hpp"
#include "dorv/edge/screenshot_consent.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/edge_mcp.hpp"
#include "dorv/edge/ws/edge_mcp_tools.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "link_test_helpers.hpp"
#include "mcp_test_helpers.hpp"
#include "router_test_helpers.hpp"

namespace dorv::edge::ws {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using dorv::testing::LogCapture;
using dorv::testing::TempDir;

// Records the tool calls reported to the page; answers screenshots with fixed bytes.
class ToolHost final : public testing::ToolCallHost {
 public:
  Result<std::vector<std::uint8_t>> take_screenshot() override { return std::vector<std::uint8_t>{0x89, 'P', 'N', 'G'}; }
};

// Reads the edge log back as tool entries. Every line must parse as JSON and carry kind "tool"; a
// line of another kind fails the expectation but its "entry" is still collected. A missing
// logs.jsonl gives an empty vector.
std::vector<Json> tool_log(const stdfs::path& data_dir) {
  std::vector<Json> out;
  // Tool records are written through a queue, so without this flush the file may not yet hold the
  // latest calls and the counts below would come up short.
  flush_edge_log();  // the tool records are queued
  std::ifstream in(data_dir / "logs.jsonl");
  for (std::string line; std::getline(in, line);) {
    Json record = Json::parse(line);
    EXPECT_EQ(record["kind"], "tool");
    out.push_back(record["entry"]);
  }
  return out;
}

// The record without its duration (checked to be a whole number of milliseconds).
Json without_duration(Json record) {
  // Durations differ from run to run. The value is only required to be an integer and is then
  // erased, so the rest of the record can be compared exactly.
  EXPECT_TRUE(record["durationMs"].is_number_integer()) << record;
  record.erase("durationMs");
  return record;
}

// One alias with a single http usage. The secrets_list test expects to see its usage back without
// "ca_pem", and the alias without provider, locator or account. `.value()` requires the JSON to
// parse into an alias.
SecretAlias alias_with_grants() {
  return SecretAlias::from_json(Json::parse(R"({
    "alias": "github", "provider": "native", "locator": "vault-item-7", "account": "me@example.com",
    "fields": ["token"], "url": "https://github.com", "label": null,
    "usages": [{"kind": "http", "origin": "https://api.github.com", "methods": ["GET"], "paths": ["/user"],
                "auth": {"mode": "bearer", "field": "token"}, "allow_private": false, "allowed_headers": [],
                "ca_pem": "-----BEGIN CERTIFICATE-----"}]})"))
      .value();
}

// The exact usage text that secrets_list puts after its aliases. It is shared by the empty-catalog
// check and the one-alias check.
constexpr const char* kUsageText =
    "Use secret://<alias>/<field> only with its configured executor, destination and operation. "
    "secret_http_request returns numeric HTTP status only.";

// Calls edge_mcp_dispatch directly, with no link. Replies land in a capturing outbox, so each test
// compares the exact frames text for text.
class EdgeMcpDispatch : public ::testing::Test {
 protected:
  // No configured server, no route, no secret, no consent; whatever the test sets is put back.
  testing::ScopedEdgeMcpState state;
  // The data folder given to LinkContext. tool_log reads logs.jsonl from here.
  TempDir data{"dorv-edge-mcp"};
  // Shared so the fixture can still read the host's records after each dispatch has passed it into
  // LinkContext.
  std::shared_ptr<ToolHost> host = std::make_shared<ToolHost>();
  router_testing::CollectedOutbox outbox;

  // Appends under the catalog's lock, taken with co_await, so run it through rt::block_on. The
  // alias stays in the catalog for the rest of the test.
  static rt::Task<void> install(SecretAlias alias) {
    auto& catalog = edge_secret_catalog();
    auto guard = co_await catalog.lock.lock();
    catalog.aliases.push_back(std::move(alias));
  }

  // Dispatches one payload and answers the frames it queued.
  std::vector<std::string> dispatch(const std::string& payload) {
    // Cleared first, so the returned frames belong to this payload only and not to an earlier
    // dispatch.
    outbox.clear();
    Json value = Json::parse(payload);
    // rt::block_on waits for the whole dispatch coroutine, including any tool it runs, before the
    // frames are read.
    rt::block_on(edge_mcp_dispatch(LinkContext{data.path(), false, host}, outbox.sender(), std::move(value)));
    outbox.drain();
    return outbox.frames();
  }
};

// Table of payload and exact reply. Initialize echoes a string protocolVersion, even "any text",
// and answers 2025-06-18 when it is missing or not a string. Any id is echoed unchanged, including
// an object and 18446744073709551615. A missing or non-string method gets -32601 with an empty
// name. "Ping" shows that method names match case-sensitively.
TEST_F(EdgeMcpDispatch, AnswersEachMethodWithTheExactFrame) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2024-11-05"}})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":1,"result":{"protocolVersion":"2024-11-05","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"dorv-desktop","version":"0.26.0"}}}})"},
      {R"({"jsonrpc":"2.0","id":2,"method":"initialize"})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":2,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"dorv-desktop","version":"0.26.0"}}}})"},
      {R"({"jsonrpc":"2.0","id":3,"method":"initialize","params":{"protocolVersion":7}})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":3,"result":{"protocolVersion":"2025-06-18","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"dorv-desktop","version":"0.26.0"}}}})"},
      {R"({"jsonrpc":"2.0","id":4,"method":"initialize","params":{"protocolVersion":"any text"}})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":4,"result":{"protocolVersion":"any text","capabilities":{"tools":{},"resources":{}},"serverInfo":{"name":"dorv-desktop","version":"0.26.0"}}}})"},
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":7,"result":{}}})"},
      {R"({"jsonrpc":"2.0","id":"p-1","method":"ping"})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":"p-1","result":{}}})"},
      {R"({"jsonrpc":"2.0","id":{"k":[1]},"method":"ping"})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":{"k":[1]},"result":{}}})"},
      {R"({"jsonrpc":"2.0","id":18446744073709551615,"method":"ping"})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":18446744073709551615,"result":{}}})"},
      {R"({"jsonrpc":"2.0","id":8})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":8,"error":{"code":-32601,"message":"Method not found: "}}})"},
      {R"({"jsonrpc":"2.0","id":9,"method":["ping"]})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"Method not found: "}}})"},
      {R"({"jsonrpc":"2.0","id":10,"method":"prompts/list"})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":10,"error":{"code":-32601,"message":"Method not found: prompts/list"}}})"},
      {R"({"jsonrpc":"2.0","id":11,"method":"Ping"})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":11,"error":{"code":-32601,"message":"Method not found: Ping"}}})"},
      // No configured server, no secret, no consent.
      {R"({"jsonrpc":"2.0","id":12,"method":"tools/list"})", R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":12,"result":{"tools":[]}}})"},
      {R"({"jsonrpc":"2.0","id":13,"method":"resources/list"})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":13,"result":{"resources":[]}}})"},
      {R"({"jsonrpc":"2.0","id":14,"method":"resources/read","params":{"uri":"x://y"}})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":14,"error":{"code":-32002,"message":"unknown resource: x://y"}}})"},
      {R"({"jsonrpc":"2.0","id":15,"method":"resources/read","params":{"uri":"secret://a/b"}})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":15,"error":{"code":-32002,"message":"unknown resource: secret://a/b"}}})"},
      {R"({"jsonrpc":"2.0","id":16,"method":"resources/read","params":[1]})",
       R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":16,"error":{"code":-32002,"message":"unknown resource: "}}})"},
  };
  // Each request must produce exactly one frame. ASSERT stops at the first payload that yields
  // none or several, before frames[0] is read.
  for (const auto& [payload, frame] : cases) {
    auto frames = dispatch(payload);
    ASSERT_EQ(frames.size(), 1u) << payload;
    EXPECT_EQ(frames[0], frame) << payload;
  }
  // Notifications and what is not a request: nothing is done, nothing is sent.
  for (const std::string payload : {R"({"jsonrpc":"2.0","method":"tools/call","params":{"name":"screenshot"}})",
                                    R"({"jsonrpc":"2.0","id":null,"method":"ping"})",
                                    R"({"jsonrpc":"2.0","method":"notifications/initialized"})", "[1,2]", "\"ping\"", "5",
                                    "null"}) {
    // Covers a request without an id, an id of null, and payloads that are not objects: each is
    // dropped with no frame at all.
    EXPECT_TRUE(dispatch(payload).empty()) << payload;
  }
  // A screenshot call that ran would have left a record with the host. None shows the id-less
  // tools/call was not executed, not merely left unanswered.
  EXPECT_TRUE(host->records().empty());  // the screenshot notification was not executed
}

TEST_F(EdgeMcpDispatch, BuiltInToolsAndTheirRecords) {
  // Yields the call's "result", or a null Json when no frame came, so a missing reply fails the
  // comparisons below instead of indexing an empty vector.
  auto call = [this](const std::string& name) {
    auto frames = dispatch(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":")" + name + R"("}})");
    EXPECT_EQ(frames.size(), 1u);
    return frames.empty() ? Json() : Json::parse(frames[0])["payload"]["result"];
  };
  // The shape every built-in refusal takes: one text content item and isError true, inside a
  // successful JSON-RPC result rather than an error.
  auto error_result = [](const std::string& text) {
    return Json{{"content", Json::array({Json{{"type", "text"}, {"text", text}}})}, {"isError", true}};
  };
  // Consent is off at start. The refusal still counts as a call and gets a record, the first of
  // the six expected below.
  EXPECT_EQ(call("screenshot"), error_result("the screenshot tool is not enabled on this machine"));
  // Without arguments (an empty object): no reference or url.
  EXPECT_EQ(call("secret_http_request"), error_result("invalid authenticated HTTP request"));
  EXPECT_EQ(call("secret_browser"), error_result("invalid protected browser request"));
  // secrets_list succeeds even on an empty catalog; its text is a JSON document with an empty
  // alias list.
  Json listed = call("secrets_list");
  EXPECT_EQ(listed["isError"], false);
  EXPECT_EQ(listed["content"][0]["text"], std::string(R"({"aliases":[],"usage":")") + kUsageText + "\"}");

  set_screenshot_consent(true);
  // With consent, the host's four fixed bytes come back base64-encoded as one image item.
  EXPECT_EQ(call("screenshot").dump(),
            R"({"content":[{"type":"image","data":"iVBORw==","mimeType":"image/png"}],"isError":false})");

  // A catalog with an alias: its grants without "ca_pem", never provider, locator or account.
  rt::block_on(install(alias_with_grants()));
  // The content text is itself JSON. Parsing it and dumping it again compares the key order too.
  // "needs_configuration" is added, and "ca_pem" and the provider details are left out.
  Json text = Json::parse(call("secrets_list")["content"][0]["text"].get<std::string>());
  EXPECT_EQ(text.dump(),
            std::string(R"({"aliases":[{"usages":[{"kind":"http","origin":"https://api.github.com","methods":["GET"],)") +
                R"("paths":["/user"],"auth":{"mode":"bearer","field":"token"},"allow_private":false,"allowed_headers":[]}],)" +
                R"("needs_configuration":false,"alias":"github","fields":["token"],"url":"https://github.com","label":null}],)" +
                R"("usage":")" + kUsageText + "\"}");

  // One record per call, in the edge log and to the page alike.
  std::vector<Json> expected = {
      Json::parse(R"({"tool":"screenshot","status":"error","error":"the screenshot tool is not enabled on this machine"})"),
      Json::parse(R"({"tool":"secret_http_request","status":"error","error":"invalid authenticated HTTP request"})"),
      Json::parse(R"({"tool":"secret_browser","status":"error","error":"invalid protected browser request"})"),
      Json::parse(R"({"tool":"secrets_list","status":"ok"})"),
      Json::parse(R"({"tool":"screenshot","status":"ok"})"),
      Json::parse(R"({"tool":"secrets_list","status":"ok"})"),
  };
  // Six calls were made above: four before consent, one screenshot with consent, one secrets_list
  // after install. Refusals count as well.
  auto logged = tool_log(data.path());
  auto reported = host->records();
  ASSERT_EQ(logged.size(), expected.size());
  ASSERT_EQ(reported.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(without_duration(logged[i]), expected[i]) << i;
    // The host receives the same record, duration included, as the log does.
    EXPECT_EQ(logged[i], reported[i]) << i;
    // The record must start with its "tool" key, which checks key order as well as content.
    EXPECT_EQ(logged[i].begin().key(), "tool");
  }
}

// Built-ins appear in tools/list only when due: none at first, screenshot once consent is given,
// and the three secret tools once an alias exists. They come in a fixed order with screenshot
// last.
TEST_F(EdgeMcpDispatch, ToolsListShowsTheBuiltInsThatAreDue) {
  auto names = [this] {
    auto frames = dispatch(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})");
    std::vector<std::string> out;
    // `at(0)` throws if the listing sent no frame, rather than reading past an empty vector.
    Json reply = Json::parse(frames.at(0));
    for (const auto& tool : reply["payload"]["result"]["tools"]) out.push_back(tool["name"]);
    return out;
  };
  EXPECT_TRUE(names().empty());
  set_screenshot_consent(true);
  EXPECT_EQ(names(), (std::vector<std::string>{"screenshot"}));
  rt::block_on(install(alias_with_grants()));
  EXPECT_EQ(names(), (std::vector<std::string>{"secrets_list", "secret_http_request", "secret_browser", "screenshot"}));
}

// edge_mcp_tool_definitions is a pure function of tools, per-server filters and two flags. It
// returns the listed definitions and the name-to-server route map, so each case checks both.
TEST(EdgeMcpToolDefinitions, FiltersTagsRoutesAndBuiltIns) {
  auto tool = [](std::string server, std::string name) {
    return mcp::McpToolEntry{std::move(server), std::move(name), "d", Json{{"type", "object"}}};
  };
  using Filters = std::unordered_map<std::string, mcp::McpServerFilter>;
  // One row per scenario. `what` labels failures, and `routes` is the expected route map.
  struct Case {
    std::string what;
    std::vector<mcp::McpToolEntry> tools;
    Filters filters;
    bool secrets = false, screenshot = false;
    // Tags are folded into the name string, so one vector comparison checks names, tag order and
    // listing order together.
    std::vector<std::string> listed;  // "name" or "name#tag1,tag2"
    ToolRouteMap routes;
  };
  // An empty allow-list hides everything, while nullopt allows all. Filters apply only to their
  // own server, so tool "x" of server "z" passes. Two servers with one name are both listed but
  // routed to the later one. A server's "screenshot" is listed beside the built-in and keeps its
  // route.
  const std::vector<Case> cases = {
      {"nothing", {}, {}, false, false, {}, {}},
      {"allow-list", {tool("a", "x"), tool("a", "y")}, Filters{{"a", {{}, std::vector<std::string>{"x"}}}}, false, false,
       {"x"}, {{"x", "a"}}},
      {"empty allow-list", {tool("a", "x")}, Filters{{"a", {{}, std::vector<std::string>{}}}}, false, false, {}, {}},
      {"no allow-list", {tool("a", "x"), tool("a", "y")}, Filters{{"a", {{}, std::nullopt}}}, false, false, {"x", "y"},
       {{"x", "a"}, {"y", "a"}}},
      {"exact names", {tool("a", "X")}, Filters{{"a", {{}, std::vector<std::string>{"x"}}}}, false, false, {}, {}},
      {"unknown server", {tool("z", "x")}, Filters{{"a", {{"t"}, std::vector<std::string>{}}}}, false, false, {"x"},
       {{"x", "z"}}},
      {"tags", {tool("a", "x")}, Filters{{"a", {{"t1", "t2"}, std::nullopt}}}, false, false, {"x#t1,t2"}, {{"x", "a"}}},
      {"two servers, one name: the later route wins", {tool("a", "search"), tool("b", "search")}, {}, false, false,
       {"search", "search"}, {{"search", "b"}}},
      {"a server tool named screenshot", {tool("a", "screenshot")}, {}, false, true, {"screenshot", "screenshot"},
       {{"screenshot", "a"}}},
      {"built-ins in order", {tool("a", "x")}, {}, true, true,
       {"x", "secrets_list", "secret_http_request", "secret_browser", "screenshot"}, {{"x", "a"}}},
      {"secret tools only", {}, {}, true, false, {"secrets_list", "secret_http_request", "secret_browser"}, {}},
  };
  for (const auto& c : cases) {
    // Each case gets fresh results; nothing is carried over from one call to the next.
    auto [tools, routes] = edge_mcp_tool_definitions(c.tools, c.filters, c.secrets, c.screenshot);
    std::vector<std::string> listed;
    for (const auto& t : tools) {
      std::string entry = t["name"];
      // Only tools from a filter with tags get a "tags" key. Untagged entries stay plain names.
      if (t.contains("tags")) {
        entry += "#";
        // Comma-joins the tags without a leading separator: tags t1 and t2 give "x#t1,t2".
        for (std::size_t i = 0; i < t["tags"].size(); ++i) entry += (i ? "," : "") + t["tags"][i].get<std::string>();
      }
      listed.push_back(entry);
    }
    EXPECT_EQ(listed, c.listed) << c.what;
    EXPECT_EQ(routes, c.routes) << c.what;
  }
  // Key orders and the built-ins' schemas, byte for byte.
  auto [tools, routes] = edge_mcp_tool_definitions({tool("a", "x")}, Filters{{"a", {{"t"}, std::nullopt}}}, true, true);
  // Server tools keep name, description and inputSchema first, with tags last.
  EXPECT_EQ(tools[0].dump(), R"({"name":"x","description":"d","inputSchema":{"type":"object"},"tags":["t"]})");
  // Index 1 is secrets_list in the fixed built-in order; it takes no arguments.
  EXPECT_EQ(tools[1]["inputSchema"].dump(), R"({"type":"object","properties":{}})");
  // secret_http_request requires reference and url, rejects unknown properties, defaults method to
  // GET, and takes an optional body of up to 64 KiB.
  EXPECT_EQ(tools[2]["inputSchema"].dump(),
            R"({"type":"object","additionalProperties":false,"required":["reference","url"],"properties":{"reference":{"type":"string"},"url":{"type":"string"},"method":{"type":"string","default":"GET"},"headers":{"type":"object","additionalProperties":{"type":"string"}},"body":{"type":"string","description":"Optional UTF-8 request body, up to 64 KiB"}}})");
  // secret_browser requires only reference; operation is one of four values and defaults to login.
  EXPECT_EQ(tools[3]["inputSchema"].dump(),
            R"({"type":"object","additionalProperties":false,"required":["reference"],"properties":{"reference":{"type":"string"},"operation":{"type":"string","enum":["login","action","status","close"],"default":"login"},"action":{"type":"string"}}})");
  EXPECT_EQ(tools[4].dump(),
            R"({"name":"screenshot","description":"Capture the user's primary screen and return it as an image, so you can see what is on their display and help with it. Use it when the user refers to something on their screen, asks for help with what they're looking at, or when seeing the screen would let you assist. Captures the whole primary display.","inputSchema":{"type":"object","properties":{}}})");
  // These long descriptions are checked only at one end, not byte for byte.
  EXPECT_TRUE(tools[2]["description"].get<std::string>().starts_with("Execute an HTTPS operation using a locally"));
  EXPECT_TRUE(tools[3]["description"].get<std::string>().ends_with("Submission status does not prove authentication."));
}

// ---- Over the link ----------------------------------------------------------------------------

// How many local operations may run at once when none does.
constexpr std::size_t kAllPermits = mcp::kLocalOperationPermits;

// Runs whole requests over a real link. The service peer sends MCP frames, the edge forwards them
// to real child servers, and the test reads the peer's replies, logs.jsonl and files the scripted
// server writes.
class EdgeMcpOverTheLink : public ::testing::Test {
 protected:
  // Each test starts as a process that has listed nothing: a route left by another test's
  // listing would send a call to a server this test never started.
  testing::ScopedEdgeMcpState state;
  // The edge's data folder; tool records go to logs.jsonl here.
  TempDir data{"dorv-edge-mcp-link"};
  // Working folder for the child servers. It also holds the files the tests exchange with the
  // scripted server: "gate", "calls" and "count".
  TempDir temp{"dorv-edge-mcp-servers"};
  std::shared_ptr<ToolHost> host = std::make_shared<ToolHost>();
  std::unique_ptr<testing::ServicePeer> peer;
  // Request ids start at 100. Ids 1 and "slow-1", used by the gated calls, therefore never get a
  // reply from an ordinary request.
  int next_id = 100;

  void SetUp() override {
    // A child server that exits while the edge writes to its pipe would otherwise raise SIGPIPE,
    // and its default action ends the test process.
    mcp::testing::ignore_sigpipe();
    peer = std::make_unique<testing::ServicePeer>(testing::ServicePeer::Options{});
    LinkOptions options = testing::steady_link_options(std::chrono::seconds(30));
    ws_connect(LinkContext{data.path(), false, host}, peer->url(), "token", options);
    // Waits for the link's first "open" event. An ASSERT in SetUp skips the test body, so no test
    // runs without a connection.
    ASSERT_FALSE(peer->wait_for("open", 1, testing::kEventLimit).empty());
  }
  void TearDown() override {
    ws_disconnect();
    // Stopping the servers ends any call still running. The permit check that follows relies on
    // this.
    rt::block_on(mcp::stop_all_mcp_servers());
    // An operation that outlived its request ends with its server: its permit is back by now.
    EXPECT_TRUE(operations_idle()) << mcp::local_operation_permits().available() << " permits free";
  }

  // Waits until no local operation runs (every permit is free again).
  static bool operations_idle(std::chrono::milliseconds limit = 60s) {
    // Polls until every permit is free again or `limit` passes. The 60-second default leaves room
    // for a child server to finish.
    return router_testing::eventually([] { return mcp::local_operation_permits().available() == kAllPermits; }, limit);
  }
  // The tools/call requests the scripted server received so far (its --record file).
  std::vector<Json> server_calls() {
    std::vector<Json> out;
    // The scripted server appends each tools/call it receives to this file when started with
    // --record. A missing file gives an empty vector.
    std::ifstream in(temp.path() / "calls");
    for (std::string line; std::getline(in, line);) {
      // Lines that do not parse, such as one still being written, are skipped rather than failing
      // the test.
      if (auto value = parse_json(line)) out.push_back(std::move(*value));
    }
    return out;
  }
  // Sends a "slow" call that the server answers only once `open_gate()` was called.
  void send_gated_call(const Json& id) {
    // The slow tool gets the gate file's path as an argument. open_gate creates that file later.
    Json params = {{"name", "slow"}, {"arguments", {{"gate", path("gate")}}}};
    Json payload = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"}, {"params", params}};
    // Sent as a raw frame instead of through request(), because request() would block waiting for
    // a reply the server holds back.
    peer->send(to_compact(Json{{"type", "mcp"}, {"payload", payload}}));
  }
  // Constructing the ofstream creates the empty gate file; the temporary closes it at the end of
  // the statement.
  void open_gate() { std::ofstream(temp.path() / "gate").flush(); }

  // Starts `servers` and fails the test with the reason of any that did not start: what follows
  // would only fail on the missing server's silence. Call it with ASSERT_NO_FATAL_FAILURE.
  void sync(const Json& servers) {
    mcp::McpSyncOptions o;
    o.launch = mcp::default_launch_environment("dorv-test");
    // A fixed tool path, so the children find node through /usr/bin or /bin regardless of the test
    // runner's environment.
    o.launch.tool_path = [] { return std::string("/usr/bin:/bin"); };
    o.launch.temp_dir = temp.path();
    o.initialize_limit = mcp::testing::kServerStartBound;
    o.exit_grace = 1s;
    std::vector<McpServerConfig> configs;
    // `.value()` makes a malformed test config fail at once instead of silently dropping a server.
    for (const auto& item : servers) configs.push_back(McpServerConfig::from_json(item).value());
    rt::block_on(mcp::mcp_sync_servers(std::move(configs), o));
    const auto& tables = mcp::mcp_server_tables();
    for (const auto& item : servers) {
      // Disabled servers, which are servers without "enabled", are not expected to run and are not
      // checked.
      if (!item.value("enabled", false)) continue;
      const std::string id = item["id"];
      const auto error = tables.errors.find(id);
      // Google Test evaluates the streamed message only when the assertion fails. `error->second`
      // is therefore read only when an error entry was found.
      ASSERT_TRUE(error == tables.errors.end()) << "server " << id << " did not start: " << error->second;
      ASSERT_TRUE(tables.running.contains(id)) << "server " << id << " is not running";
    }
  }
  // Runs the scripted server under node, with `flags` appended after its script path.
  static Json scripted(const std::string& id, std::vector<std::string> flags = {}) {
    Json args = Json::array({mcp::testing::scripted_server_path().string()});
    for (auto& flag : flags) args.push_back(flag);
    return Json{{"id", id}, {"name", "server " + id}, {"command", "node"}, {"args", args}, {"enabled", true}};
  }
  static Json everything(const std::string& id) {
    return Json{{"id", id}, {"name", "server " + id}, {"command", "node"},
                {"args", {mcp::testing::everything_server_path().string(), "stdio"}}, {"enabled", true}};
  }
  std::string path(const std::string& name) { return (temp.path() / name).string(); }

  // The replies the service received for `id`, so far.
  std::vector<Json> replies(const Json& id) { return testing::mcp_replies(*peer, id); }
  // Sends a request and waits for its one reply's payload.
  Json request(const std::string& method, const Json& params = nullptr,
               std::chrono::milliseconds limit = testing::kEventLimit) {
    // Each request takes the next id and increments it. The ping check below rebuilds the id of
    // its own request as `next_id - 1`.
    return testing::mcp_request(*peer, next_id++, method, params, limit);
  }
  Json call_tool(const std::string& name, const Json& arguments = Json::object(),
                 std::chrono::milliseconds limit = testing::kEventLimit) {
    // Returns only the "result" of the reply. Tool failures arrive there with isError true, not as
    // JSON-RPC errors.
    return request("tools/call", Json{{"name", name}, {"arguments", arguments}}, limit)["result"];
  }
};

TEST_F(EdgeMcpOverTheLink, ListsAndForwardsToServerEverything) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({everything("e")})));
  Json tools = request("tools/list")["result"]["tools"];
  std::vector<std::string> names;
  for (const auto& tool : tools) names.push_back(tool["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "echo"), names.end());
  // Screenshot consent is off in this fixture, so the built-in is absent and only the server's
  // tools are listed.
  EXPECT_EQ(std::find(names.begin(), names.end(), "screenshot"), names.end());

  Json echoed = call_tool("echo", Json{{"message", "over the link"}});
  EXPECT_EQ(echoed.dump(), R"({"content":[{"type":"text","text":"Echo: over the link"}],"isError":false})");
  // An unknown name is answered as a tool error. The log records the bare reason "unknown tool"
  // without the name.
  Json unknown = call_tool("nope");
  EXPECT_EQ(unknown.dump(), R"({"content":[{"type":"text","text":"unknown tool: nope"}],"isError":true})");

  auto logged = tool_log(data.path());
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_EQ(without_duration(logged[0]), Json::parse(R"({"tool":"echo","status":"ok"})"));
  EXPECT_EQ(without_duration(logged[1]), Json::parse(R"({"tool":"nope","status":"error","error":"unknown tool"})"));
  // The page is told of the same two records, durations and all.
  EXPECT_EQ(host->records(), logged);

  // Resources: a list, then a read of one listed URI.
  Json resources = request("resources/list")["result"]["resources"];
  ASSERT_FALSE(resources.empty());
  std::string uri = resources[0]["uri"];
  Json read = request("resources/read", Json{{"uri", uri}});
  // The read is forwarded to the server that listed the URI, and the content carries the URI back.
  EXPECT_EQ(read["result"]["contents"][0]["uri"], uri) << read;
}

TEST_F(EdgeMcpOverTheLink, AnUnknownNameRefreshesOnceAndSecretReferencesNeverLeave) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted(
      "s", {"--count", path("count"), "--record", path("calls"), "--resources", "2", "--secret-resource"})})));
  // No listing yet: the call's miss refreshes the routes once, then forwards.
  EXPECT_EQ(call_tool("echo", Json{{"message", "x"}})["content"][0]["text"], "Echo: x");
  // The scripted server writes one line per request method to the count file. Counting exact lines
  // gives how often each method reached it.
  auto count = [this](const std::string& method) {
    std::ifstream in(temp.path() / "count");
    int n = 0;
    for (std::string line; std::getline(in, line);) n += line == method;
    return n;
  };
  // A call before any tools/list triggers exactly one listing to build the routes, after which
  // echo is forwarded.
  EXPECT_EQ(count("tools/list"), 1);
  EXPECT_EQ(call_tool("missing")["content"][0]["text"], "unknown tool: missing");
  // A name still unknown after routes exist refreshes once more, then answers "unknown tool"; the
  // count goes from 1 to 2.
  EXPECT_EQ(count("tools/list"), 2);

  // A reference found in a value, even nested inside arrays and objects, gets this message. One
  // found in a key gets the next.
  const std::string in_value = "secret references require the authenticated HTTP or protected browser executor";
  const std::string in_name = "secret references are not ordinary tool arguments";
  Json nested = call_tool("args", Json{{"deep", {1, {{"k", {"secret://github/token"}}}}}});
  EXPECT_EQ(nested.dump(), R"({"content":[{"type":"text","text":")" + in_value + R"("}],"isError":true})");
  Json named = call_tool("args", Json{{"headers", {{"secret://github/token", "x"}}}});
  EXPECT_EQ(named["content"][0]["text"], in_name);
  std::ifstream calls(temp.path() / "calls");
  std::string line;
  ASSERT_TRUE(std::getline(calls, line)) << "the server recorded no call";
  EXPECT_EQ(parse_json(line).value_or(Json())["name"], "echo") << line;
  // The calls file holds only the first echo. Both refused "args" calls were stopped before
  // reaching the server.
  EXPECT_FALSE(std::getline(calls, line)) << "the server heard of a secret reference: " << line;

  // A read before any resource listing refreshes implicitly.
  Json read = request("resources/read", Json{{"uri", "scripted://r/2"}});
  // No resources/list was sent yet. The read triggers one listing, which the count check below
  // confirms, and is then forwarded.
  EXPECT_EQ(read["result"]["contents"][0]["text"], "resource 2") << read;
  EXPECT_EQ(count("resources/list"), 1);
  // A listed URI holding a reference is refused before the server is asked.
  Json refused = request("resources/read", Json{{"uri", "scripted://r/secret://hidden"}});
  // Refused with -32002 and the value message, even though the URI was listed, so the server never
  // sees it.
  EXPECT_EQ(refused["error"].dump(), R"({"code":-32002,"message":")" + in_value + R"("})");
}

// Requests, their tasks and the servers' sessions share the link's one loop: whatever a request
// task sends once its inner call has ended is queued before the answer to any call made after
// that end. So a later call's answer is where "nothing was sent" is read.
TEST_F(EdgeMcpOverTheLink, ACancelledCallSendsNothingAndWritesNoRecord) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("s", {"--record", path("calls")})})));
  // The scripted server lists 13 tools. The listing also sets up the route that "slow" needs.
  ASSERT_EQ(request("tools/list")["result"]["tools"].size(), 13u);
  send_gated_call("slow-1");
  // Waiting until the server records the call makes sure the call is in progress, and holding a
  // permit, before the cancel is sent.
  ASSERT_TRUE(router_testing::eventually([this] { return server_calls().size() == 1; }, testing::kEventLimit));
  EXPECT_EQ(mcp::local_operation_permits().available(), kAllPermits - 1);
  // A notification naming the gated request's id; the edge must stay silent about "slow-1" from
  // here on.
  peer->send(R"({"type":"mcp","payload":{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"slow-1"}}})");
  // The connection keeps serving; the inner call runs on, holding its permit until its end.
  Json pong = request("ping");
  // The ping is answered with its own id, showing the link still serves while the cancelled call
  // runs on.
  EXPECT_EQ(pong, Json::parse(R"({"jsonrpc":"2.0","id":)" + std::to_string(next_id - 1) + R"(,"result":{}})"));
  // Cancelling did not free the permit, because the server-side call is still blocked at the gate.
  EXPECT_EQ(mcp::local_operation_permits().available(), kAllPermits - 1);
  open_gate();
  ASSERT_TRUE(operations_idle());
  // Per the note above, any late reply to "slow-1" would have been queued before this answer, so
  // checking replies now is conclusive.
  EXPECT_EQ(call_tool("echo", Json{{"message", "after"}})["content"][0]["text"], "Echo: after");
  EXPECT_TRUE(replies("slow-1").empty());
  auto logged = tool_log(data.path());
  // Only echo is logged. The cancelled call left no record, neither in the log nor with the host.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["tool"], "echo");
  EXPECT_EQ(host->records(), logged);
}

TEST_F(EdgeMcpOverTheLink, TheConnectionEndingMidCallSendsNothingAndWritesNoRecord) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("s", {"--record", path("calls")})})));
  request("tools/list");
  send_gated_call(1);
  ASSERT_TRUE(router_testing::eventually([this] { return server_calls().size() == 1; }, testing::kEventLimit));
  // An instruction to the service peer to drop the connection while the gated call is still inside
  // the server.
  peer->send("!drop");
  // The edge reconnects by itself; the peer sees a second "open" event.
  ASSERT_EQ(peer->wait_for("open", 2, testing::kEventLimit).size(), 2u) << "the link did not come back";
  open_gate();
  ASSERT_TRUE(operations_idle());
  EXPECT_EQ(call_tool("echo", Json{{"message", "after"}})["content"][0]["text"], "Echo: after");
  // No reply for id 1 reached the peer over either connection, though the server finished the call
  // after the gate opened.
  EXPECT_TRUE(replies(1).empty());
  auto logged = tool_log(data.path());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0]["tool"], "echo");
}

TEST_F(EdgeMcpOverTheLink, AHeldToolGateRefusesForwardingAndListingButNotTheSecretsList) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("s")})));
  set_screenshot_consent(true);
  LogCapture logs({"dorv_edge_core::mcp"});
  // Holding the write side of the tool gate refuses forwarding and server listing until release.
  // It must succeed here, since nothing else holds the gate.
  auto writer = mcp::tool_gate().try_write();
  ASSERT_TRUE(writer);
  Json tools = request("tools/list")["result"]["tools"];
  // Only the consented built-in screenshot remains; the server's tools are refused and the secret
  // tools are absent with an empty catalog.
  ASSERT_EQ(tools.size(), 1u);
  EXPECT_EQ(tools[0]["name"], "screenshot");
  auto texts = logs.texts();
  EXPECT_NE(std::find(texts.begin(), texts.end(), "mcp: list_tools refused: a protected browser session is active"),
            texts.end());
  // The refused listing left no routes, so echo is unknown even though its server is running.
  EXPECT_EQ(call_tool("echo")["content"][0]["text"], "unknown tool: echo");  // the refused listing emptied the routes
  // The built-in screenshot is refused as well while the gate is held, although it was listed
  // above.
  EXPECT_EQ(call_tool("screenshot")["content"][0]["text"], "a protected browser session is active");
  EXPECT_EQ(request("resources/list")["result"], Json::parse(R"({"resources":[]})"));
  // secrets_list does not need the gate and still answers.
  EXPECT_EQ(call_tool("secrets_list")["isError"], false);
  writer->release();
  set_screenshot_consent(false);
  // After release, the unknown name refreshes the routes as in the earlier test, and echo reaches
  // the server again.
  EXPECT_EQ(call_tool("echo", Json{{"message", "again"}})["content"][0]["text"], "Echo: again");
}

TEST_F(EdgeMcpOverTheLink, AnOversizedResultBecomesAToolErrorAndTheLinkStaysUp) {
  ASSERT_NO_FATAL_FAILURE(sync(Json::array({scripted("s")})));
  // (Megabytes through a child, the link and the stand-in's event lines: generous limits.)
  Json big = call_tool("big", Json{{"bytes", 9 * 1024 * 1024}}, 120s);
  EXPECT_EQ(big.dump(), R"({"content":[{"type":"text","text":"tool result exceeds the link's frame limit"}],"isError":true})");
  auto logged = tool_log(data.path());
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(without_duration(logged[0]),
            Json::parse(R"({"tool":"big","status":"error","error":"tool result exceeds the link's frame limit"})"));
  // The oversized result did not break the connection; a plain ping still gets its reply.
  EXPECT_EQ(request("ping")["result"], Json::object());
  // A result just under the limit still goes out whole.
  Json fits = call_tool("big", Json{{"bytes", 8 * 1024 * 1024 - 1000}}, 120s);
  EXPECT_EQ(fits["isError"], false);
  // The text arrives at its full length, 8 MiB less 1000 bytes, unshortened.
  EXPECT_EQ(fits["content"][0]["text"].get<std::string>().size(), 8u * 1024 * 1024 - 1000);
}

}  // namespace
}  // namespace dorv::edge::ws
