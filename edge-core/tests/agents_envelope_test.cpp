// The envelope every agent action shares: the error-code rule, the error reply, the common
// request fields, the running-agent lookup over the two agent tables, the management permit,
// and what each of the seventeen handlers of this build answers before any work of its own.
// The handlers run to completion on the runtime (each is one task) with a real outbox.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <future>
#include <optional>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"
#include "dorv/edge/ws/agents/turn_records.hpp"
#include "dorv/edge/ws/link_slot.hpp"
#include "dorv/edge/ws/router.hpp"
#include "router_test_helpers.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::ws::agents {
namespace {

using namespace std::chrono_literals;
using router_testing::CollectedOutbox;
using router_testing::LogLines;

// ---- The error-code rule ------------------------------------------------------------------

TEST(AgentErrorCode, TheCodeIsThePrefixBeforeTheFirstColonWhenItIsAStableCode) {
  // Each case pairs a message with the code acp_error_code must give. The code is the text before
  // the first colon. The cases accept it only when it begins, at the very first byte and in lower
  // case, with "acp_" or "auth_profile_". So "acp_a:b:c" gives "acp_a", while "acp: three
  // letters", " acp_x: leading blank" and "ACP_JOURNAL_FAILED" give none. A message with no colon
  // gives none even when its prefix would fit.
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"acp_journal_failed: disk full; restart the node after restoring storage", "acp_journal_failed"},
      {"acp_session_identity_changed: a project directory changed; close and explicitly reopen the conversation",
       "acp_session_identity_changed"},
      {"auth_profile_conflict: the profile is in use", "auth_profile_conflict"},
      {"acp_: empty tail", "acp_"},                         // four bytes are enough
      {"auth_profile_: empty tail", "auth_profile_"},       // thirteen bytes are enough
      {"acp_a:b:c", "acp_a"},                               // only the first colon counts
      {"acp: three letters", std::nullopt},
      {"auth_profile: twelve bytes", std::nullopt},
      {"ACP_JOURNAL_FAILED: upper case", std::nullopt},
      {"Acp_x: mixed case", std::nullopt},
      {" acp_x: leading blank", std::nullopt},
      {"no such ACP agent running: acp_x:y", std::nullopt},  // the agent id does not matter
      {"ACP agent stopping", std::nullopt},
      {"ACP management call capacity exceeded", std::nullopt},
      {"acp_no_colon_at_all", std::nullopt},
      {"", std::nullopt},
      {":", std::nullopt},
  };
  // The message is streamed with each failure, so a mismatch names the case that broke.
  for (const auto& [message, code] : cases) EXPECT_EQ(acp_error_code(message), code) << message;
}

// The reply's keys keep the order they were inserted in: action, request_id, error, then
// error_code. The code is taken from the message through acp_error_code unless the caller passes
// one.
TEST(AgentErrorReply, KeysComeInOrderAndTheCodeOnlyWhenThereIsOne) {
  // "acp_result_unavailable: gone" has a stable prefix, so the reply gains a fourth key,
  // error_code, holding acp_result_unavailable.
  EXPECT_EQ(to_compact(build_acp_error_reply("acp_turn_state", "r1", "acp_result_unavailable: gone")),
            R"({"action":"acp_turn_state","request_id":"r1","error":"acp_result_unavailable: gone","error_code":"acp_result_unavailable"})");
  // The lookup's text has no stable prefix, so this reply is built without an error_code.
  Json plain = build_acp_error_reply("acp_session", "r2", "no such ACP agent running: a");
  EXPECT_EQ(to_compact(plain), R"({"action":"acp_session","request_id":"r2","error":"no such ACP agent running: a"})");
  // Exactly three keys: a missing code is left out entirely, not stored as null.
  EXPECT_EQ(plain.size(), 3u);
  // A code given by the caller wins over the message's own.
  EXPECT_EQ(to_compact(build_acp_error_reply("acp_config", "r3", "acp_x: y", "acp_config_invalid")),
            R"({"action":"acp_config","request_id":"r3","error":"acp_x: y","error_code":"acp_config_invalid"})");
}

