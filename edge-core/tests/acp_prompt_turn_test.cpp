// Prompt turns end to end against real agents: the SDK conformance agent (which validates what
// we send) for well-behaved turns, the python fault agent for dying, garbage and hanging.
// Every deadline runs on a clock the test moves; the journal is a real one on disk, and what
// a turn leaves in `state.json` is checked after it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "acp_turn_helpers.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/edge/acp/agent/restore.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/acp/testing/scoped_agent_tables.hpp"
#include "dorv/edge/acp/turn/deadlines.hpp"
#include "dorv/edge/acp/turn/dispatch.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::acp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::AgentUnderTest;
using testing::RunningTurn;
using testing::TurnStart;
using testing::wait_until;

constexpr std::string_view kTag = " [ACP generation 7]";

nlohmann::json unordered(const Json& value) { return nlohmann::json::parse(value.dump()); }

class AcpPromptTurn : public ::testing::Test {
 protected:
  void SetUp() override { testing::ignore_sigpipe(); }

  // The SDK agent with a journal and the named conversation "conv-1" opened.
  AgentUnderTest sdk(const std::string& id, Json script, bool listed = false, bool open_conv = true) {
    AgentUnderTest agent = testing::sdk_agent_runtime(id, std::move(script), dir.path(), listed);
    journal = testing::open_turn_journal(dir.path() / "journal");
    agent.runtime->sessions.journal = journal;
    if (open_conv) {
      auto opened = testing::open_conversation(agent.runtime, "conv-1");
      if (!opened) throw std::runtime_error("open: " + opened.error());
    }
    return agent;
  }

  AgentUnderTest fault(const std::string& id, Json start_actions) {
    AgentUnderTest agent = testing::fault_agent_runtime(id, std::move(start_actions), dir.path());
    journal = testing::open_turn_journal(dir.path() / "journal");
    agent.runtime->sessions.journal = journal;
    return agent;
  }

  Json stored(const std::string& result_id) { return testing::stored_entry(dir.path() / "journal", result_id); }
  std::string state_path() const { return (dir.path() / "journal" / "state.json").string(); }

  // Waits until the agent has received `count` requests of `method`.
  static void await_requests(const AgentUnderTest& agent, const std::string& method, std::size_t count = 1) {
    ASSERT_TRUE(wait_until([&] { return agent.requests(method).size() >= count; })) << method;
  }
  static bool received_notification(const AgentUnderTest& agent, const std::string& method) {
    for (const auto& r : agent.records())
      if (r["kind"] == "notification" && r["method"] == method) return true;
    return false;
  }
  // Waits until something sleeps on the manual clock (only for clocks nothing else sleeps on).
  static void await_sleeper(AgentUnderTest& agent) {
    ASSERT_TRUE(wait_until([&] { return agent.clock->sleepers() >= 1; }));
  }
  // Waits until the turn sleeps until exactly `due` (a request's time limit may still sleep
  // on the same clock for a moment after its answer came).
  static void await_sleeper(AgentUnderTest& agent, AcpClock::time_point due) {
    ASSERT_TRUE(wait_until([&] { return agent.clock->has_sleeper_due(due); }));
  }

  static std::size_t running(const AgentUnderTest& agent) { return running_turn_count(*agent.runtime->running_turns); }
  static bool session_has_turn(const AgentUnderTest& agent, const std::string& session_id) {
    return agent.runtime->sessions.sessions.with_entries([&](auto& entries) {
      auto it = entries.find(session_id);
      return it != entries.end() && (it->second.update_sink || it->second.owner || it->second.active_turn);
    });
  }

  // A runtime a test listed and did not retire leaves the table, so its child goes with it; a
  // slot its retirement left (a scheduled restart) goes too.
  testing::ScopedAgentTables tables_;
  dorv::testing::TempDir dir{"acp-turn"};
  journal::JournalHandle journal;
};

// What the journal's clock saw each time it was asked while watching: how many requests were
// waiting on the agent's channel, and which turns the file said had started. The start is
// recorded with the journal's time, so the call for it comes before its write: a prompt already
// waiting then left before its start was on disk.
struct ClockWitness {
  struct Seen {
    std::size_t pending = 0;
    std::map<std::string, bool> started;  // by result id, as the file had it
  };
  std::mutex mutex;
  std::shared_ptr<ConnectionShared> channel;  // watching once set
  std::filesystem::path state;
  std::vector<Seen> seen;

  std::uint64_t now() {
    std::lock_guard lock(mutex);
    if (channel) {
      Seen now{channel->pending_count(), {}};
      std::ifstream in(state);
      std::stringstream text;
      text << in.rdbuf();
      if (auto file = Json::parse(text.str(), nullptr, false); file.is_object()) {
        for (const auto& e : file["entries"]) {
          if (!e.is_object() || !e.contains("result_id") || !e["result_id"].is_string()) continue;
          now.started[e["result_id"].get<std::string>()] = e.contains("started") && e["started"].is_number_unsigned();
        }
      }
      seen.push_back(std::move(now));
    }
    return journal::unix_time_ms();
  }
};

