// The protected-browser session: the driver call primitive against the scripted fake driver
// (started through the real launch and MCP client), the closes and what an unconfirmed one
// does to the driver's server, the slot, the idle reaper on a manual clock, and retirement.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "browser_session_helpers.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/ws/testing/scoped_edge_mcp_state.hpp"
#include "mcp_test_helpers.hpp"

namespace dorv::edge {
namespace {

using namespace std::chrono_literals;
using testing::FakeDriverServer;

const std::string kReference = "secret://site/login";

Result<Json> call(BrowserDriverHandle driver, std::string tool, Json arguments) {
  return rt::block_on(parse_browser_status(std::move(driver), std::move(tool), std::move(arguments)));
}

Json text_reply(std::string text) { return Json{{"text", std::move(text)}}; }
Json raw_result(Json result) { return Json{{"result", std::move(result)}}; }
Json item(std::string text) { return Json{{"type", "text"}, {"text", std::move(text)}}; }

bool gate_free() { return mcp::tool_gate().try_read().has_value(); }

TEST(BrowserSession, DriverRepliesAreDecodedOrRefusedWithOneText) {
  mcp::testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the catalog, limits and servers go with the test
  // The call limit runs on a clock of the test's own: only the silent reply's call sees it pass.
  auto clock = std::make_shared<testing::ManualBrowserClock>();
  testing::ScopedBrowserClock installed(clock);
  const std::string longest = "\"" + std::string(1022, 'a') + "\"";  // 1,024 bytes
  struct Case {
    const char* name;
    Json reply;
    std::optional<std::string> error;  // nullopt: the reply decodes
  };
  const std::vector<Case> cases = {
      {"plain object", text_reply(R"({"active":true,"submitted":true})"), std::nullopt},
      {"1,024 bytes", text_reply(longest), std::nullopt},
      {"1,025 bytes", text_reply("\"" + std::string(1023, 'a') + "\""), "invalid browser status"},
      {"isError true", Json{{"text", "{}"}, {"isError", true}}, "protected browser operation failed"},
      {"isError not a boolean", raw_result({{"content", Json::array({item("{}")})}, {"isError", "no"}}),
       "protected browser operation failed"},
      {"two items", raw_result({{"content", Json::array({item("{}"), item("{}")})}, {"isError", false}}),
       "protected browser operation failed"},
      {"no item", raw_result({{"content", Json::array()}, {"isError", false}}), "protected browser operation failed"},
      {"text is a number", raw_result({{"content", Json::array({{{"type", "text"}, {"text", 5}}})}}),
       "invalid browser status"},
      {"text is not JSON", text_reply("ready"), "invalid browser status"},
      {"item without text", raw_result({{"content", Json::array({{{"type", "image"}}})}}), "invalid browser status"},
      {"error answer", Json{{"error", {{"code", -32000}, {"message", "boom"}}}}, "protected browser transport failed"},
      {"past the 20 s", Json{{"silent", true}}, "protected browser operation timed out"},
  };
  Json replies = Json::array();
  for (const auto& c : cases) replies.push_back(c.reply);
  FakeDriverServer driver("pb", Json{{"__edge_browser_status", replies}});
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    auto calling = std::async(std::launch::async, [&] { return call(driver.handle(), "__edge_browser_status", Json{{"session", "s"}}); });
    if (c.reply.value("silent", false)) {
      // Once the driver has the call and the call waits on its limit, 20 s pass.
      EXPECT_TRUE(testing::wait_until([&] { return driver.records().size() == i + 1 && clock->sleepers() == 1; })) << c.name;
      clock->advance(kBrowserCallLimit);
    }
    if (calling.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": no answer";
      clock->advance(std::chrono::hours(1));  // ends a call that waits for a limit that did not pass
    }
    auto reply = calling.get();
    if (c.error) {
      ASSERT_FALSE(reply) << c.name;
      EXPECT_EQ(reply.error(), *c.error) << c.name;
    } else {
      ASSERT_TRUE(reply) << c.name << ": " << reply.error();
      EXPECT_EQ(reply->dump(), Json::parse(c.reply["text"].get<std::string>()).dump()) << c.name;
    }
  }
  // Arguments that are not an object never reach the driver.
  auto refused = call(driver.handle(), "__edge_browser_status", Json::array());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "invalid private browser operation");
  EXPECT_EQ(driver.records().size(), cases.size());
  // A dead peer is a transport failure.
  auto handle = driver.handle();
  rt::block_on(mcp::cancel_mcp_server("pb", "test"));
  EXPECT_EQ(call(handle, "__edge_browser_status", Json::object()).error(), "protected browser transport failed");
}

