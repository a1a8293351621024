// Agent sessions against real ACP peers: fresh opens on the SDK agent (which validates what we
// send), the binding table with its capacity and the give-up rule, shared openers, opening a
// bound session, the turn's session step, session settings, and the python fault agent for
// slow, wrong and missing answers.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <random>
#include <thread>

#include "acp_test_helpers.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/edge/acp/agent/restore.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/agent/settings.hpp"

namespace dorv::edge::acp {
namespace {

namespace fs = std::filesystem;
using testing::ManualAcpClock;
using testing::TestAgent;
using testing::wait_until;

const Json kInitialize = {{"protocolVersion", 1},
                          {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
                          {"clientInfo", {{"name", "dorv-edge"}, {"version", "0.0.0"}}}};

const std::string kOwnerText = "[Instructions from your owner]\nKeep answers short.";

// Builds a runtime named "agent-1" on the test agent's connection. The clock is replaced only when
// one is given; otherwise the runtime keeps its own. The cwd set here is the configured directory
// that a request naming no cwd falls back to.
std::shared_ptr<AgentRuntime> runtime_for(TestAgent& agent, const std::string& cwd,
                                          std::shared_ptr<AcpClock> clock = nullptr) {
  // The runtime is shared because the session calls take it as a shared_ptr and may keep it past a
  // single call.
  auto runtime = std::make_shared<AgentRuntime>("agent-1");
  runtime->connection = agent.connection();
  if (clock) runtime->clock = std::move(clock);
  runtime->config.cwd = cwd;
  return runtime;
}

// Starts the conformance agent with an optional per-method script and completes initialize first.
// A failed initialize throws, so the test stops at setup rather than failing later on an unrelated
// session assert.
TestAgent initialized_sdk_agent(Json script = Json::object()) {
  auto agent = TestAgent::conformance(std::move(script));
  auto init = testing::request(agent.connection(), "initialize", kInitialize);
  if (!init) throw std::runtime_error("initialize: " + init.error());
  return agent;
}

using BindResult = Result<std::shared_ptr<ConversationBinding>>;

// Runs bind_conversation_session to completion on the calling thread. The coroutine captures the
// arguments by reference, which holds because block_on finishes it before this function returns.
// explicit_open defaults to true; false is the implicit bind that must find an existing binding or
// dossier.
BindResult bind_conv(const std::shared_ptr<AgentRuntime>& runtime, const std::string& conversation,
                const SessionOpenRequest& request = {}, bool explicit_open = true) {
  auto task = [&]() -> rt::Task<BindResult> {
    co_return co_await bind_conversation_session(runtime, conversation, request, explicit_open);
  };
  return rt::block_on(task());
}

// Same blocking pattern for open_session on a session record already taken from a binding.
Status open(const std::shared_ptr<AgentRuntime>& runtime, const std::shared_ptr<SessionRecord>& session) {
  auto task = [&]() -> rt::Task<Status> { co_return co_await open_session(runtime, session); };
  return rt::block_on(task());
}

// Same blocking pattern for apply_session_settings, addressed by session id rather than by
// conversation.
Status apply(const std::shared_ptr<AgentRuntime>& runtime, const std::string& session_id, const SessionSetting& setting) {
  auto task = [&]() -> rt::Task<Status> { co_return co_await apply_session_settings(runtime, session_id, setting); };
  return rt::block_on(task());
}

using TurnResult = Result<std::optional<TurnSession>>;
// Same blocking pattern for the turn's session step. An ok result holding no session means the
// step chose not to go on, for example because stop was set.
TurnResult prepare(const std::shared_ptr<AgentRuntime>& runtime, const std::string& conversation, bool one_off,
                   const std::shared_ptr<rt::AsyncEvent>& stop = nullptr) {
  auto task = [&]() -> rt::Task<TurnResult> { co_return co_await prepare_turn_session(runtime, conversation, one_off, stop); };
  return rt::block_on(task());
}

std::size_t binding_count(AgentRuntime& runtime) {
  auto task = [&]() -> rt::Task<std::size_t> {
    // The table's own mutex is taken so the count is consistent with binds running on other
    // threads.
    auto guard = co_await runtime.sessions.bindings.mutex.lock();
    co_return runtime.sessions.bindings.entries.size();
  };
  return rt::block_on(task());
}

// Who holds a conversation's binding: the table, an opening task and its guard, and each waiter.
long binding_use_count(AgentRuntime& runtime, const std::string& conversation) {
  auto task = [&]() -> rt::Task<long> {
    auto guard = co_await runtime.sessions.bindings.mutex.lock();
    auto found = runtime.sessions.bindings.entries.find(conversation);
    // use_count counts every shared_ptr owner of the binding, so an absent conversation reports 0
    // rather than looking it up again.
    co_return found == runtime.sessions.bindings.entries.end() ? 0 : found->second.use_count();
  };
  return rt::block_on(task());
}

bool has_binding(AgentRuntime& runtime, const std::string& conversation) {
  auto task = [&]() -> rt::Task<bool> {
    auto guard = co_await runtime.sessions.bindings.mutex.lock();
    co_return runtime.sessions.bindings.entries.contains(conversation);
  };
  return rt::block_on(task());
}

// The local half of closing a conversation: its binding leaves the table and an opening still
// in flight is told so.
void close_locally(AgentRuntime& runtime, const std::string& conversation) {
  auto task = [&]() -> rt::Task<std::shared_ptr<ConversationBinding>> {
    auto guard = co_await runtime.sessions.bindings.mutex.lock();
    // extract removes the entry under the lock, so a bind that starts after this point cannot find
    // the old binding and opens a new one.
    auto node = runtime.sessions.bindings.entries.extract(conversation);
    co_return node ? node.mapped() : nullptr;
  };
  auto binding = rt::block_on(task());
  if (!binding) return;
  // A binding with a session had finished opening: its session leaves the session table and is
  // marked released. Without a session the opening is still in flight, and settling the cell with
  // kClosedWhileOpening makes every waiter on it fail with that text.
  if (auto session = binding->session()) {
    runtime.sessions.sessions.remove(session->identity.session_id);
    mark_session_released(*session);
  } else {
    binding->cell.settle(Err(std::string(kClosedWhileOpening)));
  }
}

// Filters the agent's recorded traffic to requests of one method and returns their params in the
// order the agent recorded them.
std::vector<Json> sdk_requests(TestAgent& agent, const std::string& method) {
  std::vector<Json> out;
  for (const auto& record : agent.records()) {
    if (record["kind"] == "request" && record["method"] == method) out.push_back(record["params"]);
  }
  return out;
}

class AcpSessions : public ::testing::Test {
 protected:
  // SIGPIPE is ignored so that writing to an agent process that has already ended does not kill
  // the test run with a signal.
  void SetUp() override { testing::ignore_sigpipe(); }
  dorv::testing::TempDir dir{"acp-sessions"};
  // Creates the directory, parents included, under the test's own temporary directory and returns
  // its full path as a string.
  std::string mkdir(const std::string& name) {
    fs::create_directories(dir.path() / name);
    return (dir.path() / name).string();
  }
};

TEST_F(AcpSessions, FreshOpenRecordsTheSessionWithWhatTheAgentReported) {
  auto agent = initialized_sdk_agent();
  const std::string cwd = mkdir("project");
  const std::string extra = mkdir("shared");
  auto runtime = runtime_for(agent, mkdir("configured"));
  SessionOpenRequest request;
  request.cwd = cwd;
  request.additional_directories = {extra};
  // One command-style server and one http server; both reach the session record, so the record
  // count is 2.
  request.mcp_servers = {Json::parse(R"({"name":"files","command":"/bin/true","args":["--x"],"env":[{"name":"A","value":"1"}]})"),
                         Json::parse(R"({"type":"http","name":"web","url":"http://127.0.0.1:9/mcp","headers":[]})")};
  // The surrounding spaces and newline are trimmed: the briefing checked below is kOwnerText, the
  // header line followed by the bare instructions.
  request.instructions = "  Keep answers short.\n";

  auto bound = bind_conv(runtime, "conv-1", request);
  ASSERT_TRUE(bound) << bound.error();
  auto session = (*bound)->session();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->identity.session_id, "session-1");
  // The result id is 32 characters long, and the usage record below carries the same value as its
  // session epoch.
  EXPECT_EQ(session->identity.result_id.size(), 32u);
  EXPECT_EQ(session->cwd, cwd);
  EXPECT_EQ(session->additional_directories, std::vector<std::string>{extra});
  // Two roots are recorded, and the additional directory is the second of them.
  ASSERT_EQ(session->roots.size(), 2u);
  EXPECT_EQ(session->roots[1].path, extra);
  EXPECT_EQ(session->mcp_servers.size(), 2u);
  EXPECT_EQ(session->briefing, kOwnerText);  // not the Claude adapter: a briefing
  EXPECT_FALSE(session->system_prompt);
  EXPECT_EQ(session->block().kind, SessionBlock::Kind::Fresh);

  // What the agent reported on session/new is kept in the session table. The applied settings are
  // derived from it: the current mode and the model option's value.
  auto config = runtime->sessions.sessions.lookup_session_config("session-1");
  ASSERT_TRUE(config);
  ASSERT_TRUE(config->modes);
  EXPECT_EQ((*config->modes)["currentModeId"], "default");
  ASSERT_TRUE(config->config_options);
  EXPECT_EQ((*config->config_options)[0]["id"], "model");
  Applied expected;
  expected.mode = "default";
  expected.options["model"] = Json{{"value", "small"}};
  EXPECT_EQ(session->applied_settings(), expected);
  auto usage = runtime->sessions.sessions.usage_of("session-1");
  ASSERT_TRUE(usage);
  EXPECT_EQ(usage->session_epoch, session->identity.result_id);

  auto sent = sdk_requests(agent, "session/new");
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["cwd"], cwd);
  EXPECT_EQ(sent[0]["additionalDirectories"], Json::array({extra}));
  // With the default adapter label the owner text travels as a briefing, so session/new carries no
  // _meta.
  EXPECT_FALSE(sent[0].contains("_meta"));

  // Bound and ready: the next bind and open send nothing.
  auto again = bind_conv(runtime, "conv-1", request);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *bound);
  // open on a ready session only checks it; the request count staying at 1 shows nothing went to
  // the agent.
  EXPECT_TRUE(open(runtime, session));
  EXPECT_EQ(sdk_requests(agent, "session/new").size(), 1u);
}

TEST_F(AcpSessions, OwnerTextGoesToTheSystemPromptOfTheClaudeAdapterOnly) {
  auto agent = initialized_sdk_agent();
  auto runtime = runtime_for(agent, mkdir("configured"));
  SessionOpenRequest request;
  request.instructions = "Keep answers short.";

  // Under this label the owner text goes into the system prompt. The label set after it, like any
  // other label, leads to a briefing instead.
  runtime->sessions.adapter_label = "@agentclientprotocol/claude-agent-acp 0.14.0";
  auto claude = bind_conv(runtime, "claude", request);
  ASSERT_TRUE(claude) << claude.error();
  EXPECT_EQ((*claude)->session()->system_prompt, kOwnerText);
  EXPECT_FALSE((*claude)->session()->briefing);

  runtime->sessions.adapter_label = "@zed-industries/codex-acp 0.5.1";
  auto codex = bind_conv(runtime, "codex", request);
  ASSERT_TRUE(codex) << codex.error();
  EXPECT_EQ((*codex)->session()->briefing, kOwnerText);
  EXPECT_FALSE((*codex)->session()->system_prompt);

  auto sent = sdk_requests(agent, "session/new");
  ASSERT_EQ(sent.size(), 2u);
  // The system prompt is sent as an append under _meta.systemPrompt, not as a replacement.
  EXPECT_EQ(sent[0]["_meta"], Json::parse(R"({"systemPrompt":{"append":"[Instructions from your owner]\nKeep answers short."}})"));
  EXPECT_EQ(sent[0]["cwd"], runtime->config.cwd);  // no cwd asked: the configured one
  EXPECT_FALSE(sent[1].contains("_meta"));
}

TEST_F(AcpSessions, SessionNewIsSentByteExactly) {
  // The fault agent answers session/new with only a session id: no modes and no config options.
  auto agent = TestAgent::fault(Json::array({Json{{"replies", {{"session/new", {{"result", {{"sessionId", "s-1"}}}}}}}}}));
  const std::string cwd = mkdir("p");
  auto runtime = runtime_for(agent, cwd);
  runtime->sessions.adapter_label = "@agentclientprotocol/claude-agent-acp 0.14.0";
  SessionOpenRequest request;
  // The member "extra" is absent from the line checked below, so members outside the server's form
  // are dropped while its headers are kept.
  request.mcp_servers = {Json::parse(R"({"type":"sse","name":"e","url":"http://127.0.0.1:9/sse","headers":[{"name":"H","value":"v"}],"extra":1})")};
  request.instructions = "x";
  auto bound = bind_conv(runtime, "c", request);
  ASSERT_TRUE(bound) << bound.error();
  auto lines = agent.wait_for_lines(1);
  ASSERT_EQ(lines.size(), 1u);
  // The id is 1 because no initialize was sent on this connection. Members come in the order cwd,
  // mcpServers, _meta. additionalDirectories is left out when none were asked for, and each
  // message ends with a newline.
  EXPECT_EQ(lines[0], R"({"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":")" + cwd +
                          R"(","mcpServers":[{"type":"sse","name":"e","url":"http://127.0.0.1:9/sse","headers":[{"name":"H","value":"v"}]}],"_meta":{"systemPrompt":{"append":"[Instructions from your owner]\nx"}}}})" "\n");
  // No configuration reported: nothing applied.
  EXPECT_EQ((*bound)->session()->applied_settings(), Applied{});
}

TEST_F(AcpSessions, BadInputFailsThatOpenAndLeavesTheTablesAsTheyWere) {
  auto agent = TestAgent::fault();
  const std::string cwd = mkdir("p");
  const std::string file = (dir.path() / "file").string();
  std::ofstream(file) << "x";
  auto runtime = runtime_for(agent, cwd);
  // auth_methods and the agent detail are both quoted in the authentication failure text expected
  // below.
  runtime->sessions.auth_methods = {"oauth", "api-key"};
  runtime->detail->set(std::string("please log in"), std::nullopt);

  // Builds a one-step script that makes the fault agent answer the next session/new with the given
  // result.
  auto reply = [](Json result) { return Json::array({Json{{"replies", {{"session/new", {{"result", std::move(result)}}}}}}}); };
  struct Case {
    const char* what;
    SessionOpenRequest request;
    Json replies;  // null: nothing is sent
    std::string expected;
  };
  SessionOpenRequest relative;
  relative.cwd = "project";
  SessionOpenRequest not_a_directory;
  not_a_directory.cwd = file;
  SessionOpenRequest missing_additional;
  missing_additional.additional_directories = {cwd, cwd + "/missing"};
  SessionOpenRequest bad_server;
  bad_server.mcp_servers = {Json::parse(R"({"name":"ok","command":"c","args":[],"env":[]})"), Json(5)};
  // The first four cases fail on local checks before anything is sent. The rest reach the agent
  // and fail on its answer: an id outside 1..256 bytes, a missing or non-string id, a result that
  // is not an object, and an authentication error that is expanded with the accepted methods and
  // the agent's detail.
  const std::vector<Case> cases = {
      {"relative cwd", relative, nullptr, "cwd project must be an absolute path"},
      {"cwd naming a file", not_a_directory, nullptr, "cwd " + file + " does not exist"},
      {"missing additional directory", missing_additional, nullptr, "additional directory " + cwd + "/missing does not exist"},
      {"server of no form", bad_server, nullptr, "mcp server 1: data did not match any variant of untagged enum McpServer"},
      {"empty session id", {}, reply(Json{{"sessionId", ""}}), "acp_session_identity_invalid: session ID must be 1..256 bytes"},
      {"257-byte session id", {}, reply(Json{{"sessionId", std::string(257, 's')}}),
       "acp_session_identity_invalid: session ID must be 1..256 bytes"},
      {"no session id", {}, reply(Json{{"modes", nullptr}}), "session/new answered without a session id"},
      {"numeric session id", {}, reply(Json{{"sessionId", 7}}), "session/new answered without a session id"},
      {"result not an object", {}, reply(Json("s-1")), "session/new answered without a session id"},
      {"authentication required", {},
       Json::array({Json{{"replies", {{"session/new", {{"error", {{"code", -32000}, {"message", "Authentication required"}}}}}}}}}),
       "Authentication required (code -32000) \u2014 log in with the agent's own CLI first; it accepts: oauth, api-key "
       "\u2014 the agent said: please log in"},
  };
  // Lines the agent is expected to have seen so far. Each scripted case adds two, so after the
  // "empty session id" case the count is 2 and exactly one of them is a session/new.
  std::size_t sent = 0;
  for (const auto& c : cases) {
    if (!c.replies.is_null()) {
      ASSERT_TRUE(testing::fault_do(agent.connection(), c.replies));
    }
    auto bound = bind_conv(runtime, "conv", c.request);
    ASSERT_FALSE(bound) << c.what;
    EXPECT_EQ(bound.error(), c.expected) << c.what;
    EXPECT_EQ(binding_count(*runtime), 0u) << c.what;
    EXPECT_EQ(runtime->sessions.sessions.size(), 0u) << c.what;
    // The opening permit can be returned after the bind has already answered, so its return is
    // polled instead of being read once.
    EXPECT_TRUE(wait_until([&] { return runtime->sessions.opening_permits.available() == kOpeningPermits; })) << c.what;
    if (!c.replies.is_null()) sent += 2;  // the replies notification and session/new
    auto lines = agent.wait_for_lines(sent);
    std::size_t news = 0;
    for (const auto& line : lines) news += line.find(R"("method":"session/new")") != std::string::npos ? 1 : 0;
    // news equal to half of sent shows that each scripted case sent exactly one session/new and
    // that each local rejection sent none.
    EXPECT_EQ(news, sent / 2) << c.what;
  }
  // The agent is untouched: a good answer opens.
  ASSERT_TRUE(testing::fault_do(agent.connection(), reply(Json{{"sessionId", "good"}})));
  auto good = bind_conv(runtime, "conv");
  ASSERT_TRUE(good) << good.error();
  // None of these failures stops the agent, unlike a session/new that runs past its limit.
  EXPECT_FALSE(agent_is_stopping(*runtime));
}

TEST_F(AcpSessions, WithoutACwdTheConfiguredOneIsUsedAndItsIdentityChecked) {
  auto agent = TestAgent::fault();
  auto runtime = runtime_for(agent, mkdir("gone"));
  // With the configured directory gone, the identity check fails on resolving it, before any
  // request.
  fs::remove(runtime->config.cwd);
  auto bound = bind_conv(runtime, "conv");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "acp_session_identity_changed: cannot resolve directory: No such file or directory");