TEST_F(AcpPromptTurn, ATurnRunsEndToEndWithItsStartRecordedBeforeThePromptLeaves) {
  const Json usage = {{"totalTokens", 30}, {"inputTokens", 10}, {"outputTokens", 20}};
  auto witness = std::make_shared<ClockWitness>();
  witness->state = state_path();
  journal = *journal::journal_open(dir.path() / "journal", {.clock = [witness] { return witness->now(); }});
  auto agent = sdk("agent-e2e", {{"prompt",
                                  {{"texts", {"Hello, ", "world"}},
                                   {"usage_updates", Json::array({{{"used", 12}, {"size", 200000}}})},
                                   {"usage", usage},
                                   {"report_state", state_path()}}}});
  ASSERT_EQ(agent.runtime->sessions.journal, journal);  // the journal of this folder, with its clock
  {
    std::lock_guard lock(witness->mutex);
    witness->channel = agent.runtime->connection.shared();
  }
  RunningTurn turn = testing::start_turn(agent.runtime, TurnStart{});
  TurnResult result = turn.wait();
  {
    // Whenever a request (the prompt) was waiting on the agent, the file already said the turn
    // had started; and the start was stamped at all while watching.
    std::lock_guard lock(witness->mutex);
    bool stamped_before_start = false;
    for (const auto& seen : witness->seen) {
      auto entry = seen.started.find(turn.result_id);
      const bool started = entry != seen.started.end() && entry->second;
      if (seen.pending > 0) EXPECT_TRUE(started) << "the prompt left before its start was recorded";
      stamped_before_start = stamped_before_start || (entry != seen.started.end() && !started);
    }
    EXPECT_TRUE(stamped_before_start);
  }

  ASSERT_TRUE(result.outcome.is_success()) << std::get<std::string>(result.outcome.value);
  const auto& success = std::get<journal::TurnOutcome::Success>(result.outcome.value);
  EXPECT_EQ(success.stop_reason, "end_turn");
  EXPECT_EQ(success.usage, usage);
  ASSERT_TRUE(success.session_usage);
  EXPECT_EQ(success.session_usage->session_id, "session-1");
  EXPECT_EQ(success.session_usage->model, "small");
  EXPECT_EQ(success.session_id, "session-1");

  // When the prompt reached the agent, the file already said the turn had started, on which
  // session and model.
  Json at_prompt;
  for (const auto& r : agent.records())
    if (r["kind"] == "state_at_prompt") at_prompt = r;
  ASSERT_TRUE(at_prompt.is_object());
  ASSERT_TRUE(at_prompt["text"].is_string());
  Json then = Json::parse(at_prompt["text"].get<std::string>());
  Json entry_then;
  for (const auto& e : then["entries"])
    if (e["result_id"] == turn.result_id) entry_then = e;
  ASSERT_TRUE(entry_then.is_object());
  EXPECT_TRUE(entry_then["started"].is_number_unsigned());
  EXPECT_TRUE(entry_then["ended"].is_null());
  EXPECT_EQ(entry_then["session"]["session_id"], "session-1");
  EXPECT_EQ(entry_then["session"]["model"], "small");

  // What the agent got, and what reached the sink in order.
  auto prompts = agent.requests("session/prompt");
  ASSERT_EQ(prompts.size(), 1u);
  // (The SDK's record is what it parsed: compared without member order. Our bytes and their
  // order are checked against the fault agent.)
  EXPECT_EQ(unordered(prompts[0]), unordered(Json::parse(R"({"sessionId":"session-1","prompt":[{"type":"text","text":"hello"}]})")));
  EXPECT_EQ(turn.sink->text(), "Hello, world");
  auto updates = turn.sink->snapshot();
  ASSERT_EQ(updates.size(), 3u);
  EXPECT_EQ(updates[2]["update"]["sessionUpdate"], "usage_update");

  // The terminal record: the streamed text, the stop reason and the usage.
  Json entry = stored(turn.result_id);
  ASSERT_TRUE(entry.is_object());
  EXPECT_EQ(entry["terminal"], Json::parse(R"({"text":"Hello, world","text_truncated":false,"stop_reason":"end_turn",)"
                                           R"("usage":{"totalTokens":30,"inputTokens":10,"outputTokens":20}})"));
  EXPECT_TRUE(entry["ended"].is_number_unsigned());
  ASSERT_TRUE(result.journal_answer);
  EXPECT_EQ((*result.journal_answer)["state"], "finished");
  EXPECT_EQ((*result.journal_answer)["stop_reason"], "end_turn");

  // Nothing of the turn is left behind.
  EXPECT_EQ(running(agent), 0u);
  EXPECT_FALSE(session_has_turn(agent, "session-1"));
  EXPECT_TRUE(turn.control->inflight_session.ended());
  EXPECT_EQ(agent.runtime->preparation_permits.available(), kPreparationPermits);
}