TEST(BrowserSession, RepliesCompareAsValuesWithStrictKinds) {
  const Json expected = {{"submitted", true}, {"status", 200}};
  EXPECT_TRUE(browser_reply_equals(Json::parse(R"({"status":200,"submitted":true})"), expected));
  for (const char* other : {R"({"submitted":true,"status":200.0})", R"({"submitted":1,"status":200})",
                            R"({"submitted":true,"status":200,"x":1})", R"({"submitted":true})",
                            R"({"submitted":true,"status":"200"})"}) {
    EXPECT_FALSE(browser_reply_equals(Json::parse(other), expected)) << other;
  }
  auto repeated = parse_json_keeping_repeats(R"({"closed":true,"closed":true})");
  ASSERT_TRUE(repeated);
  EXPECT_FALSE(browser_reply_equals(*repeated, Json{{"closed", true}}));
}

// How each close reply leaves the driver's server; the gate is free after every one.
TEST(BrowserSession, AnUnconfirmedCloseRemovesTheDriverServer) {
  mcp::testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the catalog, limits and servers go with the test
  // The close's limit runs on a clock of the test's own: only the silent driver sees it pass.
  auto clock = std::make_shared<testing::ManualBrowserClock>();
  testing::ScopedBrowserClock installed(clock);
  struct Case {
    const char* name;
    Json reply;
    bool server_kept;
  };
  const std::vector<Case> cases = {
      {"confirmed", text_reply(R"({"closed":true})"), true},
      {"extra member", text_reply(R"({"closed":true,"extra":1})"), false},
      {"error result", Json{{"text", "protected browser operation failed"}, {"isError", true}}, false},
      {"closed false", text_reply(R"({"closed":false})"), false},
      {"no answer", Json{{"silent", true}}, false},
  };
  for (const auto& c : cases) {
    FakeDriverServer driver("pb-close", Json{{"__edge_browser_close", Json::array({c.reply})}});
    testing::install_catalog({testing::test_alias("pb-close")});
    auto session = testing::test_session(kReference, testing::test_alias("pb-close"), driver.handle());
    EXPECT_FALSE(gate_free());
    auto closing = std::async(std::launch::async, [&] { rt::block_on(close_browser_session(std::move(session))); });
    if (c.reply.value("silent", false)) {
      EXPECT_TRUE(testing::wait_until([&] { return !driver.records().empty() && clock->sleepers() == 1; })) << c.name;
      clock->advance(kBrowserCallLimit);
    }
    if (closing.wait_for(60s) != std::future_status::ready) {
      ADD_FAILURE() << c.name << ": the close did not end";
      clock->advance(std::chrono::hours(1));  // ends a close that waits for a limit that did not pass
    }
    closing.get();
    EXPECT_TRUE(gate_free()) << c.name;
    EXPECT_EQ(driver.running() != nullptr, c.server_kept) << c.name;
    ASSERT_FALSE(driver.records().empty()) << c.name;
    EXPECT_EQ(driver.records().front(), (Json{{"call", "__edge_browser_close"}, {"arguments", Json::object()}}));
  }
}