// fit_agent_reply gives a reply's compact text when it fits under kOutboxMaxFrame. A reply that is
// too large becomes an error naming its largest member. When even that error could not carry the
// request id, the result is nothing.
TEST(AgentReplyFit, AReplyOverTheFrameLimitBecomesItsErrorNamingItsLongestMember) {
  // A string of exactly kOutboxMaxFrame bytes, once quoted and placed among other keys, is already
  // past the limit.
  const std::string over(kOutboxMaxFrame, 'x');  // with the keys around it, past the limit
  struct Case {
    const char* name;
    Json reply;
    // std::nullopt means the handler sends no frame at all.
    std::optional<std::string> expected;  // none: nothing can be sent
  };
  // This reply stays under the limit, so it comes back as its own compact text with its keys
  // unchanged.
  const Json small = {{"action", "acp_list"}, {"agents", Json::array()}, {"request_id", "r"}};
  // In the "a long list" case, the error reply carries acp_turn_state, which is the action passed
  // to fit_agent_reply, not the reply's own "acp_list". The request id "r" is copied from the
  // reply. The two last cases give nothing: one because the oversized member is the request id
  // itself, the other because there is no id to answer with.
  const Case cases[] = {
      {"within the limit: as it is", small, to_compact(small)},
      {"an echoed agent", {{"state", "idle"}, {"action", "acp_turn_state"}, {"request_id", "r"}, {"agent", over}},
       to_compact(build_acp_error_reply("acp_turn_state", "r", reply_too_large_text("agent")))},
      {"a long list", {{"action", "acp_list"}, {"agents", Json::array({over})}, {"request_id", "r"}},
       to_compact(build_acp_error_reply("acp_turn_state", "r", reply_too_large_text("agents")))},
      {"the request id itself", {{"action", "acp_turn_state"}, {"request_id", over}}, std::nullopt},
      {"no request id to answer", {{"action", "acp_list"}, {"agents", Json::array({over})}}, std::nullopt},
  };
  // The first argument sets the action of any error reply, whatever action the reply itself names.
  for (const auto& c : cases) EXPECT_EQ(fit_agent_reply("acp_turn_state", c.reply), c.expected) << c.name;
  // reply_too_large_text starts with a stable code, so an oversize error reply also carries
  // error_code acp_reply_too_large.
  EXPECT_EQ(acp_error_code(reply_too_large_text("agent")), "acp_reply_too_large");
}

// json_str_field gives a value only for a JSON string under an object key. Numbers, booleans,
// null, arrays and objects count as absent, just like a missing key.
TEST(AgentRequestFields, OnlyJsonStringsCountAndAnEmptyStringIsPresent) {
  // The request holds one key of each JSON type, and only "s" and "e" are strings.
  const Json request = Json::parse(R"({"s":"x","e":"","n":5,"f":1.5,"b":true,"z":null,"a":["x"],"o":{"x":"y"}})");
  EXPECT_EQ(json_str_field(request, "s"), "x");
  // An empty string is a present value, distinct from std::nullopt.
  EXPECT_EQ(json_str_field(request, "e"), "");
  for (const char* key : {"n", "f", "b", "z", "a", "o", "missing"}) EXPECT_EQ(json_str_field(request, key), std::nullopt) << key;
  // A request that is not an object gives nothing instead of failing.
  EXPECT_EQ(json_str_field(Json::array({"s"}), "s"), std::nullopt);
}

TEST(AgentReplyBase, StartsWithTheFourEnvelopeKeys) {
  // The four envelope keys come first and in this fixed order, so any keys added later follow
  // them.
  EXPECT_EQ(to_compact(build_reply_base("acp_session", "r", "a", "c")),
            R"({"action":"acp_session","request_id":"r","agent":"a","conversation_id":"c"})");
}

// ---- The running-agent lookup ----------------------------------------------------------------

rt::Task<void> put_runtime(std::shared_ptr<acp::AgentRuntime> runtime) {
  // Inserts the runtime under the runtime table's mutex, keyed by the runtime's own id. It
  // replaces any earlier entry for that id.
  auto& table = acp::agent_runtime_table();
  auto guard = co_await table.mutex.lock();
  table.entries[runtime->id] = std::move(runtime);
}