TEST_F(AcpPromptTurn, TheBriefingAndTheContinuationGoInFrontOfThePromptOnce) {
  auto agent = sdk("agent-brief", Json::object());
  // The conversation has an interruption: a plain prompt is refused, a continuation carries it.
  Json interruption = {{"original_prompt", "build it"}, {"turn_id", "t0"}, {"result_id", std::string(32, 'a')},
                       {"generation", 6}, {"tool_checkpoint", {{"observed", false}, {"truncated", false}, {"calls", Json::object()}}}};
  ASSERT_TRUE(journal->update([&](journal::StateEdit& edit) {
    for (const auto& c : edit.contexts())
      if (c.conversation == "conv-1") edit.context(c).interruption = interruption;
  }));
  {
    auto bound = journal::context_interruption_note(*journal, "agent", "conv-1");
    ASSERT_TRUE(bound && *bound) << "the conversation's context is missing";
  }
  auto session = rt::block_on([&]() -> rt::Task<std::shared_ptr<SessionRecord>> {
    auto guard = co_await agent.runtime->sessions.bindings.mutex.lock();
    co_return agent.runtime->sessions.bindings.entries.at("conv-1")->session();
  }());
  session->briefing = "[Instructions from your owner]\nBe brief.";

  TurnResult refused = testing::start_turn(agent.runtime, TurnStart{.entry = 1, .direct_entry = true}).wait();
  ASSERT_FALSE(refused.outcome.is_success());
  EXPECT_EQ(std::get<std::string>(refused.outcome.value), std::string(kResumeRequired) + std::string(kTag));
  EXPECT_EQ(session->briefing, "[Instructions from your owner]\nBe brief.");  // kept for the next turn

  auto note = journal::context_interruption_note(*journal, "agent", "conv-1");
  ASSERT_TRUE(note && *note);
  TurnResult resumed =
      testing::start_turn(agent.runtime, TurnStart{.continuation = **note, .entry = 2, .direct_entry = true}).wait();
  ASSERT_TRUE(resumed.outcome.is_success()) << std::get<std::string>(resumed.outcome.value);
  EXPECT_FALSE(session->briefing);  // sent

  TurnResult plain_again =
      testing::start_turn(agent.runtime, TurnStart{.continuation = **note, .entry = 3, .direct_entry = true}).wait();
  auto prompts = agent.requests("session/prompt");
  ASSERT_EQ(prompts.size(), 2u);
  const std::string expected = std::string(kContinuationPreamble) + to_compact(**note) +
                               "\n\n---\n\n[Instructions from your owner]\nBe brief.\n\n---\n\nhello";
  EXPECT_EQ(unordered(prompts[0]["prompt"]), unordered(Json::array({{{"type", "text"}, {"text", expected}}})));
  // The second resumed prompt has no briefing any more.
  EXPECT_EQ(prompts[1]["prompt"][0]["text"], std::string(kContinuationPreamble) + to_compact(**note) + "\n\n---\n\nhello");
  (void)plain_again;
}

TEST_F(AcpPromptTurn, AnIdleAgentIsCancelledAndAnswersWithinTheGrace) {
  // No chunks: an update arriving late would stamp the activity at a later clock reading.
  auto agent = sdk("agent-idle", {{"methods", {{"session/prompt", {{"hang", true}}}}}, {"prompt", {{"texts", Json::array()}}}});
  agent.runtime->turn_limits = TurnLimits{0, 10, 100, 5};
  const auto t0 = agent.clock->now();
  RunningTurn turn = testing::start_turn(agent.runtime, TurnStart{});
  await_requests(agent, "session/prompt");
  await_sleeper(agent, t0 + 10s);
  agent.clock->advance(9s);
  await_sleeper(agent, t0 + 10s);
  EXPECT_EQ(turn.result.wait_for(0s), std::future_status::timeout);
  agent.clock->advance(1s);

  TurnResult result = turn.wait();
  ASSERT_FALSE(result.outcome.is_success());
  EXPECT_EQ(std::get<std::string>(result.outcome.value), "session/prompt idle timeout" + std::string(kTag));
  EXPECT_TRUE(received_notification(agent, "session/cancel"));
  EXPECT_EQ(stored(turn.result_id)["terminal"]["error_reason"], "session/prompt idle timeout" + std::string(kTag));
  // The agent acknowledged in time: it keeps running.
  EXPECT_FALSE(agent.runtime->connection.is_closed());
  EXPECT_EQ(running(agent), 0u);
}

TEST_F(AcpPromptTurn, TheHardLimitWinsATieAndAnActiveTurnStillEndsAtIt) {
  struct Case {
    TurnLimits limits;
    std::vector<std::chrono::seconds> steps;  // advance, then stamp activity, for each
    std::string reason;
  };
  const std::vector<Case> cases = {
      {TurnLimits{0, 10, 10, 5}, {10s}, "hard timeout"},
      {TurnLimits{0, 10, 100, 5}, {10s}, "idle timeout"},
      // Activity moves the idle deadline; the hard one never moves.
      {TurnLimits{0, 10, 25, 5}, {8s, 8s, 8s, 1s}, "hard timeout"},
      {TurnLimits{0, 10, 30, 5}, {8s, 10s}, "idle timeout"},
      {TurnLimits{0, 50, 0, 5}, {}, "hard timeout"},  // passed at the first look: no sleep
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(n);
    dorv::testing::TempDir here("acp-turn-case");
    auto agent = testing::fault_agent_runtime("agent-limits-" + std::to_string(n++),
                                              Json::array({{{"replies", {{"slow", {{"hang", true}}}}}}}), here.path());
    auto waiter = start_request(agent.runtime->connection, "slow", Json::object());
    ASSERT_TRUE(waiter);
    auto control = TurnControl::make(*agent.clock);
    auto select = [&]() -> rt::Task<DeadlineOutcome> {
      co_return co_await turn_deadline_select(*waiter, agent.clock->now(), *control->activity, c.limits,
                                              *control->stop_flag, *agent.clock);
    };
    std::future<DeadlineOutcome> raced = boost::asio::co_spawn(rt::io(), select(), boost::asio::use_future);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      await_sleeper(agent);
      agent.clock->advance(c.steps[i]);
      if (i + 1 < c.steps.size()) {
        touch_turn_activity(*control->activity, *agent.clock);
      }
    }
    ASSERT_EQ(raced.wait_for(testing::kHangBound), std::future_status::ready);
    DeadlineOutcome outcome = raced.get();
    ASSERT_TRUE(std::holds_alternative<DeadlineStopped>(outcome));
    EXPECT_EQ(std::get<DeadlineStopped>(outcome).reason, c.reason);
  }
}