TEST(BrowserSession, AnUnconfirmedCloseLeavesANewerStartOfTheServer) {
  mcp::testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the catalog, limits and servers go with the test
  mcp::set_mcp_operation_limits({.list = 15s, .call = 50s, .retire_wait = 300ms});
  FakeDriverServer driver("pb-new", Json{{"__edge_browser_close", Json::array({text_reply("{}")})}});
  auto handle = driver.handle();
  // The handle of an earlier start: another instance token.
  handle.instance = std::make_shared<mcp::McpGeneration>(nullptr, std::make_shared<mcp::ChildWatch>());
  auto gate = mcp::tool_gate().try_write();
  ASSERT_TRUE(gate);
  rt::block_on(browser_session_close(handle, std::move(*gate)));
  EXPECT_TRUE(gate_free());
  EXPECT_TRUE(driver.running());
}

TEST(BrowserSession, TakeAndStoreGoByTheExactReference) {
  mcp::testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the catalog, limits and servers go with the test
  FakeDriverServer driver("pb-slot", Json::object());
  testing::install_catalog({testing::test_alias("pb-slot")});
  rt::block_on(store_browser_session(testing::test_session(kReference, testing::test_alias("pb-slot"), driver.handle())));
  for (const char* other : {"secret://site/password", "secret://site/login/", "secret://Site/login", ""}) {
    auto taken = rt::block_on(take_browser_session(other));
    ASSERT_FALSE(taken) << other;
    EXPECT_EQ(taken.error(), "no protected session for this reference");
    EXPECT_EQ(testing::slot_reference(), kReference);
  }
  auto taken = rt::block_on(take_browser_session(kReference));
  ASSERT_TRUE(taken);
  EXPECT_FALSE(testing::slot_reference());
  EXPECT_FALSE(gate_free());  // the session still holds it while it is out
  rt::block_on(store_browser_session(std::move(*taken)));
  EXPECT_EQ(testing::slot_reference(), kReference);

  // The end of a link connection closes whatever the slot holds and frees the gate.
  rt::block_on(close_browser_session_task());
  EXPECT_FALSE(testing::slot_reference());
  EXPECT_TRUE(gate_free());
  EXPECT_TRUE(driver.running());  // the close was confirmed
  EXPECT_EQ(driver.records().back()["call"], "__edge_browser_close");
}

TEST(BrowserSession, ADroppedSessionClosesInTheBackground) {
  mcp::testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the catalog, limits and servers go with the test
  // The driver calls' limits ten times the product's: a close that waited for its limit, not for
  // the driver's answer, would not end within the tests' waits.
  testing::ScopedBrowserClock slow(std::make_shared<testing::ScaledBrowserClock>(1, 10));
  dorv::testing::TempDir hold;
  const auto release = hold.path() / "go";
  FakeDriverServer driver("pb-drop", Json{{"__edge_browser_close", Json::array({Json{{"text", R"({"closed":true})"},
                                                                                    {"hold", release.string()}}})}});
  {
    auto session = testing::test_session(kReference, testing::test_alias("pb-drop"), driver.handle());
  }
  // The close runs (the driver holds its answer until the test lets it go): the gate stays
  // taken until it ends.
  EXPECT_TRUE(testing::wait_until([&] { return !driver.records().empty(); }));
  EXPECT_FALSE(gate_free());
  std::ofstream(release).flush();
  EXPECT_TRUE(testing::wait_until(gate_free));
}

struct ReaperCase {
  const char* name;
  std::chrono::seconds stored_at;     // after the reaper started
  std::chrono::seconds out_until;     // the session is out of the slot until then (0: never out)
  std::chrono::seconds still_there;   // at this round the session is still in the slot
  std::chrono::seconds ended_by;      // and at this one it is gone
};

