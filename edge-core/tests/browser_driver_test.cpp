// The protected-browser driver, run as the launch runs it, against the login site and Debian's
// Chromium through playwright-core.
#include <gtest/gtest.h>

#include <signal.h>

#include <fmt/format.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include "browser_driver_helpers.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/mcp/launch.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::edge::mcp {
namespace {

namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using testing::DriverProcess;
using testing::LoginSite;
using testing::driver_settings;
using testing::login_policy;

// Runs the protected-browser driver script as a child process through DriverProcess and checks its
// JSON-RPC line protocol, its policy and form refusals, full logins against LoginSite, and the
// ways it can end. Requests go to the driver's standard input, the secret values go over a
// separate private line, and answers are read back in the order they come. After each scenario the
// tests check the requests the login site saw, whether the session is still open, and that no
// browser process is left. Some tests run JavaScript before the driver that swaps its idle timer
// for a clock the test moves, or that echoes cancel lines, so timing can be checked without
// waiting. kValues are the values sent on the private line, and FullLogin checks that neither of
// them ever shows up in the driver's output.
const Json kValues = {{"user", "alice@example.test"}, {"password", "pa55-w0rd-9f3c"}};

// Builds one newline-terminated JSON line that names a session and its values, which is the form
// the driver reads on its private input. The Ending cases also call it with a session that is not
// open, or with no real session at all.
std::string private_line(const std::string& session, const Json& values = kValues) {
  return Json{{"session", session}, {"values", values}}.dump() + "\n";
}

// Prepares the good page and answers the session id ("" when prepare failed).
std::string prepare(DriverProcess& driver, const Json& policy) {
  // An empty optional from call means the prepare was refused or failed. The caller then gets ""
  // back, and its ASSERT on an empty session stops the test.
  auto ready = driver.call("__edge_browser_prepare", policy);
  if (!ready) return "";
  // A prepare that succeeds must also say ready:true. The session id is taken only after this
  // check.
  EXPECT_EQ((*ready)["ready"], true);
  return (*ready)["session"].get<std::string>();
}

// "METHOD /path" of every request the login site's own origin got.
std::vector<std::string> main_requests(const LoginSite& site) {
  // Each request becomes a "METHOD /path" string in the order the site got it, so a test can
  // compare the whole sequence, repeats included.
  std::vector<std::string> seen;
  for (const auto& request : site.requests_of("main")) {
    seen.push_back(request["method"].get<std::string>() + " " + request["path"].get<std::string>());
  }
  return seen;
}

bool session_active(DriverProcess& driver, const std::string& session) {
  // A status call succeeds only for an open session. The tests use its failure as the sign that a
  // refusal or failure closed the session.
  return driver.call("__edge_browser_status", {{"session", session}}).has_value();
}

// The source text built into the program must match the script on disk byte for byte, and the
// default launch environment must carry that same text.
TEST(BrowserDriverSource, EmbeddedTextIsTheScriptAndFitsOneArgument) {
  std::ifstream in(stdfs::path(::dorv::build_tree::source_dir()) / "edge-core/src/dorv/edge/mcp/protected_browser_driver.js");
  const std::string file((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(protected_browser_driver_source(), file);
  // 131072 is 128 × 1024 bytes. Per the test name, staying under it keeps the whole script within
  // one argument.
  EXPECT_LT(file.size(), 131072u);
  EXPECT_EQ(default_launch_environment("s").browser_driver, file);
}

// Pins each limit to the number written in the driver source, so changing a value there fails this
// test.
TEST(BrowserDriverSource, LimitsAreTheProductValues) {
  const std::string source(protected_browser_driver_source());
  const std::vector<std::pair<std::string, std::string>> limits = {
      {"operationMs", "15000"}, {"idleMs", "300000"},    {"inputBytes", "2097152"},
      {"privateInputBytes", "1048576"}, {"queue", "32"}, {"minBindings", "1"},
      {"maxBindings", "4"},     {"maxActions", "16"},    {"maxValueBytes", "65536"},
  };
  for (const auto& [name, value] : limits) {
    // The pattern needs a newline, exactly four spaces, then "name: value,". It only matches an
    // object-literal member at that indentation, so reformatting the source also fails the check.
    const std::regex pattern("\\n    " + name + ": " + value + ",");
    EXPECT_TRUE(std::regex_search(source, pattern)) << name;
  }
}

TEST(BrowserDriver, ProtocolTable) {
  // The Playwright module path points nowhere, so any prepare fails at load time while the
  // protocol itself can still be checked.
  DriverProcess driver({{"playwright_module", "/nonexistent/pw.js"}, {"headless", true}, {"certificate_spki", Json::array()}});
  // The one answer every failing call gets: a normal result with isError true and a fixed text,
  // never a JSON-RPC error.
  const Json failure = {{"content", Json::array({{{"type", "text"}, {"text", "protected browser operation failed"}}})},
                      {"isError", true}};
  struct Case {
    std::string line;
    Json answer;  // null: no answer
  };
  // initialize echoes the version it was asked for, or answers 2025-06-18 when none is given.
  // Notifications, a null id and unparsable text get no answer. Unknown methods, a screenshot tool
  // and status for an unknown session answer failure. A close with no session still answers
  // closed:true.
  const std::vector<Case> cases = {
      {R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
       {{"protocolVersion", "2025-11-25"}, {"capabilities", {{"tools", Json::object()}}},
        {"serverInfo", {{"name", "edge-protected-browser"}, {"version", "1"}}}}},
      {R"({"jsonrpc":"2.0","id":"two","method":"initialize","params":{}})",
       {{"protocolVersion", "2025-06-18"}, {"capabilities", {{"tools", Json::object()}}},
        {"serverInfo", {{"name", "edge-protected-browser"}, {"version", "1"}}}}},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", nullptr},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", nullptr},
      {"this is not json", nullptr},
      {R"({"jsonrpc":"2.0","id":3,"method":"ping"})", Json::object()},
      {R"({"jsonrpc":"2.0","id":4,"method":"resources/list"})", failure},
      {R"({"jsonrpc":"2.0","id":5,"method":"tools/call","params":{"name":"__edge_browser_screenshot"}})", failure},
      {R"({"jsonrpc":"2.0","id":6,"method":"tools/call","params":{"name":"__edge_browser_status","arguments":{"session":"x"}}})", failure},
      {R"({"jsonrpc":"2.0","id":7,"method":"tools/call","params":{"name":"__edge_browser_close"}})",
       {{"content", Json::array({{{"type", "text"}, {"text", R"({"closed":true})"}}})}, {"isError", false}}},
      // A prepare whose browser cannot be loaded fails like any other.
      {fmt::format(R"({{"jsonrpc":"2.0","id":8,"method":"tools/call","params":{{"name":"__edge_browser_prepare","arguments":{}}}}})",
                 Json{{"origin", "https://a.test"}, {"page_url", "https://a.test/l"}, {"submit_url", "https://a.test/s"},
                      {"form_selector", "form"}, {"bindings", Json::array({{{"selector", "#u"}, {"field", "u"}}})},
                      {"actions", Json::array()}, {"address", "127.0.0.1"}}.dump()),
       failure},
  };
  // Every line is written before anything is read, so answers must come back in the order of the
  // requests that expect one, and silent lines must not shift that order.
  for (const auto& c : cases) driver.send_raw(c.line + "\n");
  Json ids = Json::array();
  for (const auto& c : cases) {
    // Cases with a null answer must produce nothing. If they did answer, the next read would pick
    // up the wrong id and fail the checks below.
    if (c.answer.is_null()) continue;
    auto answer = driver.read();
    ASSERT_TRUE(answer) << "no answer to " << c.line;
    const Json request = Json::parse(c.line);
    EXPECT_EQ((*answer)["jsonrpc"], "2.0");
    // The id comes back as it was sent, whether the string "two" or a number.
    EXPECT_EQ((*answer)["id"], request["id"]) << c.line;
    EXPECT_EQ((*answer)["result"], c.answer) << c.line;
    EXPECT_FALSE(answer->contains("error"));
  }
  // tools/list names exactly five tools in this order. Each one accepts any object, so checking
  // arguments is left to the driver.
  const Json tools = driver.request("tools/list");
  Json names = Json::array();
  for (const auto& tool : tools["tools"]) {
    names.push_back(tool["name"]);
    EXPECT_EQ(tool["inputSchema"], (Json{{"type", "object"}, {"additionalProperties", true}}));
  }
  EXPECT_EQ(names, Json::array({"__edge_browser_prepare", "__edge_browser_submit", "__edge_browser_action",
                              "__edge_browser_status", "__edge_browser_close"}));
  EXPECT_TRUE(driver.alive());
  // Closing standard input with no session open must end the driver with a success status.
  driver.close_stdin();
  auto status = driver.wait_exit();
  ASSERT_TRUE(status);
  EXPECT_TRUE(status->success()) << status->describe();
}

// Playwright turns Chromium's sandbox off unless asked: the driver asks, except under root,
// where Chromium refuses to start with it. The uid is set in the driver's prefix, as these
// tests may run as either.
TEST(BrowserDriver, ChromiumKeepsItsSandboxUnlessRunAsRoot) {
  // The recording Playwright module writes its launch options to the file named by
  // DORV_PLAYWRIGHT_RECORD instead of starting a browser. Prepare therefore fails, but the file's
  // first line shows whether the sandbox was asked for.
  LoginSite site;
  for (int uid : {1000, 0}) {
    dorv::testing::TempDir dir("dorv-launch-record");
    const stdfs::path record = dir.path() / "launch.jsonl";
    dorv::testing::ScopedEnv record_env("DORV_PLAYWRIGHT_RECORD", record.string());
    Json settings = driver_settings(site);
    settings["playwright_module"] = std::string(::dorv::build_tree::source_dir()) + "/tests/peers/browser/recording_playwright.cjs";
    // The {} in the prefix is filled with the uid, giving for example "process.getuid = () =>
    // 1000;". The driver then sees that uid whatever user the test runs as.
    DriverProcess driver(settings, fmt::format("process.getuid = () => {};", uid));
    EXPECT_FALSE(driver.call("__edge_browser_prepare", login_policy(site))) << "the recorder starts no browser";
    std::ifstream in(record);
    std::string line;
    ASSERT_TRUE(std::getline(in, line)) << "uid " << uid;
    // The record must show chromiumSandbox true for uid 1000 and false for uid 0.
    EXPECT_EQ(Json::parse(line).value("chromiumSandbox", Json()), Json(uid != 0)) << "uid " << uid << ": " << line;
  }
}

// Each refused policy differs from a valid login_policy in one member. Every one of them must be
// refused while the driver stays up.
TEST(BrowserDriver, PolicyRefusals) {
  LoginSite site;
  DriverProcess driver(driver_settings(site));
  // A session is opened first so the test can show that a refused prepare also closes the session
  // that was already open.
  const std::string session = prepare(driver, login_policy(site));
  ASSERT_FALSE(session.empty());
  // The browser's processes are noted now so that browser_left can later report whether any of
  // them outlived the session.
  driver.note_browser_groups();

  const Json base = login_policy(site);
  // Copies the valid policy and replaces a single member, so each case tests just one rule.
  auto with = [&](const char* key, Json value) {
    Json policy = base;
    policy[key] = std::move(value);
    return policy;
  };
  Json five = Json::array();
  // Five bindings, one more than the maxBindings limit of 4.
  for (int i = 0; i < 5; ++i) five.push_back({{"selector", fmt::format("#f{}", i)}, {"field", fmt::format("f{}", i)}});
  Json seventeen = Json::array();
  // Seventeen actions, one more than the maxActions limit of 16.
  for (int i = 0; i < 17; ++i) seventeen.push_back({{"selector", "#next"}, {"name", fmt::format("a{}", i)}});
  const std::string http = "http://login.example.test:" + site.origin().substr(site.origin().rfind(':') + 1);
  const std::vector<std::pair<std::string, Json>> cases = {
      {"plain http", with("origin", http)},
      {"plain http page", with("page_url", http + "/good")},
      {"fragment", with("page_url", site.url("/good#top"))},
      {"credentials", with("page_url", "https://u:p@" + site.origin().substr(8) + "/good")},
      {"cross-origin submit", with("submit_url", site.other_origin() + "/session")},
      {"no bindings", with("bindings", Json::array())},
      {"five bindings", with("bindings", five)},
      {"bindings not an array", with("bindings", "#user")},
      {"seventeen actions", with("actions", seventeen)},
      {"no actions", [&] { Json p = base; p.erase("actions"); return p; }()},
      {"a host name as address", with("address", "login.example.test")},
      {"no address", [&] { Json p = base; p.erase("address"); return p; }()},
  };
  for (const auto& [name, policy] : cases) {
    EXPECT_FALSE(driver.call("__edge_browser_prepare", policy)) << name;
  }
  // The first refused prepare already closed the session opened above, and the later refusals do
  // not bring it back.
  EXPECT_FALSE(session_active(driver, session)) << "the first refusal closed the session";
  EXPECT_FALSE(driver.browser_left()) << "and its browser";
  EXPECT_TRUE(driver.alive());
}

// Each policy here passes the shape checks, but its page or binding fails the check of the loaded
// form. Every one of these failures must close its browser.
TEST(BrowserDriver, FormCheckFailures) {
  LoginSite site;
  DriverProcess driver(driver_settings(site));
  // A login policy for the given page path, with submit defaulting to /session.
  auto page = [&](const char* path, const char* submit = "/session") { return login_policy(site, path, submit); };
  // Adds one more binding, under the field name "extra", to an otherwise valid policy.
  auto bind = [&](Json policy, const char* selector) {
    policy["bindings"].push_back({{"selector", selector}, {"field", "extra"}});
    return policy;
  };
  const std::vector<std::pair<std::string, Json>> cases = {
      {"two forms", page("/two-forms")},
      {"another action", page("/elsewhere")},
      {"a GET form", page("/get-form")},
      {"a hidden input", bind(page("/good"), "#secret")},
      {"a disabled input", bind(page("/disabled"), "#off")},
      {"a read-only input", bind(page("/readonly"), "#ro")},
      {"one input bound twice", bind(page("/good"), "input[name=user]")},
      {"a binding that matches nothing", bind(page("/good"), "#nothing")},
      {"a page that is not there", page("/missing")},
  };
  for (const auto& [name, policy] : cases) {
    EXPECT_FALSE(driver.call("__edge_browser_prepare", policy)) << name;
    // Each refusal must take its browser down with the session before the next case starts.
    EXPECT_FALSE(driver.browser_left()) << name << ": the browser closed with the session";
  }
  // The same driver still logs in afterwards.
  EXPECT_FALSE(prepare(driver, page("/hidden")).empty()) << "the hidden input is only refused when bound";
}

TEST(BrowserDriver, FullLogin) {
  LoginSite site;
  DriverProcess driver(driver_settings(site));

  // An action before the submit fails and ends the session.
  const std::string early = prepare(driver, login_policy(site));
  ASSERT_FALSE(early.empty());
  // An action before any submit is refused and ends the session. That session's page was loaded
  // but never posted.
  EXPECT_FALSE(driver.call("__edge_browser_action", {{"session", early}, {"action", "next"}}));
  EXPECT_FALSE(session_active(driver, early));

  const std::string session = prepare(driver, login_policy(site));
  ASSERT_FALSE(session.empty());
  EXPECT_NE(session, early);
  // The session id is a lowercase version-4 UUID, with the variant nibble one of 8, 9, a or b.
  EXPECT_TRUE(std::regex_match(session, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_EQ(driver.call("__edge_browser_status", {{"session", session}}),
            (Json{{"active", true}, {"submitted", false}}));
  // The values go over the private line before the submit. The submit is what hands them to the
  // page.
  driver.write_private(private_line(session));
  // The submit reports the HTTP status of the form's POST.
  EXPECT_EQ(driver.call("__edge_browser_submit", {{"session", session}}), (Json{{"submitted", true}, {"status", 200}}));
  EXPECT_EQ(driver.call("__edge_browser_status", {{"session", session}}),
            (Json{{"active", true}, {"submitted", true}}));
  // Only an action named in the policy is allowed. Any other name fails and also ends the session.
  EXPECT_FALSE(driver.call("__edge_browser_action", {{"session", session}, {"action", "unknown"}}))
      << "only configured actions";
  EXPECT_FALSE(session_active(driver, session));

  const std::string again = prepare(driver, login_policy(site));
  driver.write_private(private_line(again));
  ASSERT_TRUE(driver.call("__edge_browser_submit", {{"session", again}}));
  // After a submit, the configured action "next" runs. An action whose selector matches two
  // elements fails instead.
  EXPECT_EQ(driver.call("__edge_browser_action", {{"session", again}, {"action", "next"}}), (Json{{"performed", true}}));
  EXPECT_FALSE(driver.call("__edge_browser_action", {{"session", again}, {"action", "twin"}}))
      << "an action whose selector matches twice";
  EXPECT_FALSE(session_active(driver, again));

  const std::string twice = prepare(driver, login_policy(site));
  driver.write_private(private_line(twice));
  ASSERT_TRUE(driver.call("__edge_browser_submit", {{"session", twice}}));
  // A second submit fails because the values are used once, and the session ends with it.
  EXPECT_FALSE(driver.call("__edge_browser_submit", {{"session", twice}})) << "the values are handed over once";
  EXPECT_FALSE(session_active(driver, twice));
  // Close answers closed:true even when no session is left to close.
  EXPECT_EQ(driver.call("__edge_browser_close"), (Json{{"closed", true}}));

  // Traces the four sessions in order: early loaded the page only; session posted; again posted
  // and then followed next; twice posted once.
  EXPECT_EQ(main_requests(site), (std::vector<std::string>{"GET /good", "GET /good", "POST /session", "GET /good", "POST /session",
                                          "GET /next", "GET /good", "POST /session"}));
  // The third request is the first POST. Its body is the bound values, url-encoded, with @
  // becoming %40.
  EXPECT_EQ(site.requests_of("main")[2]["body"], "user=alice%40example.test&pass=pa55-w0rd-9f3c");
  EXPECT_TRUE(site.requests_of("other").empty());
  // Neither value may appear anywhere in what the driver wrote.
  EXPECT_EQ(driver.output().find("pa55-w0rd-9f3c"), std::string::npos);
  EXPECT_EQ(driver.output().find("alice"), std::string::npos);
  EXPECT_FALSE(driver.browser_left());
}

// Checks which redirects after the POST are followed, and that requests a page makes to another
// origin never reach it.
TEST(BrowserDriver, RedirectsAndForeignRequests) {
  LoginSite site;
  DriverProcess driver(driver_settings(site));

  // 303 to a page of the same origin: followed as a GET.
  const std::string see_other = prepare(driver, login_policy(site, "/see-other", "/session-303"));
  ASSERT_FALSE(see_other.empty());
  driver.write_private(private_line(see_other));
  // The reported status is the 303 itself, and a configured action still works on the page it led
  // to.
  EXPECT_EQ(driver.call("__edge_browser_submit", {{"session", see_other}}), (Json{{"submitted", true}, {"status", 303}}));
  EXPECT_EQ(driver.call("__edge_browser_action", {{"session", see_other}, {"action", "next"}}), (Json{{"performed", true}}));

  // 302 after the POST to another origin: blocked, and the session is over.
  const std::string off = prepare(driver, login_policy(site, "/off-origin", "/session-off"));
  ASSERT_FALSE(off.empty());
  driver.write_private(private_line(off));
  EXPECT_FALSE(driver.call("__edge_browser_submit", {{"session", off}}));
  EXPECT_FALSE(session_active(driver, off));

  // A page that fetches, opens a socket and a window on the other origin reaches nothing there.
  const std::string leaky = prepare(driver, login_policy(site, "/leaky"));
  ASSERT_FALSE(leaky.empty());
  driver.write_private(private_line(leaky));
  EXPECT_EQ(driver.call("__edge_browser_submit", {{"session", leaky}}), (Json{{"submitted", true}, {"status", 200}}));
  EXPECT_EQ(driver.call("__edge_browser_close"), (Json{{"closed", true}}));

  // GET /welcome is the 303's target, fetched as a GET. After POST /session-off the main origin
  // gets nothing more from that session.
  EXPECT_EQ(main_requests(site), (std::vector<std::string>{"GET /see-other", "POST /session-303", "GET /welcome", "GET /next",
                                          "GET /off-origin", "POST /session-off", "GET /leaky", "POST /session"}));
  // The other origin got no request at all. The message after << is only built when that check
  // fails.
  EXPECT_TRUE(site.requests_of("other").empty()) << site.requests_of("other").front().dump();
}

// How a test ends the driver, after a session waits for its values (or without one).
struct Ending {
  const char* name;
  bool with_session;
  std::function<void(DriverProcess&, const std::string& session)> act;
};

// Lets gtest print a case by its name instead of dumping the struct's bytes.
void PrintTo(const Ending& ending, std::ostream* out) { *out << ending.name; }

class BrowserDriverEnds : public ::testing::TestWithParam<Ending> {};

// Whatever act does, the driver must exit with a success status and leave no browser behind.
TEST_P(BrowserDriverEnds, ExitWithStatusZeroAndNoBrowser) {
  LoginSite site;
  DriverProcess driver(driver_settings(site));
  std::string session;
  if (GetParam().with_session) {
    session = prepare(driver, login_policy(site));
    ASSERT_FALSE(session.empty());
    // A non-empty group list shows that a browser really started, so the browser_left check at the
    // end means something.
    ASSERT_FALSE(driver.note_browser_groups().empty());
  }
  GetParam().act(driver, session);
  auto status = driver.wait_exit();
  ASSERT_TRUE(status) << "the driver did not end";
  EXPECT_TRUE(status->success()) << status->describe();
  EXPECT_FALSE(driver.browser_left());
}

// Exactly 1 MiB. Adding one "x" goes past privateInputBytes (1048576), and two of them plus one
// goes past inputBytes (2097152).
const std::string kMiB(1024 * 1024, 'x');

// A numbered ping request, used to fill the driver's request queue.
std::string ping_line(int id) { return Json{{"jsonrpc", "2.0"}, {"id", id}, {"method", "ping"}}.dump() + "\n"; }

std::vector<Ending> endings() {
  return {
      Ending{"SecondPrivateLine", true,
             [](DriverProcess& d, const std::string& s) {
               // The first private line is taken for the session. The second one ends the driver.
               d.write_private(private_line(s));
               d.write_private(private_line(s));
             }},
      Ending{"OtherSessionsLine", true,
             [](DriverProcess& d, const std::string&) {
               // A well-formed session id that is not the open session.
               d.write_private(private_line("00000000-0000-4000-8000-000000000000"));
             }},
      Ending{"LineWithoutSession", false,
             [](DriverProcess& d, const std::string&) { d.write_private(private_line("anything")); }},
      Ending{"MalformedPrivateLine", true, [](DriverProcess& d, const std::string&) { d.write_private("{not json\n"); }},
      Ending{"PrivateOverOneMiB", true,
             [](DriverProcess& d, const std::string&) { d.write_private(kMiB + "x"); }},
      Ending{"StdinOverTwoMiB", true,
             [](DriverProcess& d, const std::string&) { d.send_raw(kMiB + kMiB + "x"); }},
      Ending{"QueueOver32", true,
             [](DriverProcess& d, const std::string& s) {
               // 32 requests may wait: the submit waits for values that never come and 31
               // requests wait behind it (one write, all read before any is answered). Once
               // the submit is cancelled, every one of them is answered.
               std::string waiting = Json{{"jsonrpc", "2.0"}, {"id", 100}, {"method", "tools/call"},
                                          {"params", {{"name", "__edge_browser_submit"}, {"arguments", {{"session", s}}}}}}
                                         .dump() + "\n";
               // The submit plus 31 pings makes 32 pending requests, which is the queue limit, all
               // sent in one write.
               for (int i = 0; i < 31; ++i) waiting += ping_line(200 + i);
               d.send_raw(waiting);
               // Cancelling the submit lets it answer, and the pings queued behind it are then
               // answered in order.
               d.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 100}}}});
               auto submit = d.read();
               ASSERT_TRUE(submit) << "32 requests are allowed";
               EXPECT_EQ((*submit)["id"], 100);
               // A cancelled submit answers with an isError result, not a JSON-RPC error.
               EXPECT_EQ((*submit)["result"]["isError"], true);
               for (int i = 0; i < 31; ++i) {
                 auto answer = d.read();
                 ASSERT_TRUE(answer) << "32 requests are allowed";
                 EXPECT_EQ((*answer)["id"], 200 + i);
               }
               // 33 at once (one write, all read before any is answered) end the driver.
               std::string burst;
               // Thirty-three pings in one write go over the 32 limit. That alone ends the driver,
               // and the shared body then checks its exit.
               for (int i = 0; i < 33; ++i) burst += ping_line(300 + i);
               d.send_raw(burst);
             }},
      Ending{"PipeClosed", true, [](DriverProcess& d, const std::string&) { d.close_private(); }},
      Ending{"StdinClosed", true, [](DriverProcess& d, const std::string&) { d.close_stdin(); }},
      Ending{"Sigterm", true, [](DriverProcess& d, const std::string&) { d.kill(SIGTERM); }}};
}