  runtime->config.cwd = mkdir("here");
  // The profile_check seam returning a text refuses the open, and that text becomes the error
  // unchanged.
  runtime->seams.profile_check = [](const AgentConfig&, const std::string& cwd) -> std::optional<std::string> {
    return "auth_profile_conflict: project settings in " + cwd + " override the profile";
  };
  bound = bind_conv(runtime, "conv");
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "auth_profile_conflict: project settings in " + runtime->config.cwd + " override the profile");
  // Neither refusal reached the agent.
  EXPECT_TRUE(agent.lines().empty());
}

TEST_F(AcpSessions, SessionNewPastSixtySecondsStopsTheAgentAndSchedulesItsRestart) {
  // The manual clock moves only when advance is called, so the 60-second limit is reached by
  // stepping it rather than by waiting in real time.
  auto clock = std::make_shared<ManualAcpClock>();
  auto agent = TestAgent::fault(Json::array({Json{{"replies", {{"session/new", {{"hang", true}}}}}}}));
  auto runtime = runtime_for(agent, mkdir("p"), clock);
  runtime->detail->set(std::string("model overloaded"), std::nullopt);
  std::vector<std::string> restarts;
  std::atomic<bool> restart_ran{false};
  // Records each restart reason so the test can check that the timeout asked for exactly one
  // restart, and with which text.
  runtime->seams.schedule_restart = [&](const std::shared_ptr<AgentRuntime>&, std::string reason) -> rt::Task<void> {
    restarts.push_back(std::move(reason));
    restart_ran = true;
    co_return;
  };
  const auto start = clock->now();
  std::future<BindResult> pending;
  // Brings the pending bind to its end if the test leaves early, by passing every limit on the
  // clock, so the async task is not left waiting on a clock nobody moves.
  const testing::FinishOnExit<BindResult> finish(testing::pass_every_limit(clock), {&pending});
  pending = std::async(std::launch::async, [&] { return bind_conv(runtime, "conv"); });
  ASSERT_EQ(agent.wait_for_lines(1).size(), 1u);
  // The bind is waited on until it sleeps with a deadline exactly 60 seconds after the start,
  // which is the session/new limit.
  ASSERT_TRUE(wait_until([&] { return clock->has_sleeper_due(start + std::chrono::seconds(60)); }));
  // Nothing waits for less than the limit: moving to a second before it wakes nobody.
  EXPECT_EQ(clock->advance(std::chrono::seconds(59)), 0u);
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // The 60th second reaches the deadline and wakes the bind.
  clock->advance(std::chrono::seconds(1));
  auto bound = testing::result_within(pending);
  ASSERT_TRUE(bound) << "the bind did not end at the limit";
  ASSERT_FALSE(*bound);
  // The agent's detail is added after the dash, the same way as in the authentication error.
  const std::string text = "session/new timed out; ACP agent stopped \u2014 the agent said: model overloaded";
  EXPECT_EQ(bound->error(), text);
  EXPECT_TRUE(restart_ran);
  EXPECT_EQ(restarts, std::vector<std::string>{text});
  EXPECT_EQ(binding_count(*runtime), 0u);
  // The timed-out request leaves no pending entry behind on the connection.
  EXPECT_EQ(runtime->connection.shared()->pending_count(), 0u);

  // The restart policy itself: a runtime the table does not hold is retired, so its channel is
  // closed and it counts as stopping.
  auto second = TestAgent::fault(Json::array({Json{{"replies", {{"session/new", {{"hang", true}}}}}}}));
  // This runtime shares the clock, has no detail set and keeps the default restart seam, so its
  // error carries no suffix and the restart policy runs for real.
  auto stopped = runtime_for(second, mkdir("q"), clock);
  std::future<BindResult> late;
  const testing::FinishOnExit<BindResult> finish_late(testing::pass_every_limit(clock), {&late});
  late = std::async(std::launch::async, [&] { return bind_conv(stopped, "conv"); });
  ASSERT_EQ(second.wait_for_lines(1).size(), 1u);
  // Only the presence of a sleeper is checked here; its deadline was already shown to be 60
  // seconds.
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() > 0; }));
  clock->advance(std::chrono::seconds(60));
  auto given_up = testing::result_within(late);
  ASSERT_TRUE(given_up && !*given_up) << "the bind did not end at the limit, or did not fail";
  EXPECT_EQ(given_up->error(), "session/new timed out; ACP agent stopped");
  EXPECT_TRUE(agent_is_stopping(*stopped));
  // The close reason shows that the channel was closed as if the agent process had ended.
  EXPECT_EQ(second.connection().close_reason(), "the ACP agent process ended");
}

