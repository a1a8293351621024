// "secret_http_request" over a real link: the service stand-in (tests/peers/link_service.py)
// calls the tool, the edge sends the authenticated request to the HTTPS stand-in on loopback
// (an IP destination, so nothing is resolved; the grant allows private addresses), and the
// audit and tool records land in a real logs.jsonl. The catalog is filled directly.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/secrets/http_executor.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "link_test_helpers.hpp"
#include "router_test_helpers.hpp"
#include "secret_exec_helpers.hpp"

namespace dorv::edge::ws {
namespace {

using namespace std::chrono_literals;
using namespace secret_testing;
using dorv::testing::TempDir;

const std::string kMarker = "LINK-MARKER-51c0";
// A stalled transfer left to itself ends at its own limits; here they are longer than any test
// runs, so that only the link giving the call up can end it, however long the machine takes.
constexpr auto kBeyondTheTest = std::chrono::hours(1);
// A locator of 32 'c' characters, served by the native reader that SetUp installs, with only its
// token field.
const std::string kLocator = "native://" + std::string(32, 'c');

// Reads the whole file in binary; a file that cannot be opened gives an empty string.
std::string slurp(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

using RecordsHost = testing::ToolCallHost;

class SecretHttpOverTheLink : public ::testing::Test {
 protected:
  TempDir data{"dorv-secret-link"};
  testing::TestCertificates certs{"IP:127.0.0.1"};
  SecretHttpsPeer https{Json{{"/empty", {{"status", 204}}}, {"/stall", {{"announce", 1000}, {"stall", true}}}}, certs.cert_file,
                        certs.key_file};
  // Collects the tool-call records the link reports; a successful or refused call adds one, while
  // a cancelled or dropped call adds none.
  std::shared_ptr<RecordsHost> host = std::make_shared<RecordsHost>();
  std::unique_ptr<testing::ServicePeer> peer;
  // Numeric JSON-RPC ids; request() takes the next one, and a hand-built payload takes one too, so
  // no id repeats.
  int next_id = 1;

  void SetUp() override {
    install_native_secret_reader(native_reader_of({{kLocator, {{"token", kMarker}}}}));
    std::ifstream ca(certs.ca_file);
    const std::string origin = "https://127.0.0.1:" + std::to_string(https.port());
    set_active_catalog({alias_from(Json{{"alias", "api"},
                                        {"provider", "native"},
                                        {"locator", kLocator},
                                        {"fields", {"token"}},
                                        {"label", "API"},
                                        {"usages",
                                         {{{"kind", "http"},
                                           {"origin", origin},
                                           {"methods", {"GET"}},
                                           {"paths", {"/empty", "/stall"}},
                                           {"auth", {{"mode", "bearer"}, {"field", "token"}}},
                                           {"allow_private", true},
                                           {"allowed_headers", Json::array()},
                                           {"ca_pem", slurp(certs.ca_file)}}}}})});
    // Connects only after the reader and catalog are in place, so the first call already sees
    // them.
    connect();
  }
  void TearDown() override {
    ws_disconnect();
    set_active_catalog({});
    install_native_secret_reader(nullptr);
  }
  void connect() {
    // A new service peer on every connect; the link dials that peer's url.
    peer = std::make_unique<testing::ServicePeer>(testing::ServicePeer::Options{});
    LinkOptions options = testing::steady_link_options(std::chrono::seconds(30));
    // Both the execution limit and the transfer's own total are set to kBeyondTheTest and passed
    // to the link through the context, so a stalled call ends only by cancellation or a dropped
    // link.
    auto patient = std::make_shared<SecretHttpExecutorOptions>();
    patient->limit = kBeyondTheTest;
    patient->client.total = kBeyondTheTest;
    LinkContext context{data.path(), false, host};
    context.secret_http = std::move(patient);
    ws_connect(std::move(context), peer->url(), "token", options);
    // Waits up to 60 s for the peer to report the link open before any test sends.
    ASSERT_FALSE(peer->wait_for("open", 1, 60000ms).empty());
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(https.port()) + path; }

  std::vector<Json> replies(const Json& id) { return testing::mcp_replies(*peer, id); }
  // Sends a raw payload text and waits for its reply's payload.
  Json send(const std::string& payload_text, const Json& id) {
    peer->send(R"({"type":"mcp","payload":)" + payload_text + "}");
    std::vector<Json> got;
    if (!dorv::testing::eventually([&] { return !(got = replies(id)).empty(); })) return Json("(no reply)");
    return got[0]["payload"];
  }
  // Sends params only when given, since tools/list takes none.
  Json request(const std::string& method, const Json& params = nullptr) {
    const int id = next_id++;
    Json payload = Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
    if (!params.is_null()) payload["params"] = params;
    return send(to_compact(payload), id);
  }
  // Entries of one log kind: "secret" for audit records, "tool" for tool-call records.
  std::vector<Json> log_entries(const std::string& kind) const {
    std::vector<Json> out;
    for (const auto& line : read_edge_logs(data.path(), kind, 100)) out.push_back(line.at("entry"));
    return out;
  }
  bool eventually(const std::function<bool()>& check) { return dorv::testing::eventually(check); }
};

// Lists the tools, calls secrets_list and then makes three secret_http_request calls. The call in
// object form and the call in array form are each sent and audited. The call repeating "url" is
// refused with no request and no audit record, but it still gets a tool record.
TEST_F(SecretHttpOverTheLink, ListsCallsAndAudits) {
  std::vector<std::string> names;
  const Json listing = request("tools/list");
  for (const auto& tool : listing["result"]["tools"]) names.push_back(tool["name"]);
  EXPECT_NE(std::find(names.begin(), names.end(), "secret_http_request"), names.end()) << listing;
  EXPECT_NE(std::find(names.begin(), names.end(), "secrets_list"), names.end());

  // secrets_list answers with its listing as JSON text inside the first content item, and that
  // listing must omit the locator and ca_pem.
  Json listed = Json::parse(request("tools/call", Json{{"name", "secrets_list"}})["result"]["content"][0]["text"].get<std::string>());
  EXPECT_EQ(listed["aliases"][0]["alias"], "api");
  EXPECT_FALSE(listed["aliases"][0]["usages"][0].contains("ca_pem"));
  EXPECT_FALSE(listed["aliases"][0].contains("locator"));

  Json called = request("tools/call", Json{{"name", "secret_http_request"},
                                           {"arguments", {{"reference", "secret://api/token"}, {"url", url("/empty")}}}});
  EXPECT_EQ(called["result"].dump(), R"({"content":[{"type":"text","text":"{\"status\":204,\"success\":true}"}],"isError":false})");
  // The stand-in's report of a request may come after the answer it gave.
  ASSERT_TRUE(https.wait_requests(1));
  ASSERT_EQ(https.requests().size(), 1u);
  // Index 2 follows Host and Accept, as in the executor's header order.
  EXPECT_EQ(https.requests()[0]["headers"][2], Json({"authorization", "Bearer " + kMarker}));

