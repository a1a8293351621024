// The prompt dispatch and the cancel message: what must be true before `session/prompt` leaves
// (the turn registered on its session, the journal's start record with the session's usage
// identity and model), what each refusal leaves behind, and the exact lines written. The python
// fault agent records our bytes; the SDK agent checks them against the protocol.
#include <gtest/gtest.h>

#include <thread>

#include "acp_turn_helpers.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/turn/dispatch.hpp"
#include "dorv/edge/journal/open.hpp"
#include "journal_test_helpers.hpp"

namespace dorv::edge::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentUnderTest;

// A 32-character epoch that the dispatch accepts as the usage identity; replacing it with "xyz"
// below gives kUsageInvalid.
const std::string kEpoch(32, 'e');

class AcpPromptDispatch : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fault agent has no scripted actions and records the lines it gets. The journal is in
    // memory, and its entry is admitted after the session is registered.
    agent = testing::fault_agent_runtime("agent-dispatch", nullptr, dir.path());
    journal = std::make_shared<journal::Journal>(journal::State{});
    register_session("s-1");
    result_id = testing::admit_entry(*journal, "conv-1", 1);
    control = TurnControl::make(*agent.clock);
  }

  void register_session(const std::string& id, std::optional<Json> options = std::nullopt) {
    SessionConfig config;
    // The default options report "large" as currentValue, which becomes the model in the start
    // record.
    config.config_options = options ? *options : Json::parse(R"([{"id":"model","category":"model","currentValue":"large"}])");
    journal::SessionUsage usage{id, kEpoch, std::nullopt, std::nullopt, std::nullopt};
    agent.runtime->sessions.sessions.register_session(id, "/tmp", {}, config, usage);
  }

  TurnContext context(std::vector<ContentBlock> prompt = {text_block("hi")}, const std::string& session = "s-1") {
    // Updates may arrive from another thread, so the sink appends under the mutex that the tests
    // lock before reading delivered.
    auto sink = std::make_shared<TurnUpdateSink>([this](const Json& params) {
      std::lock_guard lock(mutex);
      delivered.push_back(params);
    });
    return TurnContext{agent.runtime, nullptr, sink, control, journal, result_id,
                       PromptRequest{std::move(prompt), std::nullopt, session}};
  }

  // The session record's turn fields: sink, owner, active turn.
  std::tuple<bool, bool, bool> turn_fields(const std::string& session) {
    // A session with no record reports all three fields as false.
    return agent.runtime->sessions.sessions.with_entries([&](auto& entries) {
      auto it = entries.find(session);
      if (it == entries.end()) return std::make_tuple(false, false, false);
      return std::make_tuple(bool(it->second.update_sink), bool(it->second.owner), it->second.active_turn.has_value());
    });
  }

  journal::Entry entry() {
    // Returns the admitted entry by its result id. If none matches, it returns a default entry,
    // which reads as not started.
    return *journal->read([&](const journal::State& s) {
      for (const auto& e : s.entries)
        if (e.result_id == result_id) return e;
      return journal::Entry{};
    });
  }

  // Lines the fault agent received of everything sent so far (none when that cannot be known).
  std::vector<std::string> settled_lines() {
    // If the marker never arrives, the one-line result also fails every emptiness check.
    auto lines = testing::lines_before_marker(agent.runtime->connection, [&] { return agent.lines(); });
    if (!lines) {
      ADD_FAILURE() << "the marker line never reached the agent";
      return {"(unknown)"};
    }
    return *lines;
  }

  dorv::testing::TempDir dir{"acp-dispatch"};
  AgentUnderTest agent;
  journal::JournalHandle journal;
  std::string result_id;
  std::shared_ptr<TurnControl> control;
  std::mutex mutex;
  std::vector<Json> delivered;
};