TEST_F(AcpSessions, ANamedConversationWithoutBindingOrDossierIsLost) {
  auto agent = TestAgent::fault();
  auto runtime = runtime_for(agent, mkdir("p"));
  // An implicit bind of a conversation with no binding and no dossier has nothing to open from.
  auto bound = bind_conv(runtime, "conv", {}, /*explicit_open=*/false);
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), std::string(kContextLost));
  // The turn step for a named conversation fails the same way, and neither call sends anything.
  auto turn = prepare(runtime, "conv", /*one_off=*/false);
  ASSERT_FALSE(turn);
  EXPECT_EQ(turn.error(), std::string(kContextLost));
  EXPECT_EQ(binding_count(*runtime), 0u);
  EXPECT_TRUE(agent.lines().empty());
}

TEST_F(AcpSessions, TheTableHolds128BindingsAndGivesUpTheOldestIdleReleasedOne) {
  auto clock = std::make_shared<ManualAcpClock>();
  auto agent = initialized_sdk_agent();
  auto runtime = runtime_for(agent, mkdir("p"), clock);
  // Captures only the sessions logger, so the check below sees just the message about giving a
  // place up.
  dorv::testing::LogCapture log({"dorv_edge_core::acp::agent::sessions"});
  // Fills the table to its 128 places with live, unreleased bindings.
  for (int i = 0; i < 128; ++i) {
    auto bound = bind_conv(runtime, "conv-" + std::to_string(i));
    ASSERT_TRUE(bound) << i << ": " << bound.error();
  }
  EXPECT_EQ(binding_count(*runtime), 128u);

  // Live bindings only: no place is given up.
  auto full = bind_conv(runtime, "new-1");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "ACP session capacity exceeded; close an idle conversation");
  EXPECT_EQ(binding_count(*runtime), 128u);
  // A refusal for capacity still hands its opening permit back.
  EXPECT_TRUE(wait_until([&] { return runtime->sessions.opening_permits.available() == kOpeningPermits; }));

  // Three released sessions: conv-5 used last, conv-9 before it, conv-7 oldest but still held
  // by someone (a turn), so it is never given up.
  auto release = [&](const std::string& conversation, std::chrono::seconds used_at) {
    auto bound = bind_conv(runtime, conversation);
    auto session = (*bound)->session();
    session->touch(clock->now() + used_at);
    mark_session_released(*session);
    return session->identity.session_id;
  };
  release("conv-5", std::chrono::seconds(30));
  const std::string given_up = release("conv-9", std::chrono::seconds(20));
  release("conv-7", std::chrono::seconds(10));
  // Keeping this result alive holds one more reference to conv-7's binding, which is what counts
  // as still held.
  auto held = bind_conv(runtime, "conv-7");

  // The oldest released session that is not held is conv-9, used at +20 seconds; conv-7 is older
  // but held, and conv-5 is newer.
  auto placed = bind_conv(runtime, "new-1");
  ASSERT_TRUE(placed) << placed.error();
  EXPECT_EQ(binding_count(*runtime), 128u);
  EXPECT_FALSE(has_binding(*runtime, "conv-9"));
  EXPECT_TRUE(has_binding(*runtime, "conv-5"));
  EXPECT_TRUE(has_binding(*runtime, "conv-7"));
  // The given-up session's reported configuration leaves the session table along with its binding.
  EXPECT_FALSE(runtime->sessions.sessions.lookup_session_config(given_up));
  EXPECT_EQ(log.texts(), std::vector<std::string>{"acp: 'agent-1' gave the place of released session " + given_up +
                                                  " up to a new conversation (it will be restored from its dossier on its next turn)"});
  EXPECT_EQ(log.lines().at(0).level, spdlog::level::info);

  // conv-5 goes next; then only the held conv-7 is released, and the table is full again.
  ASSERT_TRUE(bind_conv(runtime, "new-2"));
  EXPECT_FALSE(has_binding(*runtime, "conv-5"));
  auto refused = bind_conv(runtime, "new-3");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ACP session capacity exceeded; close an idle conversation");
  // Overwriting the result drops the last outside reference to conv-7's binding, so it becomes the
  // only released session that can be given up.
  held = Err(std::string("dropped"));
  ASSERT_TRUE(bind_conv(runtime, "new-3"));
  EXPECT_FALSE(has_binding(*runtime, "conv-7"));
  // 128 first opens plus new-1, new-2 and new-3 make 131; the refusals and the rebinds sent no
  // session/new.
  EXPECT_EQ(sdk_requests(agent, "session/new").size(), 131u);
}