// Inserts or replaces a slot under the slot table's mutex. The key is given separately because a
// slot holds no id of its own here.
rt::Task<void> put_slot(std::string id, acp::AgentSlot slot) {
  auto& table = acp::agent_slot_table();
  auto guard = co_await table.mutex.lock();
  table.entries[id] = std::move(slot);
}

// Erases the id from both tables. The runtime lock is released at the end of its block before the
// slot lock is taken, so this helper never holds both locks at once. Erasing an absent id does
// nothing.
rt::Task<void> forget(std::string id) {
  {
    auto& runtimes = acp::agent_runtime_table();
    auto guard = co_await runtimes.mutex.lock();
    runtimes.entries.erase(id);
  }
  auto& slots = acp::agent_slot_table();
  auto guard = co_await slots.mutex.lock();
  slots.entries.erase(id);
}

// Wraps find_running_agent in a Task so it can be run by block_on or by co_spawn.
rt::Task<Result<std::shared_ptr<acp::AgentRuntime>>> lookup(std::string id) { co_return co_await find_running_agent(id); }

TEST(AgentLookup, RuntimeFirstThenTheSlotsReasonThenNotRunning) {
  auto runtime = std::make_shared<acp::AgentRuntime>("lookup-running");
  rt::block_on(put_runtime(runtime));
  // This slot shares its id with the running runtime. The lookup must return the runtime and never
  // report this stale reason.
  rt::block_on(put_slot("lookup-running", acp::AgentSlot::with_reason("stale slot", 3)));
  // A slot whose reason is kAgentStopping; the lookup reports that reason as it stands.
  rt::block_on(put_slot("lookup-stopping", acp::AgentSlot::with_reason(std::string(acp::kAgentStopping), 2)));
  // A cleanup failure is reported with the acp_agent_cleanup_failed prefix before the failure
  // text, and with a note about waiting for the old process group after it.
  rt::block_on(put_slot("lookup-cleanup", acp::AgentSlot::with_cleanup_failure("kill: Operation not permitted", 4)));

  auto found = rt::block_on(lookup("lookup-running"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->get(), runtime.get());
  EXPECT_EQ(rt::block_on(lookup("lookup-stopping")).error(), "ACP agent stopping");
  EXPECT_EQ(rt::block_on(lookup("lookup-cleanup")).error(),
            "acp_agent_cleanup_failed: kill: Operation not permitted; waiting for the previous process group to retire");
  // An id found in neither table ends in "no such ACP agent running: " followed by the id.
  EXPECT_EQ(rt::block_on(lookup("lookup-nobody")).error(), "no such ACP agent running: lookup-nobody");
  // An empty id is still looked up, and the text simply ends after the colon and space.
  EXPECT_EQ(rt::block_on(lookup("")).error(), "no such ACP agent running: ");

  // The tables are reached through free functions and outlive this test, so each id is removed to
  // keep later tests from seeing it.
  for (const char* id : {"lookup-running", "lookup-stopping", "lookup-cleanup"}) rt::block_on(forget(id));
}

TEST(AgentLookup, NeverHoldsBothTableLocksAtOnce) {
  // The slot table is busy: a lookup of an agent that is not running waits for it, and while it
  // waits the runtime table is free for others.
  auto slot_guard = rt::block_on(acp::agent_slot_table().mutex.lock());
  // The lookup runs on the runtime's io context with a future attached. The test thread can then
  // watch it without running it itself.
  auto waiting = boost::asio::co_spawn(rt::io(), lookup("lock-order-nobody"), boost::asio::use_future);
  // The lookup queues for the slot table (one that passed it ends instead); while it stands
  // there, the runtime table is free.
  ASSERT_TRUE(router_testing::eventually(
      [&] {
        // Waits until the lookup is queued on the slot mutex or has already finished. The finished
        // case is rejected by the next assertion.
        return acp::agent_slot_table().mutex.waiting() == 1 || waiting.wait_for(0s) == std::future_status::ready;
      },
      ::dorv::testing::kEventuallyLimit));
  // A ready future here would mean the lookup got past a slot table that was held.
  ASSERT_EQ(waiting.wait_for(0s), std::future_status::timeout) << "the lookup passed a held slot table";
  // If try_lock succeeds, the waiting lookup does not hold the runtime table.
  EXPECT_TRUE(acp::agent_runtime_table().mutex.try_lock()) << "the lookup holds the runtime table while it waits";
  // Releasing the slot lock lets the queued lookup finish with the not-running text.
  slot_guard.unlock();
  ASSERT_EQ(waiting.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), "no such ACP agent running: lock-order-nobody");

  // A running agent is found without touching the slot table.
  rt::block_on(put_runtime(std::make_shared<acp::AgentRuntime>("lock-order-running")));
  // The slot table is held again. A running agent's lookup must still finish, which shows it stops
  // at the runtime table.
  slot_guard = rt::block_on(acp::agent_slot_table().mutex.lock());
  auto found = boost::asio::co_spawn(rt::io(), lookup("lock-order-running"), boost::asio::use_future);
  ASSERT_EQ(found.wait_for(::dorv::testing::kEventuallyLimit), std::future_status::ready);
  EXPECT_TRUE(found.get());
  slot_guard.unlock();
  // Removes the runtime once the slot lock is given back, since forget takes both locks.
  rt::block_on(forget("lock-order-running"));
}