TEST_F(AcpPromptDispatch, TheStartIsRecordedWithTheSessionsIdentityAndModelBeforeThePromptLeaves) {
  // Two blocks show that the written line keeps their order.
  DispatchOutcome out = send_session_prompt(*control, "s-1",
                                            context({text_block("first"), text_block("second")}));
  ASSERT_TRUE(std::holds_alternative<PromptWaiter>(out)) << std::get<std::string>(out);
  auto& waiter = std::get<PromptWaiter>(out);
  EXPECT_EQ(waiter.response.method(), "session/prompt");
  EXPECT_GT(waiter.dispatched_at_ms, 0u);
  // Once the prompt is dispatched, the control records which session is in flight.
  EXPECT_EQ(*control->inflight_session.session_id(), "s-1");

  journal::Entry started = entry();
  // Dispatch has just returned, so the start, with the session's id, epoch and model, was written
  // before success was reported.
  ASSERT_TRUE(started.started);
  ASSERT_TRUE(started.session);
  EXPECT_EQ(started.session->session_id, "s-1");
  EXPECT_EQ(started.session->session_epoch, kEpoch);
  EXPECT_EQ(started.session->model, "large");
  EXPECT_EQ(turn_fields("s-1"), std::make_tuple(true, true, true));

  auto lines = agent.lines();
  ASSERT_TRUE(testing::wait_until([&] { return !agent.lines().empty(); }));
  // The exact bytes sent, including member order.
  EXPECT_EQ(agent.lines()[0],
            R"({"jsonrpc":"2.0","id":1,"method":"session/prompt","params":{"sessionId":"s-1","prompt":[{"type":"text","text":"first"},{"type":"text","text":"second"}]}})");

  // The session's updates reach the sink while the turn is registered, and no longer after.
  agent.runtime->sessions.sessions.deliver_update("s-1", Json{{"sessionId", "s-1"}, {"n", 1}});
  {
    // Moving the waiter into an optional that ends at the brace destroys it there, and that takes
    // the turn off the session.
    std::optional<PromptWaiter> gone(std::move(waiter));
  }
  EXPECT_EQ(turn_fields("s-1"), std::make_tuple(false, false, false));
  // With no sink left, delivery reports false, so only update n = 1 reached the test.
  EXPECT_FALSE(agent.runtime->sessions.sessions.deliver_update("s-1", Json{{"sessionId", "s-1"}, {"n", 2}}));
  std::lock_guard lock(mutex);
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_EQ(delivered[0]["n"], 1);
}

TEST_F(AcpPromptDispatch, AModelThatIsNoLongerReportedIsDropped) {
  // A previous dispatch recorded a model; the agent reports none now.
  agent.runtime->sessions.sessions.with_entries([](auto& entries) { entries["s-1"].usage->model = "old"; });
  agent.runtime->sessions.sessions.update_config("s-1", [](SessionConfig& c) {
    // A currentValue that is not a string reports no model. The start then records none instead of
    // the stale "old".
    c.config_options = Json::parse(R"([{"id":"model","currentValue":7}])");
  });
  DispatchOutcome out = send_session_prompt(*control, "s-1", context());
  ASSERT_TRUE(std::holds_alternative<PromptWaiter>(out));
  EXPECT_FALSE(entry().session->model);
}

TEST_F(AcpPromptDispatch, EachRefusalLeavesTheJournalTheRecordAndTheChannelAsTheyWere) {
  // Asked to stop first: nothing at all.
  set_turn_stop(*control);
  // With the stop flag set, dispatch does nothing: no registration, no start, and the state stays
  // NotDispatched.
  DispatchOutcome stopping = send_session_prompt(*control, "s-1", context());
  EXPECT_TRUE(std::holds_alternative<DispatchStopping>(stopping));
  EXPECT_EQ(turn_fields("s-1"), std::make_tuple(false, false, false));
  EXPECT_FALSE(entry().started);
  EXPECT_TRUE(std::holds_alternative<InflightSession::NotDispatched>(control->inflight_session.state));

  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string session;
    std::string text;
  };
  // Each case breaks one precondition: a session never registered, an epoch that is not a valid
  // identity, or an entry already ended.
  const std::vector<Case> cases = {
      {"never opened", [] {}, "s-unknown", std::string(kSessionIdentityMissing)},
      {"invalid identity",
       [&] { agent.runtime->sessions.sessions.with_entries([](auto& e) { e["s-1"].usage->session_epoch = "xyz"; }); },
       "s-1", std::string(kUsageInvalid)},
      {"entry ended",
       [&] {
         // Marks the last journal entry, the admitted one, as ended.
         ASSERT_TRUE(journal->update([&](journal::StateEdit& e) { e.entry(e.entries().size() - 1).ended = 5; }));
       },
       "s-1", std::string(kTurnDisappeared)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh control for each case keeps one case's state out of the next.
    control = TurnControl::make(*agent.clock);
    c.arrange();
    DispatchOutcome out = send_session_prompt(*control, c.session, context({text_block("hi")}, c.session));
    ASSERT_TRUE(std::holds_alternative<std::string>(out));
    EXPECT_EQ(std::get<std::string>(out), c.text);
    EXPECT_FALSE(entry().started);
    EXPECT_EQ(std::get<0>(turn_fields(c.session)), false);
    EXPECT_EQ(std::get<2>(turn_fields(c.session)), false);
    // Restores the identity that the second case broke.
    register_session("s-1");  // the identity again
  }
  // The never-opened session keeps the empty record its registration made.
  EXPECT_TRUE(agent.runtime->sessions.sessions.with_entries([](auto& e) { return e.contains("s-unknown"); }));
  // No refused dispatch wrote anything to the agent.
  EXPECT_TRUE(settled_lines().empty());
}