TEST_F(AcpSessions, ConcurrentBindsOfOneConversationShareOneOpener) {
  testing::AnswerGate gate;  // session/new is answered once every bind waits for it
  // The SDK agent withholds its session/new answer until the gate's file exists.
  auto agent = initialized_sdk_agent(Json{{"methods", {{"session/new", {{"until_file", gate.path()}}}}}});
  auto runtime = runtime_for(agent, mkdir("p"));
  std::vector<std::future<BindResult>> binds;
  const testing::AnswerGate::OpenOnExit open_at_end{gate};
  // Eight threads bind one conversation at the same moment.
  for (int i = 0; i < 8; ++i) binds.push_back(std::async(std::launch::async, [&] { return bind_conv(runtime, "conv"); }));
  // All eight wait on one opening (the table, the opening task and its guard hold it too); an
  // opener of their own would ask the agent again.
  EXPECT_TRUE(wait_until([&] {
    // 3 + 8 owners means the table, the opening task, its guard and one per waiting bind. The
    // second condition ends the wait if a second session/new went out, so the test then fails on
    // the count below instead of hanging.
    return binding_use_count(*runtime, "conv") >= 3 + 8 || sdk_requests(agent, "session/new").size() > 1;
  }));
  gate.open();
  std::shared_ptr<ConversationBinding> first;
  for (auto& pending : binds) {
    auto bound = pending.get();
    ASSERT_TRUE(bound) << bound.error();
    if (!first) first = *bound;
    // Every bind returns the very same binding object, not just equal contents.
    EXPECT_EQ(*bound, first);
  }
  EXPECT_EQ(sdk_requests(agent, "session/new").size(), 1u);
  EXPECT_EQ(binding_count(*runtime), 1u);
}