TEST(ManagementPermit, TakenWithoutWaitingGivenBackWhenDroppedRefusedWhenClosed) {
  // The second argument sets the capacity to two permits, as the later available() checks show.
  acp::AgentRuntime agent("permits", 2);
  // take_management_permit never waits. It returns an empty permit when none are left.
  auto first = take_management_permit(agent);
  auto second = take_management_permit(agent);
  ASSERT_TRUE(first && second);
  // With both permits out, a third call returns an empty permit at once instead of blocking.
  EXPECT_FALSE(take_management_permit(agent)) << "a third call must fail at once";
  EXPECT_EQ(agent.management_calls.available(), 0u);
  // Dropping a permit gives it back to the agent's semaphore.
  second.reset();
  EXPECT_EQ(agent.management_calls.available(), 1u);
  auto third = take_management_permit(agent);
  EXPECT_TRUE(third);
  third.reset();
  // After close, a take fails even though a permit is available.
  agent.management_calls.close();
  EXPECT_FALSE(take_management_permit(agent)) << "a closed semaphore gives no permit";
  first.reset();
  // Permits already out when the semaphore closed still come back when dropped, so the count
  // returns to two.
  EXPECT_EQ(agent.management_calls.available(), 2u) << "permits out when it closed still come back";
  EXPECT_EQ(acp::kManagementCapacityExceeded, "ACP management call capacity exceeded");
  // The capacity text has no stable prefix, so a reply built from it carries no error_code.
  EXPECT_EQ(acp_error_code(acp::kManagementCapacityExceeded), std::nullopt);
}

TEST(ManagementPermit, ConcurrentTakersNeverGetMoreThanThePermits) {
  acp::AgentRuntime agent("permits-race", 3);
  // held counts the permits in use right now, and most records the highest value held ever
  // reached.
  std::atomic<int> held{0}, most{0};
  std::vector<std::jthread> threads;  // joined however the test ends
  // Eight threads make 2000 takes each, all competing for three permits.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 2000; ++i) {
        if (auto permit = take_management_permit(agent)) {
          // The permit is held while held is raised. This makes any over-issue visible as a count
          // above three.
          int now = ++held;
          int seen = most.load();
          // compare_exchange_weak reloads seen when it fails, so the loop ends once most is at
          // least now.
          while (now > seen && !most.compare_exchange_weak(seen, now)) {}
          // held is lowered before the permit drops at the end of the if, so a permit already
          // given back is never counted.
          --held;
        }
      }
    });
  }
  // The threads are joined here so the checks below see every take finished.
  for (auto& t : threads) t.join();
  EXPECT_LE(most.load(), 3);
  // Once all threads end, every permit has come back.
  EXPECT_EQ(agent.management_calls.available(), 3u);
}