TEST_F(AcpPromptDispatch, ALatchedJournalIsAnsweredWithItsTextAndNothingIsSent) {
  // The journal is on disk this time, so removing its folder makes the start's write fail.
  auto root = dir.path() / "journal";
  auto opened = journal::journal_open(root);
  ASSERT_TRUE(opened);
  journal = *opened;
  result_id = testing::admit_entry(*journal, "conv-1", 2);
  fs::remove_all(root);
  DispatchOutcome first = send_session_prompt(*control, "s-1", context());
  ASSERT_TRUE(std::holds_alternative<std::string>(first));
  const std::string latched = std::get<std::string>(first);
  EXPECT_TRUE(latched.starts_with("acp_journal_failed: ")) << latched;
  EXPECT_TRUE(latched.ends_with("; restart the node after restoring storage")) << latched;

  // A second dispatch with a new control gets the same text word for word, so the failure stays
  // latched on the journal.
  control = TurnControl::make(*agent.clock);
  DispatchOutcome second = send_session_prompt(*control, "s-1", context());
  ASSERT_TRUE(std::holds_alternative<std::string>(second));
  EXPECT_EQ(std::get<std::string>(second), latched);
  EXPECT_EQ(turn_fields("s-1"), std::make_tuple(false, false, false));
  EXPECT_TRUE(settled_lines().empty());
}

TEST_F(AcpPromptDispatch, AFailedSendKeepsTheStartRecordedAndTakesTheTurnOffTheSession) {
  // A block of kMaxFrameBytes characters is over the frame limit once the JSON envelope is added.
  DispatchOutcome out = send_session_prompt(*control, "s-1", context({text_block(std::string(kMaxFrameBytes, 'x'))}));
  ASSERT_TRUE(std::holds_alternative<std::string>(out));
  EXPECT_EQ(std::get<std::string>(out), kFrameSizeLimitExceeded);
  EXPECT_TRUE(entry().started);  // the prompt may have been about to leave: a restart must not rerun it
  // The turn still leaves the session, no request stays pending, and the state returns to
  // NotDispatched.
  EXPECT_EQ(turn_fields("s-1"), std::make_tuple(false, false, false));
  EXPECT_EQ(agent.runtime->connection.shared()->pending_count(), 0u);
  EXPECT_TRUE(std::holds_alternative<InflightSession::NotDispatched>(control->inflight_session.state));
}

TEST_F(AcpPromptDispatch, ARegistrationThatWasReplacedLeavesTheNewTurnAlone) {
  DispatchOutcome first = send_session_prompt(*control, "s-1", context());
  ASSERT_TRUE(std::holds_alternative<PromptWaiter>(first));
  // A new entry and control stand for the next turn on the same session, whose registration
  // replaces the first.
  result_id = testing::admit_entry(*journal, "conv-1", 3);
  auto next = TurnControl::make(*agent.clock);
  std::swap(control, next);
  DispatchOutcome second = send_session_prompt(*control, "s-1", context());
  ASSERT_TRUE(std::holds_alternative<PromptWaiter>(second));
  {
    auto dropped = std::move(std::get<PromptWaiter>(first));  // the older turn lets go
  }
  // Dropping the older waiter must not clear the fields that the newer registration owns.
  EXPECT_EQ(turn_fields("s-1"), std::make_tuple(true, true, true));
}