TEST_F(AcpSessions, OpeningPermitsBoundConcurrentOpens) {
  auto agent = TestAgent::fault(Json::array({Json{{"replies", {{"session/new", {{"hang", true}}}}}}}));
  auto clock = std::make_shared<ManualAcpClock>();
  auto runtime = runtime_for(agent, mkdir("p"), clock);
  // The restart seam does nothing, so the timeouts below end the opens without starting a new
  // agent.
  runtime->seams.schedule_restart = [](const std::shared_ptr<AgentRuntime>&, std::string) -> rt::Task<void> { co_return; };
  std::vector<std::future<BindResult>> opening;
  const testing::FinishOnExit<BindResult> finish(testing::pass_every_limit(clock), opening);
  // Each bind uses its own conversation, so each one takes its own permit rather than joining a
  // shared opener.
  for (std::size_t i = 0; i < kOpeningPermits; ++i) {
    opening.push_back(std::async(std::launch::async, [&, i] { return bind_conv(runtime, "conv-" + std::to_string(i)); }));
  }
  ASSERT_TRUE(wait_until([&] { return runtime->sessions.opening_permits.available() == 0; }));
  // Once the permits are used up, a further open is refused at once rather than queued.
  auto refused = bind_conv(runtime, "one-more");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "ACP opening capacity exceeded");
  // Every opener must already be sleeping on the clock before it moves; one that arms its timer
  // later would not be woken by this advance.
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() == kOpeningPermits; }));
  clock->advance(std::chrono::seconds(60));
  for (auto& pending : opening) {
    auto bound = testing::result_within(pending);
    ASSERT_TRUE(bound && !*bound) << "an opening did not end at the limit, or did not fail";
    EXPECT_EQ(bound->error(), "session/new timed out; ACP agent stopped");
  }
  // Every permit comes back after the timeouts, and no failed open leaves a binding behind.
  EXPECT_TRUE(wait_until([&] { return runtime->sessions.opening_permits.available() == kOpeningPermits; }));
  EXPECT_EQ(binding_count(*runtime), 0u);
}