// ---- The seventeen handlers -------------------------------------------------------------------

enum class Receives { ContextOutbox, Outbox, Context, Frame };

// What a well-formed request of an action ends in on the desktop: the running-agent lookup
// ("no such ACP agent running: {}"), the host's refusal, or work of its own (the catalog, the
// list, the journal).
enum class DesktopEnd { Lookup, Host, Own };

// One row per handler: its request type, its reply action, how it is called, and what a
// well-formed request ends in.
struct Action {
  std::string_view type;
  // acp_cancel is the only action with an empty reply.
  std::string_view reply;  // empty: never replies
  // Picks the argument list used for this action in run's dispatch.
  Receives receives;
  // True when the action answers acp_conversation_missing for a missing or non-string
  // conversation_id once the agent is present.
  bool names_conversation;
  // Whether "agent" is the first field read after "request_id" (the management actions check
  // their own fields first, and some read no agent at all).
  bool agent_first;
  // Which of the three desktop outcomes a well-formed request reaches.
  DesktopEnd end;
};

// The tests also index this array by position: [8] is acp_session_open, [15] is acp_request and
// [16] is acp_cancel. Reordering the rows changes what those tests run.
constexpr Action kActions[] = {
    {"acp_list", "acp_list", Receives::ContextOutbox, false, false, DesktopEnd::Own},
    {"acp_enable", "acp_enable", Receives::ContextOutbox, false, false, DesktopEnd::Host},
    {"acp_edit", "acp_edit", Receives::ContextOutbox, false, false, DesktopEnd::Host},
    {"acp_update", "acp_update", Receives::ContextOutbox, false, true, DesktopEnd::Host},
    {"acp_uninstall", "acp_uninstall", Receives::ContextOutbox, false, true, DesktopEnd::Host},
    {"acp_install", "acp_install", Receives::ContextOutbox, false, false, DesktopEnd::Host},
    {"acp_catalog", "acp_catalog", Receives::ContextOutbox, false, false, DesktopEnd::Own},
    {"acp_profile", "acp_profile", Receives::ContextOutbox, false, false, DesktopEnd::Host},
    {"acp_session_open", "acp_session", Receives::Outbox, true, true, DesktopEnd::Lookup},
    {"acp_session_close", "acp_session_closed", Receives::Outbox, true, true, DesktopEnd::Lookup},
    {"acp_config_get", "acp_config", Receives::Outbox, true, true, DesktopEnd::Lookup},
    {"acp_config_set", "acp_config", Receives::Outbox, true, true, DesktopEnd::Lookup},
    {"acp_config_options", "acp_config_options", Receives::Outbox, false, true, DesktopEnd::Lookup},
    {"acp_turn_state", "acp_turn_state", Receives::ContextOutbox, true, true, DesktopEnd::Own},
    {"acp_turn_ack", "acp_turn_ack", Receives::ContextOutbox, true, true, DesktopEnd::Own},
    {"acp_request", "acp_result", Receives::Context, false, true, DesktopEnd::Lookup},
    {"acp_cancel", "", Receives::Frame, true, true, DesktopEnd::Lookup},
};

class AgentActions : public ::testing::Test {
 protected:
  void SetUp() override {
    // acp_request is given no outbox, so its answer goes through the link slot's current outbox.
    // The test's collecting sender is placed there.
    auto slot = link_slot_lock();  // acp_request answers on whatever connection is current
    slot->outbox = outbox_.sender();
  }
  // Clearing the slot keeps later sends from reaching this fixture's outbox once the fixture is
  // gone.
  void TearDown() override { link_slot_lock()->outbox.reset(); }