TEST_F(AcpPromptTurn, AnAnswerBeatsADeadlineAndTheStopFlagBeatsATimer) {
  auto agent = testing::fault_agent_runtime(
      "agent-order",
      Json::array({{{"replies", {{"fast", {{"result", {{"stopReason", "end_turn"}}}}}, {"never", {{"hang", true}}}}}}}),
      dir.path());
  auto control = TurnControl::make(*agent.clock);
  const TurnLimits limits{0, 1, 1, 5};
  auto select = [&](ResponseWaiter& waiter) {
    auto task = [&]() -> rt::Task<DeadlineOutcome> {
      co_return co_await turn_deadline_select(waiter, agent.clock->now() - 5s, *control->activity, limits,
                                              *control->stop_flag, *agent.clock);
    };
    return rt::block_on(task());
  };
  // The answer is there and both limits have passed: the answer.
  auto answered = start_request(agent.runtime->connection, "fast", Json::object());
  ASSERT_TRUE(answered);
  ASSERT_TRUE(wait_until([&] { return answered->is_ready(); }));
  agent.clock->advance(10s);
  auto first = select(*answered);
  ASSERT_TRUE(std::holds_alternative<DeadlineAnswered>(first));
  EXPECT_EQ(*std::get<DeadlineAnswered>(first).answer, Json::parse(R"({"stopReason":"end_turn"})"));

  // No answer, the flag set and the limits passed: a stop without a reason.
  auto pending = start_request(agent.runtime->connection, "never", Json::object());
  ASSERT_TRUE(pending);
  set_turn_stop(*control);
  auto second = select(*pending);
  ASSERT_TRUE(std::holds_alternative<DeadlineStopped>(second));
  EXPECT_FALSE(std::get<DeadlineStopped>(second).reason);
}

TEST_F(AcpPromptTurn, AnUnacknowledgedCancelStopsTheAgentRetiresItsGroupAndSchedulesARestart) {
  auto agent = sdk("agent-deaf",
                   {{"methods", {{"session/prompt", {{"hang", true}}}}},
                    {"prompt", {{"ignore_cancel", true}, {"texts", Json::array()}}}},
                   /*listed=*/true);
  agent.runtime->turn_limits = TurnLimits{0, 10, 100, 5};
  const pid_t group = agent.group;
  const auto t0 = agent.clock->now();
  RunningTurn turn = testing::start_turn(agent.runtime, TurnStart{});
  await_requests(agent, "session/prompt");
  await_sleeper(agent, t0 + 10s);
  agent.clock->advance(10s);
  ASSERT_TRUE(wait_until([&] { return received_notification(agent, "session/cancel"); }));
  await_sleeper(agent, t0 + 15s);  // the grace, from the cancel
  agent.clock->advance(4s);
  await_sleeper(agent, t0 + 15s);
  EXPECT_EQ(turn.result.wait_for(0s), std::future_status::timeout);
  agent.clock->advance(1s);

  TurnResult result = turn.wait();
  const std::string stopped = "session/prompt idle timeout; cancellation not acknowledged, ACP agent stopped";
  ASSERT_FALSE(result.outcome.is_success());
  // The agent is retiring by the time the outcome is recorded: the turn was interrupted.
  EXPECT_EQ(std::get<std::string>(result.outcome.value), "acp_turn_interrupted: " + stopped + std::string(kTag));
  EXPECT_TRUE(agent.runtime->connection.is_closed());
  EXPECT_EQ(agent.runtime->connection.close_reason(), stopped);
  EXPECT_TRUE(testing::wait_group_vanished(group));

  auto slot = rt::block_on([&]() -> rt::Task<std::optional<std::pair<std::string, bool>>> {
    auto guard = co_await agent_slot_table().mutex.lock();
    auto it = agent_slot_table().entries.find("agent-deaf");
    if (it == agent_slot_table().entries.end()) co_return std::nullopt;
    co_return std::make_pair(it->second.status_message, it->second.restart_plan.has_value());
  }());
  ASSERT_TRUE(slot);
  EXPECT_EQ(slot->first, stopped + std::string(kTag) + "; restart scheduled after failure 1/5");
  EXPECT_TRUE(slot->second);
  EXPECT_EQ(stored(turn.result_id)["terminal"]["error_reason"], "acp_turn_interrupted: " + stopped + std::string(kTag));
  EXPECT_EQ(running(agent), 0u);
}