// Each Ending becomes its own test, named after the Ending's name.
INSTANTIATE_TEST_SUITE_P(
    Breaches, BrowserDriverEnds, ::testing::ValuesIn(endings()),
    [](const ::testing::TestParamInfo<Ending>& info) { return std::string(info.param.name); });

// Inside a test prefix that defines `onLine`: hands it each line the driver's standard input
// brings, as the driver itself will read it.
const std::string kEachStdinLine = R"JS(  let unread = "";
  process.stdin.on("data", (chunk) => {
    unread += chunk.toString("utf8");
    let end;
    while ((end = unread.indexOf("\n")) >= 0) {
      const line = unread.slice(0, end);
      unread = unread.slice(end + 1);
      onLine(line);
    }
  });)JS";

// Run before the driver: its idle timer (the one timer that closes the session, of `idleMs`)
// runs on a clock of the test's own, moved by a "test/advance" line on standard input and
// answered with a "test/advanced" line that says how many idle timers are pending and how many
// were ever started (each call that names the session starts one). Every other
// timer is the real one. (The driver itself reads the line as a notification and ignores it.)
const std::string kIdleClockPrefix = R"JS(globalThis.__edgeBrowserLimitOverrides = { idleMs: 20000 };
(() => {
  const realSetTimeout = globalThis.setTimeout;
  const realClearTimeout = globalThis.clearTimeout;
  const idle = new Map();
  let now = 0;
  let started = 0;
  const isIdleTimer = (fn, ms) => ms === 20000 && typeof fn === "function" && String(fn).includes("closeSession");
  globalThis.setTimeout = function (fn, ms, ...rest) {
    if (!isIdleTimer(fn, ms)) return realSetTimeout(fn, ms, ...rest);
    const handle = { idle: true };
    idle.set(handle, { due: now + ms, fn });
    started += 1;
    return handle;
  };
  globalThis.clearTimeout = function (handle) {
    if (handle && handle.idle === true) {
      idle.delete(handle);
      return;
    }
    return realClearTimeout(handle);
  };
  const onLine = (line) => {
    if (!line.includes('"test/advance"')) return;
    now += JSON.parse(line).params.ms;
    for (const [handle, timer] of [...idle]) {
      if (timer.due > now) continue;
      idle.delete(handle);
      timer.fn();
    }
    process.stdout.write(JSON.stringify({ jsonrpc: "2.0", method: "test/advanced", params: { pending: idle.size, started } }) + "\n");
  };
)JS" + kEachStdinLine + R"JS(
})();
)JS";