  // The array form, and a repeated member (refused, not merged: nothing sent, no audit).
  Json array_form = request("tools/call", Json{{"name", "secret_http_request"},
                                               {"arguments", {"secret://api/token", url("/empty"), "GET"}}});
  EXPECT_EQ(array_form["result"]["isError"], false) << array_form;
  EXPECT_TRUE(https.wait_requests(2));
  const int id = next_id++;
  // Built by hand because a Json object cannot hold a repeated member; the link must refuse the
  // payload rather than keep either copy.
  Json repeated = send(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
                           R"(,"method":"tools/call","params":{"name":"secret_http_request","arguments":{"reference":"secret://api/token","url":")" +
                           url("/empty") + R"(","url":")" + url("/empty") + R"("}}})",
                       id);
  EXPECT_EQ(repeated["result"]["content"][0]["text"], "invalid authenticated HTTP request") << repeated;
  EXPECT_EQ(https.requests().size(), 2u);

  // Two audit records, for the object-form and array-form calls; the refused payload writes none.
  const auto audit = log_entries("secret");
  ASSERT_EQ(audit.size(), 2u);
  EXPECT_EQ(audit[0]["reference"], "secret://api/token");
  EXPECT_EQ(audit[0]["result"], "success");
  const auto tools = log_entries("tool");
  // Four tool records: secrets_list and the three secret_http_request calls, so tools/list writes
  // none and the refusal comes last.
  ASSERT_EQ(tools.size(), 4u);
  EXPECT_EQ(tools[3]["error"], "invalid authenticated HTTP request");
  EXPECT_EQ(host->records().size(), 4u);
  // The value went to the destination's wire only.
  EXPECT_EQ(slurp(data.path() / "logs.jsonl").find(kMarker), std::string::npos);
  for (const auto& record : host->records()) EXPECT_EQ(record.dump().find(kMarker), std::string::npos);
  // Every frame the service peer saw, replies included, must lack the value.
  for (const auto& event : peer->events("frame")) EXPECT_EQ(event.dump().find(kMarker), std::string::npos);
}