TEST_F(AcpSessions, AConversationClosedWhileItOpensIsToldSoAndItsSessionForgotten) {
  testing::AnswerGate gate;  // session/new is answered once the conversation is closed
  auto agent = initialized_sdk_agent(Json{{"methods", {{"session/new", {{"until_file", gate.path()}}}}}});
  auto runtime = runtime_for(agent, mkdir("p"));
  std::future<BindResult> pending;
  const testing::AnswerGate::OpenOnExit open_at_end{gate};
  pending = std::async(std::launch::async, [&] { return bind_conv(runtime, "conv"); });
  // The binding is in the table while its session/new is still unanswered, so the close below
  // lands during the opening.
  EXPECT_TRUE(wait_until([&] { return has_binding(*runtime, "conv"); }));
  close_locally(*runtime, "conv");
  // The agent answers only now, after the close has settled the opening with an error.
  gate.open();
  auto bound = pending.get();
  ASSERT_FALSE(bound);
  EXPECT_EQ(bound.error(), "session closed while it was opening");
  // Exactly one session/new went out, but the session it opened is not kept in the session table.
  ASSERT_TRUE(wait_until([&] { return sdk_requests(agent, "session/new").size() == 1; }));
  ASSERT_TRUE(wait_until([&] { return runtime->sessions.opening_permits.available() == kOpeningPermits; }));
  EXPECT_EQ(runtime->sessions.sessions.size(), 0u);
  // After the close, a new bind of the same conversation opens again from scratch.
  auto reopened = bind_conv(runtime, "conv");
  ASSERT_TRUE(reopened) << reopened.error();
}

TEST_F(AcpSessions, OpenSessionUsesAReadySessionKeepsAFailedOneAndCannotYetRestoreAReleasedOne) {
  auto agent = initialized_sdk_agent();
  auto clock = std::make_shared<ManualAcpClock>();
  auto runtime = runtime_for(agent, mkdir("p"), clock);
  auto bound = bind_conv(runtime, "conv");
  ASSERT_TRUE(bound) << bound.error();
  auto session = (*bound)->session();
  const auto lines_before = agent.lines().size();

  // Advancing the clock first shows that open on a ready session records the clock's current time
  // as its last use.
  clock->advance(std::chrono::seconds(5));
  ASSERT_TRUE(open(runtime, session));
  EXPECT_EQ(session->last_use(), clock->now());

  // A released session needs restoring, and this SDK agent offers no session loading, so the
  // restore fails before anything is sent.
  mark_session_released(*session);
  // This agent cannot load sessions: the restoration fails before anything is sent.
  const std::string lost = restore_failed_text(kNoSessionLoad);
  EXPECT_EQ(lost, "acp_session_restore_failed: " + std::string(kNoSessionLoad) +
                      "; no prompt sent; close and explicitly reopen the conversation to recover");
  EXPECT_EQ(open(runtime, session).error(), lost);
  EXPECT_EQ(open(runtime, session).error(), lost);  // sticky
  // The failure is kept on the session as a block, which is why repeated opens return the same
  // text.
  EXPECT_EQ(session->block(), (SessionBlock{SessionBlock::Kind::Blocked, lost}));

  // A block set from outside is returned as it stands, with no restore attempt.
  session->set_block(SessionBlock{SessionBlock::Kind::Blocked, std::string(kRestorationIncomplete)});
  EXPECT_EQ(open(runtime, session).error(), kRestorationIncomplete);
  EXPECT_EQ(agent.lines().size(), lines_before);  // nothing was sent for any of it
}

TEST_F(AcpSessions, TheTurnsSessionStep) {
  auto agent = initialized_sdk_agent();
  auto runtime = runtime_for(agent, mkdir("configured"));
  dorv::testing::LogCapture log({"dorv_edge_core::acp::agent::turn"});

  // A one-off conversation is opened fresh in the configured directory.
  auto one_off = prepare(runtime, "request:1", /*one_off=*/true);
  ASSERT_TRUE(one_off) << one_off.error();
  ASSERT_TRUE(*one_off);
  EXPECT_EQ((*one_off)->session->cwd, runtime->config.cwd);

  // A named conversation bound by an explicit open is found and used.
  ASSERT_TRUE(bind_conv(runtime, "named"));
  auto named = prepare(runtime, "named", false);
  ASSERT_TRUE(named && *named);
  // On this agent the one-off took session-1, so the named conversation's session is session-2.
  EXPECT_EQ((*named)->session->identity.session_id, "session-2");

  // The turn asked to stop, or the agent stopping: no session.
  auto stop = std::make_shared<rt::AsyncEvent>();
  // With stop already set, the step answers ok but without a session.
  stop->set();
  auto stopped = prepare(runtime, "named", false, stop);
  ASSERT_TRUE(stopped);
  EXPECT_FALSE(*stopped);

  // A released session fails the step with its text and the warning.
  mark_session_released(*(*named)->session);
  auto failed = prepare(runtime, "named", false);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), restore_failed_text(kNoSessionLoad));
  // The failed restore is also logged once, at warn level, on the turn logger.
  ASSERT_EQ(log.texts(), std::vector<std::string>{"acp: session/load failed: " + restore_failed_text(kNoSessionLoad)});
  EXPECT_EQ(log.lines()[0].level, spdlog::level::warn);

  // While the agent is stopping, even a one-off conversation gets no session.
  runtime->sessions.stop.set_stopping();
  auto stopping = prepare(runtime, "request:2", true);
  ASSERT_TRUE(stopping);
  EXPECT_FALSE(*stopping);
}