// Moves the driver's idle clock by `ms`; the idle timers still pending then (nullopt when the
// driver did not answer).
std::optional<int> advance_idle_clock(DriverProcess& driver, int ms) {
  // A test/advance notification is read by the clock prefix, which moves its clock and answers
  // with a test/advanced line.
  driver.send({{"jsonrpc", "2.0"}, {"method", "test/advance"}, {"params", {{"ms", ms}}}});
  auto answer = driver.read();
  // If the next line is anything other than test/advanced, the driver did not answer the clock.
  if (!answer || (*answer)["method"] != "test/advanced") return std::nullopt;
  // pending is the number of idle timers still armed after the move.
  return (*answer)["params"]["pending"].get<int>();
}

// Run after the idle clock: a cancel line on standard input is first echoed as a
// "test/cancel-read" line on standard output, before the driver itself reads it, so an answer
// that comes after the echo came after the cancel reached the driver.
const std::string kCancelEchoPrefix = R"JS((() => {
  const onLine = (line) => {
    if (line.includes('"notifications/cancelled"')) {
      process.stdout.write(JSON.stringify({ jsonrpc: "2.0", method: "test/cancel-read" }) + "\n");
    }
  };
)JS" + kEachStdinLine + R"JS(
})();
)JS";

// A submit waiting for values that never come must answer once it is cancelled, close its session,
// and post nothing.
TEST(BrowserDriver, CancelledEndsTheWaitingSubmit) {
  LoginSite site;
  // The clock prefix goes first and the echo prefix second, so a cancel line is echoed before the
  // driver reads it.
  DriverProcess driver(driver_settings(site), kIdleClockPrefix + kCancelEchoPrefix);
  const std::string session = prepare(driver, login_policy(site));
  ASSERT_FALSE(session.empty());
  driver.note_browser_groups();
  // Moving the clock by 0 fires nothing. It only asks for the counts, which makes it safe to poll.
  auto clock = [&] {
    driver.send({{"jsonrpc", "2.0"}, {"method", "test/advance"}, {"params", {{"ms", 0}}}});
    return driver.read();
  };
  auto before = clock();
  ASSERT_TRUE(before && (*before)["method"] == "test/advanced");
  // The idle timers started so far. The submit's own restart will raise this count by one.
  const int started = (*before)["params"]["started"].get<int>();
  driver.send({{"jsonrpc", "2.0"}, {"id", 50}, {"method", "tools/call"},
               {"params", {{"name", "__edge_browser_submit"}, {"arguments", {{"session", session}}}}}});
  // The submit restarts the session's idle timer when the driver takes it up; whatever it does
  // without its values happens then, so once the restart shows the submit has not answered and
  // the session is still open.
  for (;;) {
    auto now = clock();
    ASSERT_TRUE(now);
    ASSERT_EQ((*now)["method"], "test/advanced") << "the submit did not wait for its values: " << now->dump();
    // The driver has not taken up the submit yet, so keep polling until the restart shows.
    if ((*now)["params"]["started"].get<int>() == started) continue;
    // The restart must be exactly one more, with no other call having touched the session.
    ASSERT_EQ((*now)["params"]["started"], started + 1);
    // One timer still pending means the session is open and the submit is waiting, not finished.
    ASSERT_EQ((*now)["params"]["pending"], 1) << "the session closed without its values";
    break;
  }
  driver.send({{"jsonrpc", "2.0"}, {"method", "notifications/cancelled"}, {"params", {{"requestId", 50}}}});
  auto echo = driver.read();
  ASSERT_TRUE(echo);
  // The echo comes before any answer, which shows the answer came only after the cancel reached
  // the driver.
  EXPECT_EQ((*echo)["method"], "test/cancel-read") << "the submit answered before the cancel: " << echo->dump();
  auto answer = driver.read();
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)["id"], 50);
  EXPECT_EQ((*answer)["result"]["isError"], true);
  EXPECT_FALSE(session_active(driver, session));
  EXPECT_FALSE(driver.browser_left());
  EXPECT_TRUE(driver.alive());
  // The one request is the page load. A POST would have meant values were sent.
  EXPECT_TRUE(site.requests_of("main").size() == 1u) << "nothing was posted";
}