// A call stalled at /stall is ended first by a cancellation notice and then by a dropped
// connection. Each time the slot comes free, exactly one "cancelled" audit record is written, and
// no reply or tool record appears.
TEST_F(SecretHttpOverTheLink, CancelledAndDroppedCallsLeaveOneCancelledRecord) {
  const std::string stalled =
      R"(,"method":"tools/call","params":{"name":"secret_http_request","arguments":{"reference":"secret://api/token","url":")" +
      url("/stall") + R"("}}})";
  // The string ids "c1" and "c2" keep these calls apart from request()'s numeric ids, and
  // replies() looks them up later.
  peer->send(R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":"c1")" + stalled + "}");
  ASSERT_TRUE(https.wait_requests(1));
  EXPECT_EQ(authenticated_http_slots().in_use(), 1u);
  peer->send(R"({"type":"mcp","payload":{"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":"c1"}}})");
  EXPECT_TRUE(https.wait_closed(1, ::dorv::testing::kHangBound));
  EXPECT_TRUE(eventually([] { return authenticated_http_slots().in_use() == 0; }));
  // The call's record is written as it unwinds; a request answered after that shows that the
  // link had the time to send a reply, had there been one.
  EXPECT_TRUE(eventually([&] { return log_entries("secret").size() == 1; }));
  // request() returns a string only when no reply came, so a Json object here means the link is
  // serving again.
  EXPECT_FALSE(request("tools/list").is_string()) << "the link answers again";

  // The same during a dropped connection.
  peer->send(R"({"type":"mcp","payload":{"jsonrpc":"2.0","id":"c2")" + stalled + "}");
  ASSERT_TRUE(https.wait_requests(2));
  // Has the service peer drop the link in the middle of the stalled call.
  peer->send("!drop");
  EXPECT_TRUE(https.wait_closed(2, ::dorv::testing::kHangBound));
  EXPECT_TRUE(eventually([] { return authenticated_http_slots().in_use() == 0; }));
  EXPECT_TRUE(eventually([&] { return log_entries("secret").size() == 2; }));
  // The link reconnects by itself, and the second "open" event shows it did.
  ASSERT_GE(peer->wait_for("open", 2, 60000ms).size(), 2u) << "the link connects again";
  EXPECT_FALSE(request("tools/list").is_string()) << "the new connection answers";

  // Neither call was ever answered, on the old connection or on the new one.
  EXPECT_TRUE(replies("c1").empty());
  EXPECT_TRUE(replies("c2").empty());
  const auto audit = log_entries("secret");
  ASSERT_EQ(audit.size(), 2u);
  for (const auto& entry : audit) EXPECT_EQ(entry["result"], "cancelled");
  EXPECT_TRUE(log_entries("tool").empty());
  EXPECT_TRUE(host->records().empty());
}

}  // namespace
}  // namespace dorv::edge::ws