TEST_F(AcpSessions, ATurnWaitingForItsSessionStopsWhenAskedTo) {
  auto agent = TestAgent::fault(Json::array({Json{{"replies", {{"session/new", {{"hang", true}}}}}}}));
  auto runtime = runtime_for(agent, mkdir("p"));
  auto stop = std::make_shared<rt::AsyncEvent>();
  std::future<TurnResult> pending;
  // Setting stop is what ends the pending wait if the test leaves early.
  const testing::FinishOnExit<TurnResult> finish([stop] { stop->set(); }, {&pending});
  pending = std::async(std::launch::async, [&] { return prepare(runtime, "request:1", true, stop); });
  ASSERT_EQ(agent.wait_for_lines(1).size(), 1u);
  // The agent never answers: only the stop can end the wait (what it gives back says it did).
  EXPECT_EQ(pending.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  stop->set();
  auto result = testing::result_within(pending);
  ASSERT_TRUE(result) << "the stop did not end the wait";
  ASSERT_TRUE(*result) << result->error();
  // Stopping is not an error: the result is ok and holds no session.
  EXPECT_FALSE(**result);
}

TEST_F(AcpSessions, SettingsAreConfirmedAndRecordedInTheSessionTable) {
  auto agent = initialized_sdk_agent();
  auto runtime = runtime_for(agent, mkdir("p"));
  auto bound = bind_conv(runtime, "conv");
  ASSERT_TRUE(bound) << bound.error();
  const std::string id = (*bound)->session()->identity.session_id;

  // A confirmed mode change is written into the recorded modes object.
  ASSERT_TRUE(apply(runtime, id, SessionSetting::mode("plan")));
  auto config = runtime->sessions.sessions.lookup_session_config(id);
  EXPECT_EQ((*config->modes)["currentModeId"], "plan");
  EXPECT_TRUE(config->modes->contains("availableModes"));  // the rest of the object stays

  ASSERT_TRUE(apply(runtime, id, SessionSetting::option("model", Json{{"value", "large"}})));
  config = runtime->sessions.sessions.lookup_session_config(id);
  // A confirmed option change updates that option's currentValue in the recorded config options.
  EXPECT_EQ((*config->config_options)[0]["currentValue"], "large");
  // last_recorded returns the configuration stored most recently, which is this one.
  EXPECT_EQ(runtime->sessions.sessions.last_recorded(), config);

}

TEST_F(AcpSessions, RestoreOrderIsWhatTheAgentSees) {
  auto agent = initialized_sdk_agent();
  auto runtime = runtime_for(agent, mkdir("p"));
  auto bound = bind_conv(runtime, "conv");
  ASSERT_TRUE(bound) << bound.error();
  const std::string id = (*bound)->session()->identity.session_id;
  Applied applied;
  applied.mode = "plan";
  applied.options["effort"] = Json{{"value", "high"}};
  applied.options["model"] = Json{{"value", "large"}};
  applied.options["alpha"] = Json{{"value", "x"}};
  // settings_to_restore turns the applied state into an ordered list, and each setting is applied
  // in that order.
  for (const auto& setting : settings_to_restore(applied)) ASSERT_TRUE(apply(runtime, id, setting)) << setting.id;
  std::vector<std::string> seen;
  for (const auto& record : agent.records()) {
    if (record["method"] == "session/set_mode") seen.push_back("mode " + record["params"]["modeId"].get<std::string>());
    if (record["method"] == "session/set_config_option") seen.push_back(record["params"]["configId"]);
  }
  // Mode comes first, then model, then the remaining options, here alpha before effort.
  EXPECT_EQ(seen, (std::vector<std::string>{"mode plan", "model", "alpha", "effort"}));
  // Merging what the agent reported back into an Applied gives the same state that was restored.
  EXPECT_EQ(merge_reported_modes(*runtime->sessions.sessions.lookup_session_config(id)), applied);
}

TEST_F(AcpSessions, KnownAdapterAnswersAreConfirmedOnTheSdkAgent) {
  struct Case {
    std::string label;
    std::string config_id;
    std::string sent;
    std::string reported_option;
    bool confirmed;
  };
  const std::string thinking =
      R"({"id":"thinking","name":"Thinking","type":"select","category":"thought_level","currentValue":"high","options":[{"value":"high","name":"High"}]})";
  const std::string model =
      R"({"id":"model","name":"Model","type":"select","category":"model","currentValue":"claude-opus-4","options":[{"value":"claude-opus-4","name":"Opus"}]})";
  // The agent reports a currentValue that differs from the one sent. Under the first and third
  // labels, for these config ids, that answer confirms the setting; under any other label the same
  // answer does not.
  const std::vector<Case> cases = {
      {"Kimi Code CLI 1.0.0", "thinking", "on", thinking, true},
      {"other 1.0.0", "thinking", "on", thinking, false},
      {"@agentclientprotocol/claude-agent-acp 0.14.0", "model", "claude-opus-4[1m]", model, true},
      {"other 1.0.0", "model", "claude-opus-4[1m]", model, false},
  };
  for (const auto& c : cases) {
    const Json result = {{"configOptions", Json::array({Json::parse(c.reported_option)})}};
    // Each case gets its own agent, because the scripted answer to set_config_option differs from
    // case to case.
    auto agent = initialized_sdk_agent(Json{{"methods", {{"session/set_config_option", {{"result", result}}}}}});
    auto runtime = runtime_for(agent, mkdir("p"));
    runtime->sessions.adapter_label = c.label;
    auto bound = bind_conv(runtime, "conv");
    ASSERT_TRUE(bound) << bound.error();
    auto applied = apply(runtime, (*bound)->session()->identity.session_id, SessionSetting::option(c.config_id, Json{{"value", c.sent}}));
    EXPECT_EQ(static_cast<bool>(applied), c.confirmed) << c.label << " " << c.config_id;
  }
}

TEST_F(AcpSessions, NumbersAreConfirmedOnlyByTheSameKindOfNumber) {
  auto agent = TestAgent::fault(Json::array({Json{{"replies", {{"session/new", {{"result", {{"sessionId", "s-1"}}}}}}}}}));
  auto runtime = runtime_for(agent, mkdir("p"));
  ASSERT_TRUE(bind_conv(runtime, "conv"));
  struct Case {
    std::string reported;
    bool confirmed;
  };
  // An integer 1 is confirmed only by an integer 1; a float, a string, a boolean or null does not
  // confirm it.
  const std::vector<Case> cases = {{"1", true}, {"1.0", false}, {"\"1\"", false}, {"true", false}, {"null", false}};
  // Starts at 1 for the session/new line; each case adds the replies notification and its
  // set_config_option.
  std::size_t lines = 1;
  for (const auto& c : cases) {
    const Json result = Json::parse(R"({"configOptions":[{"id":"n","currentValue":)" + c.reported + "}]}");
    ASSERT_TRUE(testing::fault_do(agent.connection(), Json::array({Json{{"replies", {{"session/set_config_option", {{"result", result}}}}}}})));
    auto applied = apply(runtime, "s-1", SessionSetting::option("n", Json{{"value", 1}}));
    EXPECT_EQ(static_cast<bool>(applied), c.confirmed) << c.reported;
    if (!applied) {
      EXPECT_EQ(applied.error(), "acp_session_config_unconfirmed: agent did not confirm n");
    }
    lines += 2;
  }
  // Only the confirmed answer reached the session table.
  EXPECT_EQ(runtime->sessions.sessions.lookup_session_config("s-1")->config_options, Json::parse(R"([{"id":"n","currentValue":1}])"));
  // The value object's members follow the ids; members of its own by those names are not sent.
  ASSERT_TRUE(testing::fault_do(agent.connection(), Json::array({Json{{"replies", {{"session/set_config_option", {{"result", Json::object()}}}}}}})));
  // The value object carries its own type, sessionId and value members.
  auto unconfirmed = apply(runtime, "s-1", SessionSetting::option("n", Json::parse(R"({"type":"x","sessionId":"other","value":1})")));
  EXPECT_EQ(unconfirmed.error(), "acp_session_config_unconfirmed: agent did not confirm n");
  auto sent = agent.wait_for_lines(lines + 2);
  // The id is 7 because session/new took 1 and the five cases took 2 to 6. The sent params keep
  // the runtime's sessionId and the configId over the object's own members, and still carry its
  // type and value.
  EXPECT_EQ(sent.back(), R"({"jsonrpc":"2.0","id":7,"method":"session/set_config_option","params":{"sessionId":"s-1","configId":"n","type":"x","value":1}})" "\n");
}

TEST_F(AcpSessions, ASettingPastThirtySecondsTimesOut) {
  auto clock = std::make_shared<ManualAcpClock>();
  // One script covers both methods: session/new answers with an id, and session/set_mode never
  // answers.
  auto agent = TestAgent::fault(Json::array({Json{{"replies", {{"session/new", {{"result", {{"sessionId", "s-1"}}}}}, {"session/set_mode", {{"hang", true}}}}}}}));
  auto runtime = runtime_for(agent, mkdir("p"), clock);
  ASSERT_TRUE(bind_conv(runtime, "conv"));
  std::future<Status> pending;
  const testing::FinishOnExit<Status> finish(testing::pass_every_limit(clock), {&pending});
  pending = std::async(std::launch::async, [&] { return apply(runtime, "s-1", SessionSetting::mode("plan")); });
  // The two lines are session/new and the hanging set_mode.
  ASSERT_EQ(agent.wait_for_lines(2).size(), 2u);
  ASSERT_TRUE(wait_until([&] { return clock->sleepers() > 0; }));
  // 30 seconds is the limit for a setting.
  clock->advance(std::chrono::seconds(30));
  auto applied = testing::result_within(pending);
  ASSERT_TRUE(applied && !*applied) << "the setting did not end at the limit, or did not fail";
  EXPECT_EQ(applied->error(), "session/set_mode timed out");
  // The timed-out mode is not recorded, and the modes entry stays empty because session/new
  // reported none.
  EXPECT_EQ((*runtime->sessions.sessions.lookup_session_config("s-1")).modes, std::nullopt);
}

// Binds, opens and closes on one agent from many threads at once, with a small table and few
// permits: every call must be answered, and nothing may deadlock.
TEST_F(AcpSessions, ConcurrentBindsOpensAndClosesAllFinish) {
  // A short delay on session/new keeps opens in flight long enough to overlap with binds and
  // closes on other threads.
  auto agent = initialized_sdk_agent(Json{{"methods", {{"session/new", {{"delay_ms", 2}}}}}});
  auto runtime = runtime_for(agent, mkdir("p"));
  std::atomic<int> answered{0};
  std::atomic<int> opened{0};
  constexpr int kThreads = 6;
  constexpr int kRounds = 40;
  std::vector<std::jthread> threads;  // joined however the test ends
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // A fixed seed per thread makes each thread's sequence of calls repeat from run to run.
      std::mt19937 random(static_cast<unsigned>(t) * 7919u);
      for (int round = 0; round < kRounds; ++round) {
        // Twelve conversations shared by six threads make collisions on the same conversation
        // frequent.
        const std::string conversation = "conv-" + std::to_string(random() % 12);
        // About a quarter of the calls close, a quarter bind implicitly and release, and the rest
        // bind explicitly and open.
        switch (random() % 4) {
          case 0:
            close_locally(*runtime, conversation);
            break;
          case 1: {
            // An implicit bind fails with kContextLost when the conversation is not bound; only a
            // successful bind with a session is released.
            auto session = bind_conv(runtime, conversation, {}, false);
            if (session && (*session)->session()) mark_session_released(*(*session)->session());
            break;
          }
          default: {
            auto bound = bind_conv(runtime, conversation);
            if (bound && (*bound)->session() && open(runtime, (*bound)->session())) ++opened;
            break;
          }
        }
        ++answered;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Every call returned, whatever its result, so none of the threads deadlocked.
  EXPECT_EQ(answered.load(), kThreads * kRounds);
  EXPECT_GT(opened.load(), 0);
  EXPECT_TRUE(wait_until([&] { return runtime->sessions.opening_permits.available() == kOpeningPermits; }));
  // However the calls interleave, the table never holds more than kMaxBindings entries.
  EXPECT_LE(binding_count(*runtime), kMaxBindings);
}

}  // namespace
}  // namespace dorv::edge::acp