// The prefix sets idleMs to 20000 and runs that timer on the test's clock, so exact moments can be
// checked.
TEST(BrowserDriver, IdleSessionExpires) {
  LoginSite site;
  DriverProcess driver(driver_settings(site), kIdleClockPrefix);
  const std::string session = prepare(driver, login_policy(site));
  ASSERT_FALSE(session.empty());
  driver.note_browser_groups();
  // Each call that names the session restarts the timer: 21 s pass without an expiry.
  for (int i = 0; i < 3; ++i) {
    // Each 7000 ms move leaves the timer pending, and the status call after it restarts the timer.
    // That makes 21000 ms in total, more than idleMs, with no expiry.
    ASSERT_EQ(advance_idle_clock(driver, 7000), 1) << "call " << i;
    ASSERT_TRUE(session_active(driver, session)) << "call " << i;
  }
  // 20 s after the last call, and not a moment before, the session is closed.
  EXPECT_EQ(advance_idle_clock(driver, 19999), 1);
  // One more ms reaches 20000, and the timer fires and closes the session.
  EXPECT_EQ(advance_idle_clock(driver, 1), 0);
  EXPECT_FALSE(driver.browser_left());
  EXPECT_FALSE(session_active(driver, session));
  EXPECT_TRUE(driver.alive());
}

TEST(BrowserDriver, KilledDriverLeavesNoBrowser) {
  LoginSite site;
  DriverProcess driver(driver_settings(site));
  ASSERT_FALSE(prepare(driver, login_policy(site)).empty());
  ASSERT_FALSE(driver.note_browser_groups().empty());
  // SIGKILL gives the driver no chance to run any handler, yet its browser must still not outlive
  // it.
  driver.kill(SIGKILL);
  ASSERT_TRUE(driver.wait_exit());
  EXPECT_FALSE(driver.browser_left());
}

}  // namespace
}  // namespace dorv::edge::mcp