TEST(BrowserSession, TheReaperEndsASessionAfterThreeHundredIdleSeconds) {
  mcp::testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the catalog, limits and servers go with the test
  const std::vector<ReaperCase> cases = {
      {"idle 300 s at a round", 0s, 0s, 270s, 300s},
      {"idle 299 s at a round", 1s, 0s, 300s, 330s},
      {"out for two rounds", 0s, 61s, 360s, 390s},
  };
  for (const auto& c : cases) {
    auto clock = std::make_shared<testing::ManualBrowserClock>();
    testing::ScopedBrowserClock installed(clock);
    FakeDriverServer driver("pb-reap", Json::object());
    testing::install_catalog({testing::test_alias("pb-reap")});
    auto session = testing::test_session(kReference, testing::test_alias("pb-reap"), driver.handle());
    auto liveness = session.liveness;
    std::weak_ptr<BrowserLiveness> weak = liveness;
    std::optional<BrowserSession> held(std::move(session));
    liveness.reset();
    spawn_browser_idle_reaper(held->liveness);
    ASSERT_TRUE(testing::wait_until([&] { return clock->sleepers() == 1; }));

    std::chrono::seconds at{0};
    auto step_to = [&](std::chrono::seconds target) {
      clock->advance(target - at);
      at = target;
    };
    auto round = [&](std::chrono::seconds target) {
      step_to(target);
      // The reaper has looked and sleeps again, or has ended.
      return testing::wait_until([&] { return clock->sleepers() == 1 || weak.expired(); });
    };
    if (c.stored_at > 0s) step_to(c.stored_at);
    rt::block_on(store_browser_session(std::move(*held)));
    held.reset();
    if (c.out_until > 0s) {
      auto out = rt::block_on(take_browser_session(kReference));
      ASSERT_TRUE(out);
      for (auto r = 30s; r < c.out_until; r += 30s) ASSERT_TRUE(round(r)) << c.name;
      step_to(c.out_until);
      rt::block_on(store_browser_session(std::move(*out)));
    }
    for (auto r = (at / 30s + 1) * 30s; r <= c.still_there; r += 30s) ASSERT_TRUE(round(r)) << c.name;
    EXPECT_EQ(testing::slot_reference(), kReference) << c.name << " at " << c.still_there.count();
    ASSERT_TRUE(round(c.ended_by)) << c.name;
    EXPECT_TRUE(testing::wait_until([] { return !testing::slot_reference(); })) << c.name;
    // The background close runs its 20 s limit on the manual clock; the driver answers first.
    EXPECT_TRUE(testing::wait_until(gate_free)) << c.name;
    EXPECT_TRUE(testing::wait_until([&] { return weak.expired(); })) << c.name;
  }
}

TEST(BrowserSession, RetirementFollowsTheSessionsOwnAlias) {
  mcp::testing::ignore_sigpipe();
  ws::testing::ScopedEdgeMcpState state;  // the catalog, limits and servers go with the test
  // The driver calls' limits ten times the product's: a close that waited for its limit, not for
  // the driver's answer, would not end within the tests' waits.
  testing::ScopedBrowserClock slow(std::make_shared<testing::ScaledBrowserClock>(1, 10));
  FakeDriverServer driver("pb-retire", Json::object());
  auto mine = testing::test_alias("pb-retire");
  auto other = testing::test_alias("pb-retire");
  other.alias = "other";
  testing::install_catalog({mine, other});
  rt::block_on(store_browser_session(testing::test_session(kReference, mine, driver.handle())));

  // Another alias changes: the session stays.
  auto other_changed = other;
  other_changed.label = "changed";
  testing::install_catalog({mine, other_changed});
  rt::block_on(retire_browser_session_if_changed());
  EXPECT_EQ(testing::slot_reference(), kReference);
  EXPECT_FALSE(gate_free());

  // Only the label of its own alias changes: the session ends and the gate opens after the close.
  auto relabelled = mine;
  relabelled.label = "Site (work)";
  testing::install_catalog({relabelled, other_changed});
  rt::block_on(retire_browser_session_if_changed());
  EXPECT_FALSE(testing::slot_reference());
  EXPECT_TRUE(testing::wait_until(gate_free));
  EXPECT_TRUE(testing::wait_until([&] { return !driver.records().empty(); }));
  EXPECT_EQ(driver.records().back()["call"], "__edge_browser_close");
}

}  // namespace
}  // namespace dorv::edge