  // Runs the action's handler of this build to its end; gives what it sent.
  std::vector<Json> run(const Action& action, Json request) {
    // One fixture may call run many times, so frames left by an earlier run are cleared first.
    outbox_.clear();
    // The type is always taken from the action, so test requests never need to set it.
    request["type"] = action.type;
    LinkContext context;
    // Any journal a handler writes lands under this test's temporary folder, where the tests check
    // for acp-turns.
    context.data_dir = data_.path();
    context.host = host_;
    const OutboxSender& out = outbox_.sender();
    const auto& h = handlers_;
    const std::string type(action.type);
    // The lambda only returns the handler's task. The task captures context, out and request by
    // reference, and all three stay alive until block_on below finishes.
    rt::Task<void> task = [&]() -> rt::Task<void> {
      if (type == "acp_list") return h.handle_acp_list(context, out, request);
      if (type == "acp_enable") return h.handle_acp_enable(context, out, request);
      if (type == "acp_edit") return h.handle_acp_edit(context, out, request);
      if (type == "acp_update") return h.handle_acp_update(context, out, request);
      if (type == "acp_uninstall") return h.handle_acp_uninstall(context, out, request);
      if (type == "acp_install") return h.handle_acp_install(context, out, request);
      if (type == "acp_catalog") return h.handle_acp_catalog(context, out, request);
      if (type == "acp_profile") return h.handle_acp_profile(context, out, request);
      if (type == "acp_session_open") return h.handle_acp_session_open(out, request);
      if (type == "acp_session_close") return h.handle_acp_session_close(out, request);
      if (type == "acp_config_get") return h.handle_acp_config_get(out, request);
      if (type == "acp_config_set") return h.handle_acp_config_set(out, request);
      if (type == "acp_config_options") return h.handle_acp_config_options(out, request);
      if (type == "acp_turn_state") return h.handle_acp_turn_state(context, out, request);
      if (type == "acp_turn_ack") return h.handle_acp_turn_ack(context, out, request);
      if (type == "acp_request") return h.acp_prompt_dispatch(context, request);
      // Every type not matched above falls to acp_cancel, the one handler given only the frame.
      return h.handle_acp_cancel(request);
    }();
    rt::block_on(std::move(task));
    // Frames are read only after the outbox reports that it has drained.
    EXPECT_TRUE(outbox_.drain());
    std::vector<Json> out_frames;
    // Each sent text is parsed back to Json so tests can compare either structure or compact text.
    for (const auto& text : outbox_.frames()) out_frames.push_back(Json::parse(text));
    return out_frames;
  }

  // The handler set of this build, dispatched by type in run.
  LinkHandlers handlers_ = default_link_handlers();
  dorv::testing::TempDir data_{"dorv-agent-envelope"};
  // The recording host stands in for the host, so actions that end at the host get its refusal.
  std::shared_ptr<router_testing::RecordingLinkHost> host_ = std::make_shared<router_testing::RecordingLinkHost>();
  CollectedOutbox outbox_;
};

TEST_F(AgentActions, WithoutATextRequestIdNothingIsSentWhateverElseIsWrong) {
  // Five ways the request id can fail to be a string: missing, number, null, array and object.
  // Other fields are wrong as well, to show the request id is checked first.
  const Json requests[] = {
      Json::object(),
      Json::parse(R"({"request_id":5,"agent":null,"conversation_id":7,"turn_id":1,"replay_protocol":1})"),
      Json::parse(R"({"request_id":null,"agent":"a","conversation_id":"c","turn_id":"t","result_id":"r","generation":1})"),
      Json::parse(R"({"request_id":["r"],"agent":"a"})"),
      Json::parse(R"({"request_id":{"id":"r"},"agent":"a","conversation_id":"c"})"),
  };
  for (const auto& action : kActions) {
    // These two answer without an id once their own work is built.
    if (action.type == "acp_list" || action.type == "acp_catalog") continue;
    for (const auto& request : requests) {
      // An action with no text request id sends no frame at all, not even an error.
      EXPECT_EQ(run(action, request), std::vector<Json>{}) << action.type << " " << request;
    }
  }
  // Neither turn action created a journal folder when the request id was missing.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "acp-turns")) << "no journal work without a request id";
}

