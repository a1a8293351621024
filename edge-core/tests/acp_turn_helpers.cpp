/*
 * Builds the harness the prompt-turn tests drive. A test agent is started as a child process with
 * a manual clock, fixed turn limits, a working directory and its own permission table, and is
 * optionally listed in the global runtime table; the SDK variant also completes initialize. What
 * the agent received is read back from the record file it writes, keeping only newline-terminated
 * lines. start_turn does what the link's request handler does: it registers the control record,
 * admits or directly appends a journal entry, and wires a sink that copies agent text into that
 * entry while logging every update. It then spawns run_prompt_turn on its own strand with a
 * cancellation signal, which RunningTurn uses to wait for or abort the task.
 */
#include "acp_turn_helpers.hpp"

#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>

#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/journal/admission.hpp"
#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "journal_test_helpers.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::acp::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The initialize parameters ask for protocol version 1 and declare no file-system or terminal
// capability.
const Json kInitializeParams = {
    {"protocolVersion", 1},
    {"clientCapabilities", {{"fs", {{"readTextFile", false}, {"writeTextFile", false}}}, {"terminal", false}}},
    {"clientInfo", {{"name", "dorv-edge"}, {"version", "0.0.0"}}}};

namespace {

// The file is read whole as bytes; a file that cannot be opened yields an empty string.
std::string slurp_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

std::vector<std::string> complete_lines(const fs::path& path) {
  std::string text = slurp_text(path);
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A trailing piece without a newline is left out, so a line the agent is still writing is
    // never parsed half-written.
    if (end == std::string::npos) break;
    out.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

AgentUnderTest start_runtime(const std::string& agent_id, ChildCommand command, const fs::path& dir, bool listed) {
  ignore_sigpipe();
  auto callbacks = std::make_shared<SessionUpdateCallbacks>();
  // The agent's stderr goes to the test's own output, so its diagnostics are visible.
  command.stderr_mode = Stdio::Inherit;
  AgentUnderTest out;
  out.clock = std::make_shared<ManualAcpClock>();
  auto runtime = std::make_shared<AgentRuntime>(agent_id);
  auto started = start_agent_child(runtime, std::move(command), ChannelOptions{}, callbacks);
  if (!started) throw std::runtime_error("test agent: " + started.error());
  // start_turn copies this generation into every admission request it builds.
  runtime->generation = 7;
  runtime->clock = out.clock;
  // Each cleanup stage may take up to 600 ms, and the process group is polled every 20 ms.
  runtime->cleanup_timings = CleanupTimings{.stage_limit = std::chrono::milliseconds(600), .group_poll = 20ms};
  out.group = runtime->process_group;
  fs::create_directories(dir / "work");
  runtime->config.cwd = (dir / "work").string();
  runtime->turn_limits = TurnLimits{0, 60, 600, 5};
  runtime->sessions.supports_close = true;
  runtime->sessions.agent_key = "agent";
  // The tests look at the one table of their own runtime.
  runtime->permission_waiters = std::make_shared<PermissionWaiterTable>();
  // Links the callbacks already handed to start_agent_child to this runtime, so session updates
  // from the child reach its turns.
  callbacks->attach(runtime);
  if (listed) {
    auto task = [&]() -> rt::Task<void> {
      // The table's mutex is locked with co_await, so the insert runs inside a task driven to
      // completion by block_on.
      auto guard = co_await agent_runtime_table().mutex.lock();
      agent_runtime_table().entries[agent_id] = runtime;
    };
    rt::block_on(task());
  }
  out.runtime = std::move(runtime);
  return out;
}

}  // namespace

std::vector<Json> AgentUnderTest::records() const {
  std::vector<Json> out;
  // Every complete line must be valid JSON, since each one is parsed.
  for (const auto& line : complete_lines(record)) out.push_back(Json::parse(line));
  return out;
}

std::vector<Json> AgentUnderTest::requests(const std::string& method) const {
  std::vector<Json> out;
  for (const auto& r : records()) {
    // Only records of kind "request" with the given method are kept, and only their params are
    // returned.
    if (r["kind"] == "request" && r["method"] == method) out.push_back(r["params"]);
  }
  return out;
}

std::vector<std::string> AgentUnderTest::lines() const { return complete_lines(record); }

AgentUnderTest sdk_agent_runtime(const std::string& agent_id, Json script, const fs::path& dir, bool listed) {
  ChildCommand command;
  command.program = "node";
  // The script travels as compact JSON on the command line, and the record path tells the agent
  // where to write what it receives.
  command.args = {conformance_agent_path().string(), "--script", to_compact(script), "--record",
                  (dir / "agent-record").string()};
  AgentUnderTest agent = start_runtime(agent_id, std::move(command), dir, listed);
  agent.record = dir / "agent-record";
  // A failed initialize throws, so a caller never gets a runtime whose handshake did not finish.
  auto init = request(agent.runtime->connection, "initialize", kInitializeParams);
  if (!init) throw std::runtime_error("initialize: " + init.error());
  return agent;
}

AgentUnderTest fault_agent_runtime(const std::string& agent_id, Json start_actions, const fs::path& dir, bool listed) {
  ChildCommand command;
  command.program = "/usr/bin/python3";
  command.args = {fault_agent_path().string(), "--record", (dir / "agent-record").string(), "--answer-all"};
  // A null start_actions means no script argument is passed at all.
  if (!start_actions.is_null()) {
    command.args.push_back("--script");
    command.args.push_back(to_compact(start_actions));
  }
  AgentUnderTest agent = start_runtime(agent_id, std::move(command), dir, listed);
  agent.record = dir / "agent-record";
  return agent;
}

journal::JournalHandle open_turn_journal(const fs::path& root) {
  auto opened = journal::journal_open(root);
  if (!opened) throw std::runtime_error("journal: " + opened.error());
  return *opened;
}

std::string admit_entry(journal::Journal& journal, const std::string& conversation, std::uint64_t n) {
  journal::Entry entry = journal::testing::open_entry(n, journal.now_ms());
  entry.conversation = conversation;
  // The result id is built from 1000 + n and returned, so the test can look the entry up later.
  entry.result_id = journal::testing::hex_of(1000 + n, 32);
  const std::string result_id = entry.result_id;
  // The append runs inside journal.update; a failure is reported as an error and thrown.
  auto added = journal.update([&](journal::StateEdit& edit) { edit.append_entry(entry); });
  if (!added) throw std::runtime_error("admit: " + added.error());
  return result_id;
}

Json stored_entry(const fs::path& root, const std::string& result_id) {
  // Reads state.json straight from disk to see what was persisted; a missing or empty file gives
  // null.
  std::string text = slurp_text(root / "state.json");
  if (text.empty()) return nullptr;
  Json state = Json::parse(text);
  for (const auto& entry : state["entries"]) {
    if (entry["result_id"] == result_id) return entry;
  }
  return nullptr;
}

std::vector<Json> SinkLog::snapshot() {
  // A copy is taken under the lock so callers can iterate while the turn's sink keeps pushing
  // updates.
  std::lock_guard lock(mutex);
  return updates;
}

std::string SinkLog::text() {
  std::string out;
  for (const auto& u : snapshot()) {
    const Json& update = u["update"];
    // The empty defaults mean updates without those members add no text.
    if (update.value("sessionUpdate", "") == "agent_message_chunk") out += update["content"].value("text", "");
  }
  return out;
}

RunningTurn::RunningTurn(std::shared_ptr<TurnControl> control, std::string result_id, std::shared_ptr<SinkLog> sink,
                         std::future<TurnResult> result, boost::asio::strand<boost::asio::io_context::executor_type> strand,
                         std::shared_ptr<boost::asio::cancellation_signal> signal)
    : control(std::move(control)),
      result_id(std::move(result_id)),
      sink(std::move(sink)),
      result(std::move(result)),
      strand(std::move(strand)),
      signal(std::move(signal)) {}

RunningTurn::~RunningTurn() {
  // There is nothing to do when the future holds no state, as after a move, or when the turn has
  // already ended.
  if (!result.valid() || result.wait_for(0s) == std::future_status::ready) return;
  abort();
  // Waiting is bounded by kHangBound, so the destructor cannot block forever on a turn that
  // ignores the cancel.
  result.wait_for(testing::kHangBound);
}

void RunningTurn::abort() {
  // The shared_ptr is copied into the handler so the signal stays alive until the posted emit has
  // run.
  auto sig = signal;
  // The emit is posted to the task's strand, so it runs on the same strand as the task it cancels.
  boost::asio::post(strand, [sig] { sig->emit(boost::asio::cancellation_type::terminal); });
}

TurnResult RunningTurn::wait() {
  // The wait is bounded, and get rethrows any exception the task ended with.
  if (result.wait_for(::dorv::testing::kEventuallyLimit) != std::future_status::ready) throw std::runtime_error("the turn never ended");
  return result.get();
}

RunningTurn start_turn(const std::shared_ptr<AgentRuntime>& runtime, TurnStart start) {
  // An empty journal handle in TurnStart falls back to the runtime's own journal.
  journal::JournalHandle journal = start.journal ? start.journal : runtime->sessions.journal;
  auto control = TurnControl::make(*runtime->clock);
  // The control record is listed before the task starts, as the request handler does.
  add_running_turn(*runtime->running_turns, start.conversation, control);
  std::string result_id;
  if (start.direct_entry) {
    result_id = admit_entry(*journal, start.conversation, start.entry);
  } else {
    // As the link's request handler does: admission appends the entry and hands over its recorder.
    const std::string turn_id = fmt::format("t{}", start.entry);
    const std::string prompt_text = "hello";
    journal::TurnRequest request;
    request.issued_at_ms = journal->now_ms();
    request.agent = runtime->sessions.agent_key;
    request.conversation = start.conversation;
    request.turn = turn_id;
    request.prompt = prompt_text;
    request.generation = runtime->generation;
    // The pointer refers into start.continuation, which stays alive until admit_turn returns.
    request.continuation = start.continuation ? &*start.continuation : nullptr;
    journal::AdmissionOutcome admitted = journal::admit_turn(journal, request);
    if (!admitted.admitted()) throw std::runtime_error("admission: " + std::string(admitted.error()));
    // The result id comes from the recorder that admission hands over.
    result_id = std::get<journal::AdmissionOutcome::Admitted>(admitted.value).recorder.result_id;
  }
  auto sink_log = std::make_shared<SinkLog>();
  // As the link's sink does: agent text goes into the entry's reply text, then the frame out.
  auto sink = std::make_shared<TurnUpdateSink>([sink_log, journal, result_id](const Json& params) {
    // The params may carry the update under "update" or be the update itself.
    const Json& update = params.contains("update") ? params["update"] : params;
    // Only text content of an agent_message_chunk reaches the journal, while every update, text or
    // not, is logged below.
    if (update.is_object() && update.value("sessionUpdate", "") == "agent_message_chunk" &&
        update.contains("content") && update["content"].is_object() && update["content"].value("type", "") == "text") {
      journal::append_turn_text(*journal, result_id, update["content"].value("text", ""));
    }
    std::lock_guard lock(sink_log->mutex);
    sink_log->updates.push_back(params);
  });
  TurnInputs inputs;
  inputs.recorder = journal::TurnRecorder{result_id, journal, false};
  inputs.runtime = runtime;
  inputs.prompt = std::move(start.prompt);
  // The slot shares the runtime's tables, so releasing it when the turn ends removes this control
  // record from them.
  inputs.slot = TurnSlot{start.conversation, control, runtime->running_turns, runtime->permission_waiters};
  if (start.one_off) {
    inputs.conversation = OneOffConversation{start.conversation};
  } else {
    inputs.conversation = NamedConversation{start.conversation, start.continuation};
  }
  inputs.update_sink = sink;
  // A preparation permit is taken only if one is free right now; try_take does not wait, so the
  // turn may start without one.
  if (auto permit = runtime->preparation_permits.try_take()) inputs.preparation_permit.emplace(std::move(*permit));

  // Each turn gets its own strand, which abort later posts to.
  auto strand = boost::asio::make_strand(rt::io());
  auto signal = std::make_shared<boost::asio::cancellation_signal>();
  auto promise = std::make_shared<std::promise<TurnResult>>();
  std::future<TurnResult> future = promise->get_future();
  // The task's completion keeps the signal: a test that fails while the turn still runs drops
  // its RunningTurn, and the task's cancellation slot must not point at a freed signal then.
  auto done = [promise, signal](std::exception_ptr failure, TurnResult result) {
    if (failure) {
      promise->set_exception(failure);
    } else {
      promise->set_value(std::move(result));
    }
  };
  // The completion handler is bound to the signal's slot, so emitting on the signal cancels
  // whatever the task is awaiting at that moment.
  boost::asio::co_spawn(strand, run_prompt_turn(std::move(inputs)),
                        boost::asio::bind_cancellation_slot(signal->slot(), std::move(done)));
  return RunningTurn{control, result_id, sink_log, std::move(future), strand, signal};
}

Status open_conversation(const std::shared_ptr<AgentRuntime>& runtime, const std::string& conversation) {
  auto task = [&]() -> rt::Task<Status> {
    const SessionOpenRequest request;
    // The coroutine is driven to completion by block_on, so the caller gets a plain Status back.
    auto bound = co_await bind_conversation_session(runtime, conversation, request, true);
    // A failed binding comes back as an error Status carrying the binding's own error text.
    if (!bound) co_return Err(bound.error());
    co_return Status{};
  };
  return rt::block_on(task());
}

}  // namespace dorv::edge::acp::testing
