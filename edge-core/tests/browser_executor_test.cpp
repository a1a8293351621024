// The protected-browser executor: the request reader, the peer comparison, the preflight
// against the HTTPS test site, the driver's malformed replies through the scripted fake driver,
// the gate's write side during a login, and the one-operation permit.
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>

#include <fstream>
#include <future>

#include "browser_driver_helpers.hpp"
#include "browser_session_helpers.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/secrets/browser.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "mcp_test_helpers.hpp"

namespace dorv::edge {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriverServer;
namespace ip = boost::asio::ip;

const std::string kReference = "secret://site/login";
// The password value used in these tests. Finding it in a driver call record or an audit entry
// fails the test.
const std::string kMarker = "zq-marker-8841-value";

// The gate counts as free when a read can be taken at once. An open session or a waiting login
// holds or wants the write side, so reads fail.
bool gate_free() { return mcp::tool_gate().try_read().has_value(); }

// Keeps only the inner entry of records whose kind is "secret". A missing log file gives an empty
// list.
std::vector<Json> audit_entries(const std::filesystem::path& dir) {
  std::vector<Json> out;
  std::ifstream in(dir / "logs.jsonl");
  std::string line;
  while (std::getline(in, line)) {
    auto entry = Json::parse(line);
    if (entry["kind"] == "secret") out.push_back(entry["entry"]);
  }
  return out;
}

// Arguments come as an object or as an array of reference, operation and action. An operation is a
// string or an object with a single member whose value is null. Unknown members, wrong types,
// "Login" in capitals, a repeated key and extra array items are all refused.
TEST(BrowserExecutor, RequestReaderTable) {
  struct Case {
    const char* arguments;
    std::optional<BrowserOperation> operation;  // nullopt: refused
    std::optional<std::string> action = std::nullopt;
  };
  const std::vector<Case> cases = {
      {R"({"reference":"secret://a/f"})", BrowserOperation::Login},
      {R"({"reference":"secret://a/f","operation":"status"})", BrowserOperation::Status},
      {R"({"reference":"secret://a/f","operation":{"close":null}})", BrowserOperation::Close},
      {R"({"reference":"secret://a/f","operation":"action","action":"next"})", BrowserOperation::Action, "next"},
      {R"({"reference":"secret://a/f","action":null})", BrowserOperation::Login},
      {R"(["secret://a/f"])", BrowserOperation::Login},
      {R"(["secret://a/f","action","next"])", BrowserOperation::Action, "next"},
      {R"(["secret://a/f",{"status":null},null])", BrowserOperation::Status},
      {R"({"reference":"secret://a/f","url":"https://x"})", std::nullopt},
      {R"({"operation":"login"})", std::nullopt},
      {R"({"reference":5})", std::nullopt},
      {R"({"reference":"secret://a/f","operation":"Login"})", std::nullopt},
      {R"({"reference":"secret://a/f","operation":null})", std::nullopt},
      {R"({"reference":"secret://a/f","operation":{"close":true}})", std::nullopt},
      {R"({"reference":"secret://a/f","operation":{"close":null,"login":null}})", std::nullopt},
      {R"({"reference":"secret://a/f","action":7})", std::nullopt},
      {R"({"reference":"secret://a/f","reference":"secret://a/f"})", std::nullopt},
      {R"([])", std::nullopt},
      {R"(["secret://a/f","login",null,1])", std::nullopt},
      {R"("secret://a/f")", std::nullopt},
  };
  for (const auto& c : cases) {
    // Repeated keys are kept so the reader can see the duplicate "reference" and refuse it.
    auto arguments = parse_json_keeping_repeats(c.arguments);
    ASSERT_TRUE(arguments) << c.arguments;
    auto read = read_browser_request(*arguments);
    if (!c.operation) {
      EXPECT_FALSE(read) << c.arguments;
      continue;
    }
    // When the read succeeds, the reference always comes back as given, along with the operation
    // and action from the table.
    ASSERT_TRUE(read) << c.arguments << ": " << read.error();
    EXPECT_EQ(read->reference, "secret://a/f");
    EXPECT_EQ(read->operation, *c.operation) << c.arguments;
    EXPECT_EQ(read->action, c.action) << c.arguments;
  }
  // Refusals are answered with one text and no audit record.
  dorv::testing::TempDir data;
  BrowserProviderContext context;
  context.data_dir = data.path();
  // A refused request gets one fixed error text and writes nothing to the audit log.
  auto refused = rt::block_on(secret_browser_call(Json{{"reference", "secret://a/f"}, {"url", "x"}}, context));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid protected browser request");
  EXPECT_TRUE(audit_entries(data.path()).empty());
}

TEST(BrowserExecutor, PeerComparisonTable) {
  // Builds an IPv6 address with the given scope id, since the comparison also looks at scope.
  auto v6 = [](const char* text, unsigned long scope) {
    auto address = ip::make_address_v6(text);
    address.scope_id(scope);
    return ip::address(address);
  };
  const CheckedAddressList checked = {{ip::make_address("127.0.0.1"), 8443}, {v6("fe80::1", 2), 443},
                                      {v6("2001:db8::5", 0), 443}};
  struct Case {
    CheckedAddress peer;
    bool matches;
  };
  const std::vector<Case> cases = {
      {{ip::make_address("127.0.0.1"), 8443}, true},
      {{ip::make_address("127.0.0.1"), 443}, false},
      {{ip::make_address("127.0.0.2"), 8443}, false},
      {{v6("fe80::1", 2), 443}, true},
      {{v6("fe80::1", 3), 443}, false},
      {{v6("fe80::1", 0), 443}, false},
      {{v6("2001:db8::5", 0), 443}, true},
      {{v6("::ffff:127.0.0.1", 0), 8443}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(browser_peer_matches(c.peer, checked), c.matches) << c.peer.ip.to_string() << " " << c.peer.port;
  }
}

// The login site, the fake driver as server "pb", a catalog with the alias "site" for them and
// a provider context whose resolver maps the site's name to 127.0.0.1.
class FakeLogin : public ::testing::Test {
 protected:
  // Ignores SIGPIPE so that writing to a driver pipe that has closed returns an error instead of
  // killing the test process.
  void SetUp() override { mcp::testing::ignore_sigpipe(); }

  // The driver calls' limits ten times the product's: a close that waited for its limit, not
  // for the driver's answer, would not end within the tests' waits.
  testing::ScopedBrowserClock slow_{std::make_shared<testing::ScaledBrowserClock>(1, 10)};

  // Starts a new fake driver with the script, points the alias's grant at the site's page,
  // /session, its certificate and the private grant, then installs the catalog.
  void start(Json script, std::string page = "/good", bool allow_private = true) {
    driver_.emplace("pb", std::move(script));
    alias_ = testing::test_alias("pb", site_.origin());
    auto& grant = std::get<BrowserGrant>(alias_.usages.front().grant);
    grant.page_url = site_.url(page);
    grant.submit_url = site_.url("/session");
    grant.allow_private = allow_private;
    grant.ca_pem = site_.cert_pem();
    testing::install_catalog({alias_});
  }

  BrowserProviderContext context(int port = 0) {
    BrowserProviderContext out;
    out.data_dir = data_.path();
    const int target = port ? port : site_.port();
    out.resolve = [target](const std::string& host, std::uint16_t) -> Result<CheckedAddressList> {
      if (host != "login.example.test") return Err("unknown host");
      return CheckedAddressList{{ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(target)}};
    };
    // The "password" field resolves to kMarker, and any other field resolves to "bob".
    out.fetch = [](const SecretAlias&, std::string field) -> rt::Task<Result<std::string>> {
      co_return field == "password" ? kMarker : std::string("bob");
    };
    return out;
  }

  // Blocks until the call finishes, using the fixture's gate wait. Tests can shorten that wait
  // before calling.
  Result<Json> run(Json arguments, int port = 0) {
    auto provider = context(port);
    provider.gate_wait = gate_wait_;
    return rt::block_on(secret_browser_call(std::move(arguments), std::move(provider)));
  }

  // The lines the fake driver got on its private pipe, each one parsed.
  std::vector<Json> private_lines() {
    std::vector<Json> out;
    for (const auto& record : driver_->records()) {
      if (record.contains("private")) out.push_back(Json::parse(record["private"].get<std::string>()));
    }
    return out;
  }

  // The name of the most recent tool call the fake driver received, or "" if there was none.
  std::string last_call() {
    std::string last;
    for (const auto& record : driver_->records()) {
      if (record.contains("call")) last = record["call"].get<std::string>();
    }
    return last;
  }

  // Counts HEAD requests to the site, which are the preflights.
  std::size_t heads() {
    std::size_t n = 0;
    for (const auto& request : site_.requests_of("main")) n += request["method"] == "HEAD" ? 1 : 0;
    return n;
  }

  // No session slot is left, and the gate is free again. The gate check polls, because it may be
  // released a little after the call returns.
  void expect_no_session() {
    EXPECT_FALSE(testing::slot_reference());
    EXPECT_TRUE(testing::wait_until(gate_free));
  }

  ws::testing::ScopedEdgeMcpState state_;  // the catalog a test installs goes with it
  mcp::testing::LoginSite site_;
  dorv::testing::TempDir data_;
  std::optional<FakeDriverServer> driver_;
  SecretAlias alias_;
  // Defaults to the operation's own limit. One test shortens it to make the gate wait end first.
  std::chrono::milliseconds gate_wait_ = kBrowserOperationLimit;
};

TEST_F(FakeLogin, APreflightAnsweredOtherThanTwoHundredStopsTheLogin) {
  struct Case {
    const char* page;
    std::string error;
  };
  // A redirect and a 404 both count as failure: only a success status lets the login go on.
  const std::vector<Case> cases = {
      {"/moved", "browser destination preflight requires a successful HTTPS response"},
      {"/missing", "browser destination preflight requires a successful HTTPS response"},
  };
  start(Json::object());
  for (const auto& c : cases) {
    auto& grant = std::get<BrowserGrant>(alias_.usages.front().grant);
    grant.page_url = site_.url(c.page);
    testing::install_catalog({alias_});
    auto outcome = run(Json{{"reference", kReference}});
    ASSERT_FALSE(outcome) << c.page;
    EXPECT_EQ(outcome.error(), c.error) << c.page;
    expect_no_session();
  }
  // A closed port: no response at all.
  int closed_port = 0;
  {
    // Binds port 0 to get a free port, then closes the socket when the block ends, so that port
    // most likely has no listener.
    auto probe = boost::asio::ip::tcp::acceptor(rt::io(), {ip::make_address("127.0.0.1"), 0});
    closed_port = probe.local_endpoint().port();
  }
  auto& grant = std::get<BrowserGrant>(alias_.usages.front().grant);
  grant.origin = "https://login.example.test:" + std::to_string(closed_port);
  grant.page_url = grant.origin + "/good";
  grant.submit_url = grant.origin + "/session";
  testing::install_catalog({alias_});
  auto refused = run(Json{{"reference", kReference}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "browser destination preflight failed");
  expect_no_session();
  // Two HEADs, one each from /moved and /missing. No HEAD reached the site on the closed port.
  EXPECT_EQ(heads(), 2u);
  // Nothing reached the driver.
  EXPECT_TRUE(driver_->records().empty());
}

TEST_F(FakeLogin, APrivateDestinationWithoutItsGrantIsNeverContacted) {
  // allow_private is false, so the loopback destination is refused before any request is made.
  start(Json::object(), "/good", false);
  auto outcome = run(Json{{"reference", kReference}});
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "private or special HTTP destinations require an explicit local grant");
  EXPECT_EQ(heads(), 0u);
  expect_no_session();
}

TEST_F(FakeLogin, ANoContentPreflightPassesAndTheValuesGoOnlyToThePrivatePipe) {
  // The /no-content page's answer passes the preflight, and the login goes through with the fake
  // driver's default replies.
  start(Json::object(), "/no-content");
  auto outcome = run(Json{{"reference", kReference}});
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_EQ(outcome->dump(), R"({"submitted":true,"status":200})");
  EXPECT_EQ(testing::slot_reference(), kReference);
  // An open session keeps the gate held, so other tools cannot run.
  EXPECT_FALSE(gate_free());

  auto records = driver_->records();
  ASSERT_GE(records.size(), 3u);
  EXPECT_EQ(records[0]["call"], "__edge_browser_prepare");
  const Json& policy = records[0]["arguments"];
  std::vector<std::string> members;
  for (const auto& [key, value] : policy.items()) members.push_back(key);
  // The prepare policy has exactly these members in this order. The address is the resolved one,
  // not the host name.
  EXPECT_EQ(members, (std::vector<std::string>{"server", "field", "origin", "page_url", "submit_url", "form_selector",
                                               "bindings", "actions", "allow_private", "ca_pem", "address"}));
  EXPECT_EQ(policy["address"], "127.0.0.1");
  auto lines = private_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The values reach the driver only through the private line, keyed by field.
  EXPECT_EQ(lines[0]["values"].dump(), R"({"login":"bob","password":")" + kMarker + "\"}");
  EXPECT_EQ(last_call(), "__edge_browser_submit");
  for (const auto& record : records) {
    // No tool call record carries the password.
    if (record.contains("call")) EXPECT_EQ(record.dump().find(kMarker), std::string::npos) << record.dump();
  }

  // A second login is refused while the session is open; the session stays.
  auto second = run(Json{{"reference", kReference}});
  ASSERT_FALSE(second);
  // A second login is refused while a session is open, and the open session is kept.
  EXPECT_EQ(second.error(), "close the active protected browser session before logging in");
  // Another reference's status leaves it too.
  auto other = run(Json{{"reference", "secret://site/password"}, {"operation", "status"}});
  // A status for another reference is refused and leaves the session in place.
  EXPECT_EQ(other.error(), "no protected session for this reference");
  EXPECT_EQ(testing::slot_reference(), kReference);

  EXPECT_EQ(run(Json{{"reference", kReference}, {"operation", "status"}})->dump(), R"({"active":true,"submitted":true})");
  EXPECT_EQ(run(Json{{"reference", kReference}, {"operation", "action"}, {"action", "next"}})->dump(),
            R"({"performed":true})");
  // An action name on anything other than an action is refused, and the session stays open.
  auto named = run(Json{{"reference", kReference}, {"operation", "status"}, {"action", "next"}});
  EXPECT_EQ(named.error(), "only a browser action accepts an action name");
  EXPECT_EQ(run(Json{{"reference", kReference}, {"operation", "close"}})->dump(), R"({"closed":true})");
  expect_no_session();

  // One audit record per call after the reader, none with a value.
  auto audits = audit_entries(data_.path());
  std::vector<std::string> seen;
  for (const auto& entry : audits) {
    seen.push_back(entry["usage"].get<std::string>() + " " + entry["result"].get<std::string>());
    EXPECT_EQ(entry.dump().find(kMarker), std::string::npos);
  }
  // Seven calls after the reader make seven entries: each refusal above is recorded as
  // denied_or_failed, and every success as success.
  EXPECT_EQ(seen, (std::vector<std::string>{"browser_login success", "browser_login denied_or_failed",
                                            "browser_status denied_or_failed", "browser_status success",
                                            "browser_action success", "browser_status denied_or_failed",
                                            "browser_close success"}));
  EXPECT_EQ(audits[0]["origin"], site_.origin());
  EXPECT_EQ(audits[0]["reference"], kReference);
}

// A scripted reply whose text the fake driver sends back as its answer.
Json text_reply(std::string text) { return Json{{"text", std::move(text)}}; }

TEST_F(FakeLogin, MalformedDriverRepliesEndTheLoginWithOneText) {
  struct Case {
    const char* name;
    Json script;
    std::optional<std::string> error;  // nullopt: the login succeeds
    std::string result = R"({"submitted":true,"status":200})";
  };
  // A well-formed id that the cases below change one thing at a time.
  const std::string id = "0b6f3f0e-1c2d-4e5f-8a9b-0c1d2e3f4a5b";
  auto prepare = [](std::string text) { return Json{{"__edge_browser_prepare", Json::array({text_reply(text)})}}; };
  auto submit = [](std::string text) { return Json{{"__edge_browser_submit", Json::array({text_reply(text)})}}; };
  // A session id has to be 36 hex characters in UUID form, though capitals are accepted. Prepare
  // must answer exactly ready:true plus the session. A submit's status must be an integer in HTTP
  // range, and a 401 still counts as a finished login.
  const std::vector<Case> cases = {
      {"35 characters", prepare(R"({"ready":true,"session":")" + id.substr(1) + "\"}"), "invalid protected browser session"},
      {"a letter past f", prepare(R"({"ready":true,"session":")" + id.substr(0, 35) + "g\"}"),
       "invalid protected browser session"},
      {"session a number", prepare(R"({"ready":true,"session":5})"), "invalid protected browser session"},
      {"upper-case digits", prepare(R"({"ready":true,"session":"0B6F3F0E-1C2D-4E5F-8A9B-0C1D2E3F4A5B"})"), std::nullopt},
      {"ready false", prepare(R"({"ready":false,"session":")" + id + "\"}"),
       "protected browser did not confirm the configured form"},
      {"extra member", prepare(R"({"ready":true,"session":")" + id + R"(","x":1})"),
       "protected browser did not confirm the configured form"},
      {"prepare failed", Json{{"__edge_browser_prepare", Json::array({Json{{"text", "x"}, {"isError", true}}})}},
       "protected browser operation failed"},
      {"status 99", submit(R"({"submitted":true,"status":99})"), "invalid browser submission status"},
      {"status 200.0", submit(R"({"submitted":true,"status":200.0})"), "invalid browser submission status"},
      {"status as text", submit(R"({"submitted":true,"status":"200"})"), "invalid browser submission status"},
      {"submitted false", submit(R"({"submitted":false,"status":200})"), "invalid browser submission status"},
      {"status 401", submit(R"({"submitted":true,"status":401})"), std::nullopt, R"({"submitted":true,"status":401})"},
  };
  for (const auto& c : cases) {
    start(c.script);
    auto outcome = run(Json{{"reference", kReference}});
    if (c.error) {
      ASSERT_FALSE(outcome) << c.name;
      EXPECT_EQ(outcome.error(), *c.error) << c.name;
      expect_no_session();
      // A session record that existed was closed in the driver.
      EXPECT_EQ(last_call(), "__edge_browser_close") << c.name;
    } else {
      ASSERT_TRUE(outcome) << c.name << ": " << outcome.error();
      EXPECT_EQ(outcome->dump(), c.result) << c.name;
      // A successful case leaves a session open, so it is closed here before the next case.
      rt::block_on(close_browser_session_task());
      expect_no_session();
    }
    // Each case gets a new fake driver with its own script.
    driver_.reset();
  }
}

TEST_F(FakeLogin, FailedActionsAndStatusEndTheSession) {
  struct Case {
    const char* name;
    Json script;
    Json arguments;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"unconfigured action", Json::object(), Json{{"operation", "action"}, {"action", "elsewhere"}},
       "browser action is not allowed by local policy"},
      {"action without a name", Json::object(), Json{{"operation", "action"}}, "browser action requires a configured name"},
      {"action reply with more", Json{{"__edge_browser_action", Json::array({text_reply(R"({"performed":true,"x":1})")})}},
       Json{{"operation", "action"}, {"action", "next"}}, "invalid browser action status"},
      {"status not submitted",
       Json{{"__edge_browser_status", Json::array({text_reply(R"({"active":true,"submitted":false})")})}},
       Json{{"operation", "status"}}, "protected browser session has ended"},
  };
  for (const auto& c : cases) {
    start(c.script);
    // A successful login first, so that the failing call below has a session to end.
    ASSERT_TRUE(run(Json{{"reference", kReference}})) << c.name;
    Json arguments = c.arguments;
    arguments["reference"] = kReference;
    auto outcome = run(arguments);
    ASSERT_FALSE(outcome) << c.name;
    EXPECT_EQ(outcome.error(), c.error) << c.name;
    expect_no_session();
    // After the failure the session is gone for this reference too.
    auto after = run(Json{{"reference", kReference}, {"operation", "status"}});
    EXPECT_EQ(after.error(), "no protected session for this reference") << c.name;
    driver_.reset();
  }
}

TEST_F(FakeLogin, AnAliasChangedWhilePrepareIsHeldWritesNothing) {
  dorv::testing::TempDir hold;
  const auto release = hold.path() / "go";
  // The prepare reply is held until the release file appears. This lets the test change the
  // catalog while prepare is in flight.
  start(Json{{"__edge_browser_prepare",
              Json::array({Json{{"text", R"({"ready":true,"session":"{session}"})"}, {"hold", release.string()}}})}});
  auto login = std::async(std::launch::async, [&] { return run(Json{{"reference", kReference}}); });
  // However the test ends, the driver answers and the login ends before its future goes (whose
  // destructor would wait for it).
  dorv::testing::OnExit end_login([&] {
    // Creating the file releases the held reply.
    std::ofstream(release).flush();
    dorv::testing::wait_or_end_program(login, "the login after the driver answered");
  });
  // Waits until prepare has reached the fake driver.
  ASSERT_TRUE(testing::wait_until([&] { return !driver_->records().empty(); }));
  auto changed = alias_;
  changed.label = "Site (changed)";
  // Only the label changes, but that is enough for the login to refuse submitting.
  testing::install_catalog({changed});
  std::ofstream(release).flush();
  dorv::testing::wait_or_end_program(login, "the login after the driver answered");
  auto outcome = login.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "secret policy changed before the form was submitted");
  // The values were never sent to the driver.
  EXPECT_TRUE(private_lines().empty());
  expect_no_session();
}

TEST_F(FakeLogin, ALoginWaitsForRunningToolsAndNewOnesAreRefusedMeanwhile) {
  // The limits run on a clock of the test's own: the login's wait for the gate ends when the
  // test lets its time pass, not when the machine gets round to it.
  auto clock = std::make_shared<testing::ManualBrowserClock>();
  testing::ScopedBrowserClock installed(clock);
  // Shorter than the operation's limit, so the wait for the gate runs out first.
  gate_wait_ = 5s;  // shorter than the operation's own limit
  start(Json::object());
  // Holds the gate's read side, standing in for a forwarded tool call that is still running.
  auto running = mcp::acquire_tool_gate();  // a slow forwarded call
  ASSERT_TRUE(running);
  auto login = std::async(std::launch::async, [&] { return run(Json{{"reference", kReference}}); });
  // Should the test end early, the login's limits pass, so that it ends before its future goes.
  dorv::testing::OnExit end_login([&] {
    clock->advance(std::chrono::hours(1));
    dorv::testing::wait_or_end_program(login, "the login after its limits passed");
  });
  // The login has asked for the write side.
  ASSERT_TRUE(testing::wait_until([] { return mcp::tool_gate().write_held_or_wanted(); }));
  // While a login waits for the write side, a new tool is refused.
  auto refused = mcp::acquire_tool_gate();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "a protected browser session is active");
  // The operation's limit and the wait for the gate: the wait's time passes.
  ASSERT_TRUE(testing::wait_until([&] { return clock->sleepers() == 2; }));
  // Moving the clock by the gate wait ends only that wait. The longer operation limit is still
  // running.
  clock->advance(gate_wait_);
  ASSERT_EQ(login.wait_for(60s), std::future_status::ready) << "the login still waits for the gate";
  auto outcome = login.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "other tools are still active; retry the protected browser");
  // The waiter left no trace: readers get in again.
  EXPECT_TRUE(mcp::acquire_tool_gate());
  running->release();

  // With the running call gone the login gets the gate; others are refused until the close ends.
  auto admitted = run(Json{{"reference", kReference}});
  ASSERT_TRUE(admitted) << admitted.error();
  // The open session holds the write side, so tools are refused.
  EXPECT_FALSE(mcp::acquire_tool_gate());
  ASSERT_TRUE(run(Json{{"reference", kReference}, {"operation", "close"}}));
  // Closing the session frees the gate.
  EXPECT_TRUE(mcp::acquire_tool_gate());
}

TEST_F(FakeLogin, ASecondOperationIsRefusedWhileOneRuns) {
  dorv::testing::TempDir hold;
  const auto release = hold.path() / "go";
  start(Json{{"__edge_browser_prepare",
              Json::array({Json{{"text", R"({"ready":true,"session":"{session}"})"}, {"hold", release.string()}}})}});
  auto login = std::async(std::launch::async, [&] { return run(Json{{"reference", kReference}}); });
  // However the test ends, the driver answers and the login ends before its future goes (whose
  // destructor would wait for it).
  dorv::testing::OnExit end_login([&] {
    std::ofstream(release).flush();
    dorv::testing::wait_or_end_program(login, "the login after the driver answered");
  });
  ASSERT_TRUE(testing::wait_until([&] { return !driver_->records().empty(); }));
  // While the login is still running, any second operation, even a close, is refused at once.
  auto second = run(Json{{"reference", kReference}, {"operation", "close"}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "another protected browser operation is active");
  std::ofstream(release).flush();
  dorv::testing::wait_or_end_program(login, "the login after the driver answered");
  ASSERT_TRUE(login.get());
  // After the login ends, its session can be closed.
  ASSERT_TRUE(run(Json{{"reference", kReference}, {"operation", "close"}}));
  expect_no_session();
}

}  // namespace
}  // namespace dorv::edge