TEST_F(AgentActions, AMissingOrNullAgentIsAnsweredWithEachActionsReply) {
  for (const auto& action : kActions) {
    // Management actions that check their own fields first are skipped.
    if (!action.agent_first) continue;  // their own field checks come first (tested with them)
    for (const char* request : {R"({"request_id":"r-1","agent":null,"conversation_id":"c"})",
                                R"({"request_id":"r-1","agent":42,"conversation_id":null})"}) {
      // Both null and the number 42 count as a missing agent, following json_str_field.
      auto frames = run(action, Json::parse(request));
      // acp_cancel never replies, even to a request with no agent.
      if (action.reply.empty()) {
        EXPECT_EQ(frames, std::vector<Json>{}) << action.type;
        continue;
      }
      ASSERT_EQ(frames.size(), 1u) << action.type;
      // Each action's error carries its own reply name and the acp_agent_missing code.
      EXPECT_EQ(to_compact(frames[0]), R"({"action":")" + std::string(action.reply) +
                                           R"(","request_id":"r-1","error":"no agent id in the request","error_code":"acp_agent_missing"})")
          << action.type;
    }
  }
  // Failing on the agent never reaches the journal.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "acp-turns"));
}

TEST_F(AgentActions, AMissingConversationIsAnsweredWhereTheActionNamesOne) {
  for (const auto& action : kActions) {
    if (action.type == "acp_cancel" || !action.agent_first) continue;
    // A prompt for acp_request, which checks it before the lookup; the others ignore it.
    if (!action.names_conversation && action.end != DesktopEnd::Lookup) continue;
    // The conversation id is a number, so it counts as missing, and "nobody" is not running.
    // acp_session_open answers acp_conversation_missing. acp_request names no conversation but
    // ends at the lookup, and since its prompt "hi" is present it answers "no such ACP agent
    // running: nobody".
    auto frames = run(action, Json::parse(R"({"request_id":"r-2","agent":"nobody","conversation_id":3,"prompt":"hi"})"));
    ASSERT_EQ(frames.size(), 1u) << action.type;
    // The code goes only with the conversation error; the lookup text carries none.
    Json expected = build_acp_error_reply(action.reply, "r-2",
                                          action.names_conversation ? "no conversation id in the request"
                                                                    : "no such ACP agent running: nobody",
                                          action.names_conversation ? std::optional<std::string_view>("acp_conversation_missing")
                                                                    : std::nullopt);
    EXPECT_EQ(to_compact(frames[0]), to_compact(expected)) << action.type;
  }
}

TEST_F(AgentActions, ActionsThatNeedAnAgentFindNoneRunningOnTheDesktop) {
  for (const auto& action : kActions) {
    if (action.type == "acp_cancel" || action.end != DesktopEnd::Lookup) continue;
    // An empty id is a present id, and it is not running either.
    for (const std::string agent : {"coder", ""}) {
      // Well-formed for every one of them (acp_config_set needs its setting, acp_request its prompt).
      Json request = {{"request_id", "r-3"}, {"agent", agent}, {"conversation_id", "c"}, {"cwd", "/tmp"}, {"mode_id", "plan"}, {"prompt", "hi"}};
      // Every field any of these actions needs is present, so each one reaches the running-agent
      // lookup.
      auto frames = run(action, request);
      ASSERT_EQ(frames.size(), 1u) << action.type;
      // The reply has no error_code key. With agent "" the text ends right after "running: ".
      EXPECT_EQ(to_compact(frames[0]), R"({"action":")" + std::string(action.reply) +
                                           R"(","request_id":"r-3","error":"no such ACP agent running: )" + agent + R"("})")
          << action.type;
    }
  }
}

TEST_F(AgentActions, AStoppingAgentAnswersWithItsSlotsReason) {
  // Only a slot with the kAgentStopping reason exists; there is no runtime for this id.
  rt::block_on(put_slot("stopping-agent", acp::AgentSlot::with_reason(std::string(acp::kAgentStopping), 1)));
  // kActions[8] is acp_session_open, whose reply action is acp_session.
  auto frames = run(kActions[8], Json::parse(R"({"request_id":"r-4","agent":"stopping-agent","conversation_id":"c"})"));
  // The slot is removed before the assertions, so a failed ASSERT cannot leave it behind for later
  // tests.
  rt::block_on(forget("stopping-agent"));
  ASSERT_EQ(frames.size(), 1u);
  // The slot's reason is sent as the error, with no error_code because it has no stable prefix.
  EXPECT_EQ(to_compact(frames[0]), R"({"action":"acp_session","request_id":"r-4","error":"ACP agent stopping"})");
}