TEST_F(AcpPromptTurn, AUserCancelEndsTheTurnWithTheAgentsOwnAnswerOrStopsADeafAgent) {
  for (bool deaf : {false, true}) {
    SCOPED_TRACE(deaf);
    dorv::testing::TempDir here("acp-turn-cancel");
    auto agent = testing::sdk_agent_runtime(deaf ? "agent-deaf-user" : "agent-user",
                                            {{"methods", {{"session/prompt", {{"hang", true}}}}},
                                             {"prompt", {{"ignore_cancel", deaf}, {"texts", {"partial"}}}}},
                                            here.path());
    auto own_journal = testing::open_turn_journal(here.path() / "journal");
    agent.runtime->sessions.journal = own_journal;
    std::vector<std::string> restarts;
    agent.runtime->seams.schedule_restart = [&](const std::shared_ptr<AgentRuntime>&, std::string reason) -> rt::Task<void> {
      restarts.push_back(std::move(reason));
      co_return;
    };
    ASSERT_TRUE(testing::open_conversation(agent.runtime, "conv-1"));
    const auto t0 = agent.clock->now();
    RunningTurn turn = testing::start_turn(agent.runtime, TurnStart{});
    await_requests(agent, "session/prompt");
    await_sleeper(agent, t0 + 60s);  // the idle limit: the turn waits for the answer
    EXPECT_TRUE(cancel_conversation_turns(*agent.runtime, "conv-1").empty());
    EXPECT_TRUE(cancel_conversation_turns(*agent.runtime, "conv-1").empty());  // once is enough
    if (deaf) {
      // The agent has the cancel before the grace runs out (a real grace is seconds long).
      ASSERT_TRUE(wait_until([&] { return received_notification(agent, "session/cancel"); }));
      await_sleeper(agent, t0 + 5s);
      agent.clock->advance(5s);
    }
    TurnResult result = turn.wait();
    if (!deaf) {
      ASSERT_TRUE(result.outcome.is_success()) << std::get<std::string>(result.outcome.value);
      EXPECT_EQ(std::get<journal::TurnOutcome::Success>(result.outcome.value).stop_reason, "cancelled");
      EXPECT_EQ(testing::stored_entry(here.path() / "journal", turn.result_id)["terminal"],
                Json::parse(R"({"text":"partial","text_truncated":false,"stop_reason":"cancelled"})"));
      EXPECT_TRUE(restarts.empty());
    } else {
      const std::string text = "session/prompt cancel grace timeout; cancellation not acknowledged, ACP agent stopped";
      ASSERT_FALSE(result.outcome.is_success());
      EXPECT_EQ(std::get<std::string>(result.outcome.value), text + std::string(kTag));
      ASSERT_GE(restarts.size(), 1u);
      EXPECT_EQ(restarts[0], text);
    }
    std::size_t cancels = 0;
    for (const auto& r : agent.records()) cancels += r["kind"] == "notification" && r["method"] == "session/cancel";
    EXPECT_EQ(cancels, 1u);
    EXPECT_EQ(running(agent), 0u);
  }
}