TEST_F(AcpPromptDispatch, TheCancelIsANotificationWithoutIdAndItsMetaOnlyWhenGiven) {
  // Without meta the params hold only the session id; with it, "_meta" is added.
  ASSERT_TRUE(send_session_cancel(agent.runtime->connection, "s-1"));
  ASSERT_TRUE(send_session_cancel(agent.runtime->connection, "s-2", Json{{"reason", "user"}}));
  ASSERT_TRUE(testing::wait_until([&] { return agent.lines().size() >= 2; }));
  // Notifications carry no "id", and they arrive in the order they were sent.
  EXPECT_EQ(agent.lines(), (std::vector<std::string>{
                               R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-1"}})",
                               R"({"jsonrpc":"2.0","method":"session/cancel","params":{"sessionId":"s-2","_meta":{"reason":"user"}}})"}));
  // Once pending requests fail, the channel refuses later sends with that same text as their
  // error.
  fail_pending_requests(*agent.runtime->connection.shared(), "closed for the test");
  auto refused = send_session_cancel(agent.runtime->connection, "s-1");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "closed for the test");
}

TEST(AcpPromptDispatchSdk, EveryKindOfContentBlockIsAcceptedByTheSdkAgent) {
  dorv::testing::TempDir dir("acp-dispatch-sdk");
  auto agent = testing::sdk_agent_runtime("agent-blocks", {{"prompt", {{"texts", Json::array()}}}}, dir.path());
  auto session = testing::request(agent.runtime->connection, "session/new",
                                  {{"cwd", agent.runtime->config.cwd}, {"mcpServers", Json::array()}});
  ASSERT_TRUE(session) << session.error();
  const std::string id = (*session)["sessionId"].get<std::string>();
  // The session made directly is registered with an empty config, so it reports no model.
  agent.runtime->sessions.sessions.register_session(id, agent.runtime->config.cwd, {}, {},
                                                    journal::SessionUsage{id, kEpoch, std::nullopt, std::nullopt, std::nullopt});
  auto journal = std::make_shared<journal::Journal>(journal::State{});
  const std::string result_id = testing::admit_entry(*journal, "conv", 1);
  std::vector<ContentBlock> blocks;
  // One form for each kind of content block, with its optional members, so the SDK validates each
  // one.
  for (const char* form : {
           R"({"type":"text","annotations":{"audience":["user"],"priority":0.5},"text":"hi","_meta":{"m":1}})",
           R"({"type":"image","data":"iVBORw0KGgo=","mimeType":"image/png","uri":"file:///a.png"})",
           R"({"type":"audio","data":"UklGRg==","mimeType":"audio/wav"})",
           R"({"type":"resource_link","description":"d","mimeType":"text/plain","name":"a","size":12,"title":"t","uri":"file:///a"})",
           R"({"type":"resource","resource":{"mimeType":"text/plain","text":"body","uri":"file:///a"}})",
           R"({"type":"resource","resource":{"blob":"AAAA","uri":"file:///b"}})"}) {
    auto block = content_block_from_value(Json::parse(form));
    ASSERT_TRUE(block) << form;
    blocks.push_back(*block);
  }
  auto control = TurnControl::make(*agent.clock);
  // The sink is null here, and the trace meta must reach the agent as the prompt's "_meta".
  DispatchOutcome out = send_session_prompt(
      *control, id,
      TurnContext{agent.runtime, nullptr, nullptr, control, journal, result_id,
                  PromptRequest{blocks, Json{{"trace", "t-1"}}, id}});
  ASSERT_TRUE(std::holds_alternative<PromptWaiter>(out)) << std::get<std::string>(out);
  // Blocks until the agent answers the prompt.
  auto answer = testing::await_blocking(std::get<PromptWaiter>(out).response);
  ASSERT_TRUE(answer) << answer.error();  // the SDK would answer -32602 to a malformed block
  EXPECT_EQ((*answer)["stopReason"], "end_turn");
  auto sent = agent.requests("session/prompt");
  ASSERT_EQ(sent.size(), 1u);
  // What the SDK parsed (member order is its own; our bytes are checked against the fault agent).
  EXPECT_EQ(nlohmann::json::parse(sent[0]["prompt"].dump()), nlohmann::json::parse(content_blocks_value(blocks).dump()));
  EXPECT_EQ(sent[0]["_meta"], Json({{"trace", "t-1"}}));
}

}  // namespace
}  // namespace dorv::edge::acp