// Every action is served now: a malformed prompt to a running agent is answered with its coded
// field error before anything reaches the agent.
TEST_F(AgentActions, ARunningAgentIsNeverMetWithSilenceOrAFalseSuccess) {
  rt::block_on(put_runtime(std::make_shared<acp::AgentRuntime>("running-agent")));
  // kActions[15] is acp_request. The request has no prompt, and the answer is the prompt's coded
  // error even though the agent is running.
  auto frames = run(kActions[15], Json::parse(R"({"request_id":"r-5","agent":"running-agent","conversation_id":"c"})"));
  // The runtime is removed before asserting, so a failure leaves nothing behind.
  rt::block_on(forget("running-agent"));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(to_compact(frames[0]),
            R"({"action":"acp_result","request_id":"r-5","error":"the prompt is empty","error_code":"acp_prompt_empty"})");
}

TEST_F(AgentActions, ACancelIsNeverAnsweredAndLogsAFailedLookup) {
  // Collects lines logged under the turn target during this test.
  LogLines turn("dorv_edge_core::ws::acp::turn");
  // kActions[16] is acp_cancel.
  const Action& cancel = kActions[16];
  // A cancel with no request id still looks the agent up. It logs the failure and sends nothing.
  EXPECT_EQ(run(cancel, Json::parse(R"({"agent":"coder","conversation_id":"c"})")), std::vector<Json>{});
  // Without a conversation id nothing more is logged; the single expected line belongs to the
  // first call.
  EXPECT_EQ(run(cancel, Json::parse(R"({"agent":"coder"})")), std::vector<Json>{});
  EXPECT_EQ(turn.lines(), std::vector<std::string>{"acp: cancel for 'coder' failed: no such ACP agent running: coder"});
}

TEST_F(AgentActions, ALinkWithoutADataFolderKeepsNoJournal) {
  // The process's folder is the data folder's meanwhile, and is put back however the test ends.
  struct InFolder {
    // The member initialiser runs before the constructor body, so before holds the folder that was
    // current until then.
    const std::filesystem::path before = std::filesystem::current_path();
    explicit InFolder(const std::filesystem::path& folder) { std::filesystem::current_path(folder); }
    // Puts the earlier folder back even when an assertion ends the test early.
    ~InFolder() { std::filesystem::current_path(before); }
  };
  // Held in an optional so it can be reset before the last check, which uses the data folder's
  // absolute path.
  std::optional<InFolder> in_folder(std::in_place, data_.path());
  // The turn handlers are called directly as free functions here, not through handlers_.
  for (auto* handler : {&handle_acp_turn_state, &handle_acp_turn_ack}) {
    outbox_.clear();
    // With data_dir left empty, the current folder is the data folder. A journal opened against a
    // relative path would therefore show up where the last check looks.
    LinkContext context;  // no data folder
    Json request = Json::parse(
        R"({"request_id":"r-6","agent":"a","conversation_id":"c","turn_id":"t","result_id":"r","generation":1})");
    rt::block_on((*handler)(context, outbox_.sender(), request));
    ASSERT_TRUE(outbox_.drain());
    auto frames = outbox_.frames();
    ASSERT_EQ(frames.size(), 1u);
    // Only the error and code are matched; the frame also carries its action and request id.
    EXPECT_NE(frames[0].find(R"("error":"acp_journal_open: the link has no application data folder","error_code":"acp_journal_open")"),
              std::string::npos)
        << frames[0];
  }
  in_folder.reset();
  // Nothing named acp-turns appeared in the folder that was current during the calls.
  EXPECT_FALSE(std::filesystem::exists(data_.path() / "acp-turns"));
}

}  // namespace
}  // namespace dorv::edge::ws::agents