TEST_F(AcpPromptTurn, AnAgentThatDiesMidTurnInterruptsItAndIsRestarted) {
  const Json chunk = {{"jsonrpc", "2.0"},
                      {"method", "session/update"},
                      {"params",
                       {{"sessionId", "s-1"},
                        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", "half"}}}}}}}};
  auto agent = fault("agent-dies", Json::array({{{"replies",
                                                   {{"session/new", {{"result", {{"sessionId", "s-1"}}}}},
                                                    {"session/prompt", {{"actions", Json::array({{{"line", chunk}}, {{"exit", 3}}})}}}}}}}));
  std::vector<std::string> restarts;
  agent.runtime->seams.schedule_restart = [&](const std::shared_ptr<AgentRuntime>&, std::string reason) -> rt::Task<void> {
    restarts.push_back(std::move(reason));
    co_return;
  };
  RunningTurn turn = testing::start_turn(agent.runtime, TurnStart{.conversation = "request:1", .one_off = true});
  TurnResult result = turn.wait();
  ASSERT_FALSE(result.outcome.is_success());
  // The end of the output and the process's exit race to close the channel: either says so.
  const std::string expected = std::get<std::string>(result.outcome.value);
  EXPECT_THAT(expected, ::testing::AnyOf("acp_turn_interrupted: the ACP agent process ended" + std::string(kTag),
                                         "acp_turn_interrupted: ACP agent process exited: exit status 3" + std::string(kTag)));
  EXPECT_EQ(restarts, std::vector<std::string>{expected});
  Json entry = stored(turn.result_id);
  EXPECT_EQ(entry["terminal"]["error_reason"], expected);
  EXPECT_EQ(entry["terminal"]["text"], "half");
  EXPECT_EQ(running(agent), 0u);
}

// The exit may be seen while the reader is still behind the output: here the agent's last
// update, a large line, is read whole and waits for the process's large-line permit when the
// agent has already exited. The channel stays open until that update is the turn's, then
// closes with how the process ended.
TEST_F(AcpPromptTurn, AnUpdateWrittenJustBeforeTheAgentDiedIsKeptThoughTheReaderIsBehind) {
  const std::string text(kLargeLineBytes + 4096, 'h');
  const Json chunk = {{"jsonrpc", "2.0"},
                      {"method", "session/update"},
                      {"params",
                       {{"sessionId", "s-1"},
                        {"update", {{"sessionUpdate", "agent_message_chunk"}, {"content", {{"type", "text"}, {"text", text}}}}}}}};
  const fs::path last_update = dir.path() / "last-update";
  std::ofstream(last_update) << to_compact(chunk) << '\n';
  auto agent = fault("agent-dies-late",
                     Json::array({{{"replies",
                                    {{"session/new", {{"result", {{"sessionId", "s-1"}}}}},
                                     {"session/prompt", {{"actions", Json::array({{{"file", last_update.string()}}, {{"exit", 3}}})}}}}}}}));
  agent.runtime->seams.schedule_restart = [](const std::shared_ptr<AgentRuntime>&, std::string) -> rt::Task<void> {
    co_return;
  };
  auto permit = large_line_permit().try_lock();
  ASSERT_TRUE(permit);
  RunningTurn turn = testing::start_turn(agent.runtime, TurnStart{.conversation = "request:1", .one_off = true});
  ASSERT_TRUE(wait_until([&] { return large_line_permit().waiting() == 1; }));
  ASSERT_TRUE(wait_until([&] { return agent_process_end(*agent.runtime).has_value(); }));
  EXPECT_FALSE(agent.runtime->connection.is_closed()) << "closed before the agent's last update was taken in";
  permit.reset();

  TurnResult result = turn.wait();
  ASSERT_FALSE(result.outcome.is_success());
  EXPECT_EQ(std::get<std::string>(result.outcome.value),
            "acp_turn_interrupted: ACP agent process exited: exit status 3" + std::string(kTag));
  Json entry = stored(turn.result_id);
  // The journal keeps the text's tail behind a marker.
  const std::string kept = entry["terminal"]["text"];
  EXPECT_TRUE(kept.ends_with(std::string(1024, 'h'))) << kept.substr(0, 100);
  EXPECT_EQ(entry["terminal"]["text_truncated"], true);
}

TEST_F(AcpPromptTurn, AnAgentThatExitsWhileAToolHoldsItsOutputEndsItsChannelAtOnce) {
  // The agent starts a tool that keeps its standard output open, then exits: the channel does
  // not see the end of the output, only the process's exit can end it.
  auto agent = fault("agent-exits", Json::array({{{"replies",
                                                    {{"session/new", {{"result", {{"sessionId", "s-1"}}}}},
                                                     {"session/prompt",
                                                      {{"actions", Json::array({{{"fork_grandchild", true}},
                                                                                {{"sleep_ms", 100}},
                                                                                {{"exit", 3}}})}}}}}}}));
  struct GroupKill {
    pid_t group;
    ~GroupKill() { ::killpg(group, SIGKILL); }  // the tool outlives its agent otherwise
  } tool_group{agent.group};
  std::vector<std::string> restarts;
  agent.runtime->seams.schedule_restart = [&](const std::shared_ptr<AgentRuntime>&, std::string reason) -> rt::Task<void> {
    restarts.push_back(std::move(reason));
    co_return;
  };
  // The agent's reaper ends the tool once the agent has exited, and with it the output; this
  // holds the output for longer, so that only the exit can end the prompt.
  const UniqueFd output = testing::hold_output_of(*agent.runtime->process_id);
  ASSERT_TRUE(output);
  RunningTurn turn = testing::start_turn(agent.runtime, TurnStart{.conversation = "request:1", .one_off = true});
  ASSERT_TRUE(wait_until([&] {
    for (const auto& line : agent.lines())
      if (line.find("\"session/prompt\"") != std::string::npos) return true;
    return false;
  }));
  // The agent exits 100 ms after it has the prompt: the turn ending at all says the exit was seen.
  TurnResult result = turn.wait();
  const std::string exited = "ACP agent process exited: exit status 3";
  const std::string expected = "acp_turn_interrupted: " + exited + std::string(kTag);
  ASSERT_FALSE(result.outcome.is_success());
  EXPECT_EQ(std::get<std::string>(result.outcome.value), expected);
  EXPECT_EQ(restarts, std::vector<std::string>{expected});  // the restart policy saw the failure
  EXPECT_EQ(agent.runtime->connection.close_reason(), exited);
  EXPECT_EQ(agent_process_end(*agent.runtime), exited);  // what the agent status reading says
  EXPECT_EQ(stored(turn.result_id)["terminal"]["error_reason"], expected);
  EXPECT_EQ(running(agent), 0u);
}

TEST_F(AcpPromptTurn, ANativeUsageReadThatNeverReturnsHoldsTheResultForOneSecondOnly) {
  auto agent = sdk("agent-native-stuck", Json::object());
  agent.runtime->native_usage = NativeUsageSource{dir.path() / "native", NativeAgentKind::Claude};
  std::promise<void> release_reader;
  std::shared_future<void> reader_released = release_reader.get_future().share();
  struct Release {
    std::promise<void>& promise;
    ~Release() { promise.set_value(); }  // the blocked reader ends with the test, its permit back
  } release{release_reader};
  std::atomic<bool> reading{false};
  agent.runtime->seams.native_usage_reader = [&reading, reader_released](const NativeUsageRequest&,
                                                                         NativeUsagePermit) -> std::optional<Json> {
    reading = true;
    reader_released.wait();
    return Json{{"inputTokens", 1}, {"outputTokens", 1}, {"totalTokens", 2}};
  };
  RunningTurn turn = testing::start_turn(agent.runtime, TurnStart{});
  ASSERT_TRUE(wait_until([&] { return reading.load(); }));
  // The turn waits for the read until exactly one second from its start on the turn's clock,
  // and only that long.
  await_sleeper(agent, agent.clock->now() + 1s);
  // Nothing else waits for less: moving to just before the second wakes nobody.
  EXPECT_EQ(agent.clock->advance(999ms), 0u);
  EXPECT_EQ(turn.result.wait_for(0s), std::future_status::timeout);
  agent.clock->advance(1ms);
  TurnResult result = turn.wait();
  ASSERT_TRUE(result.outcome.is_success()) << std::get<std::string>(result.outcome.value);
  EXPECT_FALSE(std::get<journal::TurnOutcome::Success>(result.outcome.value).usage);
  EXPECT_TRUE(reading.load());
}

TEST_F(AcpPromptTurn, BadInputEndsOnlyItsOwnTurnWithItsText) {
  testing::AnswerGate gate;  // the healthy prompt is answered once the bad turns are over
  auto agent = sdk("agent-bad", {{"methods", {{"session/prompt", {{"until_file", gate.path()}}}}}});
  // A healthy turn of another conversation runs meanwhile: its prompt waits at the agent.
  ASSERT_TRUE(testing::open_conversation(agent.runtime, "conv-good"));
  RunningTurn good = testing::start_turn(agent.runtime, TurnStart{.conversation = "conv-good", .entry = 10});
  const testing::AnswerGate::OpenOnExit open_at_end{gate};
  await_requests(agent, "session/prompt");

  // A prompt line over the frame limit.
  TurnStart huge{.prompt = {text_block(std::string(kMaxFrameBytes + 1, 'x'))}, .entry = 11};
  TurnResult too_large = testing::start_turn(agent.runtime, std::move(huge)).wait();
  ASSERT_FALSE(too_large.outcome.is_success());
  EXPECT_EQ(std::get<std::string>(too_large.outcome.value), std::string(kFrameSizeLimitExceeded) + std::string(kTag));

  // A conversation this agent never opened (no binding, no dossier).
  TurnResult unknown = testing::start_turn(agent.runtime, TurnStart{.conversation = "conv-nobody", .entry = 12}).wait();
  ASSERT_FALSE(unknown.outcome.is_success());
  EXPECT_EQ(std::get<std::string>(unknown.outcome.value), std::string(kContextLost) + std::string(kTag));

  EXPECT_EQ(good.result.wait_for(0s), std::future_status::timeout) << "the healthy turn was not running meanwhile";
  gate.open();
  TurnResult fine = good.wait();
  ASSERT_TRUE(fine.outcome.is_success()) << std::get<std::string>(fine.outcome.value);
  EXPECT_EQ(agent.requests("session/prompt").size(), 1u);  // only the good one reached the agent
  EXPECT_FALSE(agent.runtime->connection.is_closed());
  EXPECT_EQ(running(agent), 0u);
}

TEST_F(AcpPromptTurn, AnUndecodableAnswerAndALatchedJournalEndTheTurnWithTheirText) {
  auto agent = fault("agent-garbage", Json::array({{{"replies",
                                                      {{"session/new", {{"result", {{"sessionId", "s-1"}}}}},
                                                       {"session/prompt", {{"result", {{"stopReason", "finished"}}}}}}}}}));
  TurnResult garbage = testing::start_turn(agent.runtime, TurnStart{.conversation = "request:a", .one_off = true}).wait();
  ASSERT_FALSE(garbage.outcome.is_success());
  EXPECT_EQ(std::get<std::string>(garbage.outcome.value),
            "decode session/prompt response: unknown variant `finished`, expected one of `end_turn`, `max_tokens`, "
            "`max_turn_requests`, `refusal`, `cancelled`" +
                std::string(kTag));
  EXPECT_FALSE(agent.runtime->connection.is_closed());

  // Storage gone: the start cannot be recorded, so the prompt never leaves.
  const std::size_t prompts_before = agent.lines().size();
  auto handle = journal;
  const std::string result_id = testing::admit_entry(*handle, "request:b", 21);
  fs::remove_all(dir.path() / "journal");
  auto control = TurnControl::make(*agent.clock);
  add_running_turn(*agent.runtime->running_turns, "request:b", control);
  TurnInputs inputs;
  inputs.recorder = journal::TurnRecorder{result_id, handle, false};
  inputs.runtime = agent.runtime;
  inputs.prompt = {text_block("x")};
  inputs.slot = TurnSlot{"request:b", control, agent.runtime->running_turns, agent.runtime->permission_waiters};
  inputs.conversation = OneOffConversation{"request:b"};
  TurnResult latched = rt::block_on(run_prompt_turn(std::move(inputs)));
  ASSERT_FALSE(latched.outcome.is_success());
  EXPECT_TRUE(std::get<std::string>(latched.outcome.value).starts_with("acp_journal_failed: "))
      << std::get<std::string>(latched.outcome.value);
  ASSERT_TRUE(latched.journal_answer);
  EXPECT_EQ((*latched.journal_answer)["state"], "unpersisted");
  std::size_t prompt_lines = 0;
  for (const auto& line : agent.lines()) prompt_lines += line.find("\"session/prompt\"") != std::string::npos;
  EXPECT_EQ(prompt_lines, 1u) << "only the first turn's prompt was sent (" << prompts_before << " lines before)";
  EXPECT_EQ(running(agent), 0u);
}

TEST_F(AcpPromptTurn, AOneOffConversationsSessionIsClosedAfterItsTurn) {
  auto agent = sdk("agent-oneoff", Json::object(), false, /*open_conv=*/false);
  TurnResult result = testing::start_turn(agent.runtime, TurnStart{.conversation = "request:7", .one_off = true}).wait();
  ASSERT_TRUE(result.outcome.is_success()) << std::get<std::string>(result.outcome.value);
  await_requests(agent, "session/close");
  EXPECT_EQ(agent.requests("session/close")[0]["sessionId"], "session-1");
}

TEST_F(AcpPromptTurn, WithoutUsageInTheAnswerTheAgentsOwnFilesAreReadWithinTheirLimits) {
  auto agent = sdk("agent-native", Json::object());
  const Json native = {{"inputTokens", 1}, {"outputTokens", 2}, {"totalTokens", 3}, {"cachedReadTokens", 0},
                       {"cachedWriteTokens", 0}};
  agent.runtime->native_usage = NativeUsageSource{dir.path() / "native", NativeAgentKind::Codex};
  std::atomic<int> reads{0};
  agent.runtime->seams.native_usage_reader = [&](const NativeUsageRequest& request, NativeUsagePermit) -> std::optional<Json> {
    ++reads;
    EXPECT_EQ(request.session_id, "session-1");
    EXPECT_LE(request.window_start_ms, request.window_end_ms);
    return native;
  };
  TurnResult read = testing::start_turn(agent.runtime, TurnStart{.entry = 1}).wait();
  ASSERT_TRUE(read.outcome.is_success());
  EXPECT_EQ(std::get<journal::TurnOutcome::Success>(read.outcome.value).usage, native);
  EXPECT_EQ(reads, 1);

  // Every reader place taken: no read, no usage, the turn still succeeds.
  log::logger("dorv_edge_core::acp::usage::files")->set_level(spdlog::level::debug);
  dorv::testing::LogCapture log({"dorv_edge_core::acp::usage::files"});
  std::vector<NativeUsagePermit> held;
  while (auto permit = native_usage_readers().try_acquire()) held.push_back(std::move(*permit));
  TurnResult full = testing::start_turn(agent.runtime, TurnStart{.entry = 2}).wait();
  ASSERT_TRUE(full.outcome.is_success());
  EXPECT_FALSE(std::get<journal::TurnOutcome::Success>(full.outcome.value).usage);
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(log.texts(), std::vector<std::string>{std::string(kNativeUsageCapacityReached)});
}

// Where a turn task can be dropped, and how the test brings it there.
enum class Suspension { Preparing, ParallelPlace, Answer, NativeUsage };

TEST_F(AcpPromptTurn, ATurnDroppedAtAnyWaitIsRecordedUncertainAndHoldsNothing) {
  for (Suspension point : {Suspension::Preparing, Suspension::ParallelPlace, Suspension::Answer, Suspension::NativeUsage}) {
    SCOPED_TRACE(static_cast<int>(point));
    dorv::testing::TempDir here("acp-turn-drop");
    Json script = Json::object();
    if (point == Suspension::Preparing) script["methods"]["session/new"] = {{"hang", true}};
    if (point == Suspension::Answer) script["methods"]["session/prompt"] = {{"hang", true}};
    auto agent = testing::sdk_agent_runtime("agent-drop-" + std::to_string(static_cast<int>(point)), script, here.path());
    auto own_journal = testing::open_turn_journal(here.path() / "journal");
    agent.runtime->sessions.journal = own_journal;
    if (point != Suspension::Preparing) {
      ASSERT_TRUE(testing::open_conversation(agent.runtime, "conv-1"));
    }

    std::optional<TurnParallelLimit::Permit> held;
    if (point == Suspension::ParallelPlace) {
      agent.runtime->parallel_limit = std::make_shared<TurnParallelLimit>(1);
      held = rt::block_on(agent.runtime->parallel_limit->acquire());
    }
    std::promise<void> release_reader;
    std::shared_future<void> reader_released = release_reader.get_future().share();
    std::atomic<bool> reading{false};
    if (point == Suspension::NativeUsage) {
      agent.runtime->native_usage = NativeUsageSource{here.path(), NativeAgentKind::Claude};
      agent.runtime->seams.native_usage_reader = [&, reader_released](const NativeUsageRequest&,
                                                                NativeUsagePermit) -> std::optional<Json> {
        reading = true;
        reader_released.wait();
        return std::nullopt;
      };
    }

    TurnStart start;
    if (point == Suspension::Preparing) {
      start.conversation = "request:9";
      start.one_off = true;
    }
    RunningTurn turn = testing::start_turn(agent.runtime, start);
    auto& waiters = *agent.runtime->permission_waiters;
    auto permission = make_permission_channel();
    waiters.insert("perm-1", {std::move(permission.sender), nullptr, turn.control});

    switch (point) {
      case Suspension::Preparing: await_requests(agent, "session/new"); break;
      case Suspension::ParallelPlace: ASSERT_TRUE(wait_until([&] { return agent.runtime->parallel_limit->waiting() == 1; })); break;
      case Suspension::Answer:
        await_requests(agent, "session/prompt");
        await_sleeper(agent, agent.clock->now() + 60s);
        break;
      case Suspension::NativeUsage: ASSERT_TRUE(wait_until([&] { return reading.load(); })); break;
    }
    turn.abort();
    EXPECT_THROW(turn.wait(), std::exception);

    Json entry = testing::stored_entry(here.path() / "journal", turn.result_id);
    ASSERT_TRUE(entry.is_object());
    EXPECT_EQ(entry["terminal"]["error_reason"], kTurnUncertain);
    EXPECT_EQ(running(agent), 0u);
    EXPECT_TRUE(turn.control->inflight_session.ended());
    EXPECT_EQ(permission.receiver.state(), PermissionAnswerReceiver::State::Closed);
    EXPECT_EQ(waiters.size(), 0u);
    EXPECT_FALSE(session_has_turn(agent, "session-1"));
    if (point == Suspension::ParallelPlace) {
      EXPECT_EQ(agent.runtime->parallel_limit->waiting(), 0u);
      held.reset();
      EXPECT_EQ(agent.runtime->parallel_limit->available(), 1u);
    }
    if (point == Suspension::NativeUsage) release_reader.set_value();
    if (point != Suspension::Preparing) {
      EXPECT_TRUE(wait_until([&] { return agent.runtime->preparation_permits.available() == kPreparationPermits; }));
    }
    if (point != Suspension::Preparing) {
      // The uncertain outcome marks the conversation as needing resumption.
      auto note = journal::context_interruption_note(*own_journal, "agent", "conv-1");
      ASSERT_TRUE(note);
      EXPECT_TRUE(*note);
    }
    // The parallel permit was given back: a next turn runs.
    if (point == Suspension::ParallelPlace || point == Suspension::NativeUsage) {
      agent.runtime->native_usage.reset();
      TurnResult next =
          testing::start_turn(agent.runtime, TurnStart{.conversation = "request:next", .one_off = true, .entry = 2}).wait();
      EXPECT_TRUE(next.outcome.is_success());
    }
  }
}

}  // namespace
}  // namespace dorv::edge::acp
