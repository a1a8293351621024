/*
 * Runs one prompt turn from start to finish as a coroutine. It gets a session from a spawned
 * preparation task, takes a place under the agent's parallel limit, builds and dispatches the
 * prompt under the session's state lock, races the answer against the stop flag and the idle and
 * hard limits, decodes the response and its token usage, and writes the turn's terminal journal
 * record. A stop during the preparation or the wait for a parallel place settles the outcome as
 * cancelled; a stop after dispatch goes through the cancel grace. `TurnDropGuard` owns the slot
 * and the recorder from the start. Helpers here also release slots, decode prompt responses and
 * cancel every running turn of a conversation.
 */
#include "dorv/edge/acp/turn/prompt_turn.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/common/race.hpp"
#include "dorv/edge/acp/agent/close.hpp"
#include "dorv/edge/acp/agent/opening.hpp"
#include "dorv/edge/acp/agent/sessions.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/acp/permission_waiters.hpp"
#include "dorv/edge/acp/restart.hpp"
#include "dorv/edge/acp/turn/deadlines.hpp"
#include "dorv/edge/acp/turn/dispatch.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/usage.hpp"
#include "dorv/edge/journal/wall_clock.hpp"

namespace dorv::edge::acp {

namespace {

const std::shared_ptr<spdlog::logger>& turn_log() {
  // A function-local static, so the logger is created once, on first use.
  static const auto logger = log::logger("dorv_edge_core::acp::agent::turn");
  return logger;
}
const std::shared_ptr<spdlog::logger>& usage_log() {
  static const auto logger = log::logger("dorv_edge_core::acp::usage::files");
  return logger;
}

// `failure_text` marks a failure as interrupted when its text contains any of these substrings.
constexpr std::string_view kInterruptedMarkers[] = {"the ACP agent process ended", "ACP agent process exited:"};

// ---- the session preparation, a task of its own ----

struct PreparationCell {
  std::mutex mutex;
  std::optional<Result<std::optional<TurnSession>>> result;  // guarded by mutex
  std::optional<std::string> task_failure;                    // guarded by mutex
  rt::AsyncEvent done;

  void finish(std::optional<Result<std::optional<TurnSession>>> r, std::optional<std::string> failure) {
    {
      std::lock_guard lock(mutex);
      // First call wins: after `done` is set, a later finish, such as the guard's on destruction,
      // changes nothing.
      if (done.is_set()) return;
      result = std::move(r);
      task_failure = std::move(failure);
    }
    // Set outside the lock, so a waiter woken by it can take `mutex` at once to read the result.
    done.set();
  }
};

// Publishes "dropped before it ended" when the preparation task goes without a result.
struct PreparationGuard {
  std::shared_ptr<PreparationCell> cell;
  ~PreparationGuard() {
    // After a normal finish this call is a no-op; it publishes a failure only when the task was
    // destroyed before its own finish.
    if (cell) cell->finish(std::nullopt, std::string("the session preparation task was dropped"));
  }
};

// Runs apart from the turn, so a turn that stops early leaves it running to its end. An exception
// from the preparation becomes the failure text, and the guard covers destruction mid-wait.
rt::Task<void> preparation_task(std::shared_ptr<AgentRuntime> runtime, std::string conversation, bool one_off,
                                std::shared_ptr<rt::AsyncEvent> stop,
                                std::optional<PermitPool::Permit> permit,
                                std::shared_ptr<PreparationCell> cell) {
  PreparationGuard guard{cell};
  std::optional<Result<std::optional<TurnSession>>> result;
  std::optional<std::string> failure;
  try {
    result = co_await prepare_turn_session(runtime, conversation, one_off, stop);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The preparation permit goes back before the result is published, so a waiter woken by `done`
  // never sees it still held.
  permit.reset();  // held until the preparation ends
  cell->finish(std::move(result), std::move(failure));
}

// ---- small races ----

rt::Task<void> wait_either(rt::AsyncEvent& first, rt::AsyncEvent& second) {
  // Both waits are created before the race; whichever event is set first ends it, and the caller
  // checks which.
  auto a = first.wait();
  auto b = second.wait();
  auto raced = rt::race(std::move(a), std::move(b));
  co_await std::move(raced);
}

// A permit of the limit, unless the stop flag comes first (nothing then). A closed limit gives
// an empty permit with `closed` set.
struct ParallelPlace {
  bool stopped = false;
  std::optional<TurnParallelLimit::Permit> permit;
};

// Index 0 of the race's result is the stop wait and index 1 the acquire. If the stop flag is also
// set when the acquire wins, `place` and its permit are destroyed at the early return, so the
// permit goes straight back to the limit.
rt::Task<ParallelPlace> take_parallel_place(TurnParallelLimit& limit, rt::AsyncEvent& stop) {
  auto stopped = stop.wait();
  auto acquire = limit.acquire();
  auto raced = rt::race(std::move(stopped), std::move(acquire));
  auto first = co_await std::move(raced);
  ParallelPlace place = first.index() == 0 ? ParallelPlace{true, std::nullopt}
                                           : ParallelPlace{false, std::move(std::get<1>(first))};
  // The stop flag is looked at first: a permit that came with it goes back at once.
  if (stop.is_set()) co_return ParallelPlace{true, std::nullopt};
  co_return place;
}

// ---- native usage ----

struct NativeUsageCell {
  std::mutex mutex;
  std::optional<Json> usage;  // guarded by mutex
  rt::AsyncEvent done;
};

rt::Task<std::optional<Json>> read_native_usage(const std::shared_ptr<AgentRuntime>& runtime,
                                                NativeUsageRequest request) {
  // Capacity for native usage reads is shared and not waited for: when none is free the turn gets
  // no native usage and only a debug line.
  std::optional<NativeUsagePermit> permit = native_usage_readers().try_acquire();
  if (!permit) {
    usage_log()->debug("{}", kNativeUsageCapacityReached);
    co_return std::nullopt;
  }
  auto cell = std::make_shared<NativeUsageCell>();
  // The reader is taken from the seams before posting, so the work owns its own copy, together
  // with the request and the permit.
  NativeUsageReader reader = native_usage_reader_of(runtime->seams);
  // The read runs to its end on the blocking pool even when the turn stops waiting; it gives
  // its permit back when it ends.
  auto work = [cell, reader = std::move(reader), request = std::move(request),
               permit = std::move(*permit)]() mutable {
    std::optional<Json> usage;
    try {
      // The permit moves into the reader call, so the capacity is held until that call gives it
      // back or it ends.
      usage = reader(request, std::move(permit));
    } catch (const std::exception&) {
      usage.reset();
    }
    {
      std::lock_guard lock(cell->mutex);
      // The result is written under the cell's mutex and only then `done` is set, so a reader that
      // sees `done` finds the value.
      cell->usage = std::move(usage);
    }
    cell->done.set();
  };
  boost::asio::post(rt::blocking_pool(), std::move(work));

  AcpClock& clock = *session_clock(*runtime);
  // The turn waits at most `kNativeUsageWaitSecs` from now; the posted work keeps running after
  // that.
  const AcpClock::time_point deadline = saturating_deadline(clock.now(), kNativeUsageWaitSecs);
  auto done = cell->done.wait();
  auto raced = before_deadline(clock, deadline, std::move(done));
  co_await std::move(raced);
  std::optional<Json> usage;
  // A wait that ended at the deadline leaves `done` unset, so the turn reports no usage even if
  // the work finishes later.
  if (cell->done.is_set()) {
    std::lock_guard lock(cell->mutex);
    usage = std::move(cell->usage);
  }
  if (!usage) usage_log()->debug("{}", kNoNativeTurnUsage);
  co_return usage;
}

// ---- decoding ----

std::optional<std::uint64_t> unsigned_member(const Json& object, const char* key, bool& bad) {
  auto it = object.find(key);
  // Missing and null both give nothing without marking the object bad.
  if (it == object.end() || it->is_null()) return std::nullopt;
  // Only non-negative integers pass: -1, 2.5 and the string "5" set `bad`, and so does any integer
  // `get` does not read as a non-negative int64.
  if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0)) {
    bad = true;
    return std::nullopt;
  }
  return it->get<std::uint64_t>();
}

// The protocol's usage object, written back in its member order; nothing when it does not read.
std::optional<Json> decode_usage(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  bool bad = false;
  auto total = unsigned_member(value, "totalTokens", bad);
  auto input = unsigned_member(value, "inputTokens", bad);
  auto output = unsigned_member(value, "outputTokens", bad);
  auto thought = unsigned_member(value, "thoughtTokens", bad);
  auto cached_read = unsigned_member(value, "cachedReadTokens", bad);
  auto cached_write = unsigned_member(value, "cachedWriteTokens", bad);
  // The three totals are required and any malformed member spoils the whole object:
  // `{"totalTokens":5,"inputTokens":3}` gives nothing.
  if (bad || !total || !input || !output) return std::nullopt;
  const Json* meta = json_member(value, "_meta");
  // `_meta` may be absent or null, but any other non-object value rejects the usage.
  if (meta && !meta->is_null() && !meta->is_object()) return std::nullopt;
  Json out = Json::object();
  out["totalTokens"] = *total;
  out["inputTokens"] = *input;
  out["outputTokens"] = *output;
  if (thought) out["thoughtTokens"] = *thought;
  if (cached_read) out["cachedReadTokens"] = *cached_read;
  if (cached_write) out["cachedWriteTokens"] = *cached_write;
  // Only readable members are written back, in a fixed order; unknown members of the input are
  // dropped.
  if (meta && meta->is_object()) out["_meta"] = *meta;
  return out;
}

std::string json_type_name(const Json& value) {
  if (value.is_null()) return "null";
  if (value.is_boolean()) return fmt::format("boolean `{}`", value.get<bool>());
  if (value.is_number()) return fmt::format("number `{}`", value.dump());
  // String values are quoted into the text unescaped, for use in error messages.
  if (value.is_string()) return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
  // Arrays are named "sequence" and objects, the only case left, "map".
  if (value.is_array()) return "sequence";
  return "map";
}

// ---- failure texts ----

std::string failure_text(const AgentRuntime& runtime, std::string text) {
  // A retiring runtime marks every failure as interrupted, whatever its text.
  bool interrupted = runtime.retiring.load();
  for (auto marker : kInterruptedMarkers) interrupted = interrupted || text.find(marker) != std::string::npos;
  // A text that names the agent's process ending gets the `acp_turn_interrupted` prefix before the
  // generation tag is added.
  if (interrupted) text = fmt::format("acp_turn_interrupted: {}", text);
  return generation_tagged_message(runtime, text);
}

// ---- the drop guard ----

// Owns what must happen even when the task is dropped: the slot's release and the recorder's
// terminal record ("acp_turn_uncertain: …" when nothing was recorded yet).
class TurnDropGuard {
 public:
  TurnDropGuard(journal::TurnRecorder recorder, TurnSlot slot) : recorder_(std::move(recorder)), slot_(std::move(slot)) {}
  TurnDropGuard(const TurnDropGuard&) = delete;
  TurnDropGuard& operator=(const TurnDropGuard&) = delete;
  ~TurnDropGuard() {
    try {
      // Releasing first means the slot is freed even when the terminal record below throws.
      release();
      if (!recorder_.recorded && recorder_.journal) {
        // Skipped when the turn already wrote its record, or when the recorder has no journal.
        journal::journal_record_terminal(recorder_, journal::TurnOutcome::failure(std::string(kTurnUncertain)));
      }
    } catch (const std::exception& e) {
      // Exceptions are caught because this runs in a destructor; the failure is only logged.
      turn_log()->error("acp: recording an abandoned turn failed: {}", e.what());
    }
  }

  void release() {
    // Once only: the turn calls this in its release step, and the destructor calls it again with
    // no effect.
    if (std::exchange(released_, true)) return;
    release_turn_slot(slot_);
  }
  journal::TurnRecorder& recorder() { return recorder_; }
  const TurnSlot& slot() const { return slot_; }

 private:
  journal::TurnRecorder recorder_;
  TurnSlot slot_;
  bool released_ = false;
};

}  // namespace

// ---- public helpers ----

void release_turn_slot(const TurnSlot& slot) {
  // A slot without a control record has nothing to release.
  if (slot.control) {
    {
      std::lock_guard inflight(slot.control->inflight_mutex);
      // Marking the turn ended under `inflight_mutex` makes a later `request_turn_cancel` return
      // at once, and setting the stop flag wakes any wait on it.
      slot.control->inflight_session.state = InflightSession::Ended{};
      set_turn_stop(*slot.control);
    }
    if (slot.permission_waiters) forget_permission_waiters(*slot.permission_waiters, *slot.control);
    // Waiter and running-turn entries are removed after `inflight_mutex` is released, so neither
    // table's lock is taken inside it.
    if (slot.running_turns) remove_running_turn(*slot.running_turns, slot.conversation, *slot.control);
  }
}

void prepend_prompt_text(std::vector<ContentBlock>& prompt, const std::string& text) {
  if (!prompt.empty()) {
    if (auto* first = std::get_if<TextContent>(&prompt.front())) {
      // Merges into a leading text block: text "B" before first block "hi" gives "B\n\n---\n\nhi".
      first->text = fmt::format("{}\n\n---\n\n{}", text, first->text);
      return;
    }
  }
  // An empty prompt, or one led by a non-text block, gets a new text block at the front.
  prompt.insert(prompt.begin(), text_block(text));
}

journal::TurnOutcome cancelled_outcome(TurnControl& control) {
  std::string session;
  {
    std::lock_guard lock(control.reported_mutex);
    if (control.reported_session) session = *control.reported_session;
  }
  // A cancel is recorded as a success with stop reason "cancelled"; the session is empty when none
  // was reported.
  return journal::TurnOutcome::success(std::move(session), "cancelled");
}

std::vector<std::string> cancel_conversation_turns(AgentRuntime& runtime, std::string_view conversation) {
  std::vector<std::string> failures;
  RunningTurnTable& table = *runtime.running_turns;
  // Held across the whole loop, so each `request_turn_cancel` takes a turn's `inflight_mutex`
  // inside this table's lock, in the same order as the dispatch.
  std::lock_guard lock(table.mutex);
  auto it = table.entries.find(conversation);
  if (it == table.entries.end()) return failures;
  for (const auto& control : it->second) {
    // Every turn of the conversation is tried; a failed send is collected and the loop goes on.
    if (auto failed = request_turn_cancel(*control, runtime)) failures.push_back(std::move(*failed));
    if (runtime.permission_waiters) forget_permission_waiters(*runtime.permission_waiters, *control);
  }
  return failures;
}

Result<DecodedPromptResponse> decode_prompt_response(const Json& value, std::string_view agent_name) {
  static constexpr std::string_view kStopReasons[] = {"end_turn", "max_tokens", "max_turn_requests", "refusal",
                                                      "cancelled"};
  auto fail = [](const std::string& message) {
    return Err(fmt::format("decode session/prompt response: {}", message));
  };
  // Checks run in a fixed order and the first failure is returned: object, then `stopReason`
  // present, a string and known, then `_meta`.
  if (!value.is_object()) return fail(fmt::format("invalid type: {}, expected struct PromptResponse", json_type_name(value)));
  auto stop = value.find("stopReason");
  if (stop == value.end()) return fail("missing field `stopReason`");
  if (!stop->is_string()) return fail(fmt::format("invalid type: {}, expected enum StopReason", json_type_name(*stop)));
  const auto& reason = stop->get_ref<const std::string&>();
  bool known = false;
  // The stop reason must be one of the five listed texts; "END_TURN" is unknown.
  for (auto candidate : kStopReasons) known = known || reason == candidate;
  if (!known) {
    return fail(fmt::format(
        "unknown variant `{}`, expected one of `end_turn`, `max_tokens`, `max_turn_requests`, `refusal`, `cancelled`",
        reason));
  }
  if (const Json* meta = json_member(value, "_meta"); meta && !meta->is_null() && !meta->is_object()) {
    return fail(fmt::format("invalid type: {}, expected a map", json_type_name(*meta)));
  }
  DecodedPromptResponse out{reason, std::nullopt};
  const Json* raw = json_member(value, "usage");
  if (raw && !raw->is_null()) {
    out.usage = decode_usage(*raw);
    // A usage that cannot be read is dropped and logged, never an error of the response.
    if (!out.usage) {
      turn_log()->debug("acp: '{}' reported a usage this build cannot read: {}", agent_name, to_compact(*raw));
    }
  }
  return out;
}

// ---- the turn ----

rt::Task<TurnResult> run_prompt_turn(TurnInputs inputs) {
  // A slot without its tables uses the runtime's own.
  if (!inputs.slot.running_turns) inputs.slot.running_turns = inputs.runtime->running_turns;
  // Filled in before the guard takes the slot, so its release works on the same tables and control
  // record the turn uses.
  if (!inputs.slot.permission_waiters) inputs.slot.permission_waiters = inputs.runtime->permission_waiters;
  if (!inputs.slot.control) inputs.slot.control = TurnControl::make(*session_clock(*inputs.runtime));
  // Made before the first suspension, so a turn destroyed at any `co_await` below still releases
  // its slot through the guard.
  TurnDropGuard guard(std::move(inputs.recorder), std::move(inputs.slot));
  const std::shared_ptr<AgentRuntime> runtime = std::move(inputs.runtime);
  const std::shared_ptr<TurnControl> control = guard.slot().control;
  const bool one_off = std::holds_alternative<OneOffConversation>(inputs.conversation);
  const std::string conversation = one_off ? std::get<OneOffConversation>(inputs.conversation).conversation_id
                                           : std::get<NamedConversation>(inputs.conversation).conversation_id;
  AcpClock& clock = *session_clock(*runtime);
  // Refers to the event owned by `control`, which this coroutine holds for its whole run.
  rt::AsyncEvent& stop = *control->stop_flag;

  // What the turn holds until its release (step 9), in the order it lets go of them.
  std::optional<PromptWaiter> waiter;
  // Declared in reverse of step 9, which resets them as waiter, permit, lease.
  std::optional<TurnParallelLimit::Permit> parallel_permit;
  std::optional<TurnSession> lease;

  // Each step either goes on or settles the outcome.
  std::optional<journal::TurnOutcome> outcome;
  // Holds the agent's answer between steps 4 and 5.
  std::optional<Result<Json>> answer;

  // 1. Session preparation, raced against the stop flag; a stop leaves it running.
  {
    // The cell is shared with the spawned task, so a task still running after a stop writes into a
    // live cell no one reads.
    auto cell = std::make_shared<PreparationCell>();
    rt::spawn(preparation_task(runtime, conversation, one_off, control->stop_flag,
                               std::move(inputs.preparation_permit), cell),
              "acp turn session preparation");
    co_await wait_either(stop, cell->done);
    // The stop flag is checked first: a stop and a finished preparation arriving together count as
    // cancelled.
    if (stop.is_set()) {
      outcome = cancelled_outcome(*control);
    } else {
      std::lock_guard lock(cell->mutex);
      if (cell->task_failure) {
        outcome = journal::TurnOutcome::failure(fmt::format("prepare ACP turn: {}", *cell->task_failure));
      } else if (!cell->result) {
        outcome = journal::TurnOutcome::failure("prepare ACP turn: the session preparation produced no result");
      } else if (!*cell->result) {
        // The preparation returned an error; its text becomes the failure.
        outcome = journal::TurnOutcome::failure(cell->result->error());
      } else if (!**cell->result) {
        // The preparation ended with no session, which the turn records as cancelled.
        outcome = cancelled_outcome(*control);
      } else {
        lease = std::move(***cell->result);
      }
    }
  }

  // 2. A parallel place.
  if (!outcome && runtime->parallel_limit) {
    // Skipped entirely when the runtime has no parallel limit.
    ParallelPlace place = co_await take_parallel_place(*runtime->parallel_limit, stop);
    if (place.stopped) {
      outcome = cancelled_outcome(*control);
    } else {
      // A closed limit gives an empty permit without a stop, so the turn goes on holding nothing.
      parallel_permit = std::move(place.permit);
    }
  }

  // 3. Build and dispatch the prompt under the session's state lock.
  if (!outcome) {
    // `lease` is set here, since step 1 left `outcome` empty only when it moved a session into it.
    const std::shared_ptr<SessionRecord>& session = lease->session;
    std::vector<ContentBlock> prompt = std::move(inputs.prompt);
    // This wait for the state lock is not raced against the stop flag; a stop that comes during it
    // is seen by the dispatch, which returns `DispatchStopping`.
    rt::AsyncMutex::Guard state = co_await session->state_lock.lock();
    if (session->briefing) prepend_prompt_text(prompt, *session->briefing);

    journal::JournalHandle context_journal = runtime->sessions.journal ? runtime->sessions.journal
                                                                       : guard.recorder().journal;
    const std::string& agent_key = runtime->sessions.agent_key.empty() ? runtime->id : runtime->sessions.agent_key;
    // Only named conversations with a journal are checked. A note without a continuation requires
    // a resume, a continuation without a note is stale, and a continuation with a note gets it
    // prepended.
    if (const auto* named = std::get_if<NamedConversation>(&inputs.conversation); named && context_journal) {
      Result<std::optional<Json>> note = journal::context_interruption_note(*context_journal, agent_key, conversation);
      if (!note) {
        outcome = journal::TurnOutcome::failure(note.error());
      } else if (!named->continuation && *note) {
        outcome = journal::TurnOutcome::failure(std::string(kResumeRequired));
      } else if (named->continuation && !*note) {
        outcome = journal::TurnOutcome::failure(std::string(kContinuationStale));
      } else if (named->continuation) {
        prepend_prompt_text(prompt, std::string(kContinuationPreamble) + journal::compact_text(**note));
      }
    }

    if (!outcome) {
      // Every update of the session stamps the turn's activity before it reaches the sink.
      std::shared_ptr<TurnUpdateSink> inner = inputs.update_sink;
      // The sink captures the activity record and the clock by shared handle, so it stays usable
      // after this coroutine is gone.
      std::shared_ptr<TurnActivity> activity = control->activity;
      std::shared_ptr<AcpClock> clock_handle = session_clock(*runtime);
      auto sink = std::make_shared<TurnUpdateSink>([inner, activity, clock_handle](const Json& params) {
        // Every session update stamps activity before it is delivered, which pushes the idle
        // deadline later.
        touch_turn_activity(*activity, *clock_handle);
        if (inner) inner->deliver(params);
      });
      TurnContext context{runtime,
                          session,
                          std::move(sink),
                          control,
                          guard.recorder().journal,
                          guard.recorder().result_id,
                          PromptRequest{std::move(prompt), std::nullopt, session->identity.session_id}};
      DispatchOutcome dispatched = [&] {
        // The running-turn table's lock is taken outside the dispatch's `inflight_mutex`, the same
        // order `cancel_conversation_turns` uses.
        std::lock_guard running(guard.slot().running_turns->mutex);
        return send_session_prompt(*control, session->identity.session_id, std::move(context));
      }();
      if (auto* text = std::get_if<std::string>(&dispatched)) {
        outcome = journal::TurnOutcome::failure(std::move(*text));
      } else if (std::holds_alternative<DispatchStopping>(dispatched)) {
        outcome = cancelled_outcome(*control);
      } else {
        waiter.emplace(std::move(std::get<PromptWaiter>(dispatched)));
        // Cleared only after a successful dispatch, so a failed or stopped one keeps the briefing
        // for the next turn.
        session->briefing.reset();  // sent now
      }
    }
    // Unlocked before the answer wait, so the session's state lock is not held while the agent
    // works.
    state.unlock();
  }

  // 4. The answer, within the deadlines.
  if (!outcome) {
    // Activity is stamped at the start of the race, so the idle limit counts from here and not
    // from when the control record was made.
    const AcpClock::time_point start = clock.now();
    touch_turn_activity(*control->activity, clock);
    const TurnLimits limits = runtime->turn_limits;
    DeadlineOutcome raced = co_await turn_deadline_select(waiter->response, start, *control->activity, limits, stop, clock);
    if (auto* answered = std::get_if<DeadlineAnswered>(&raced)) {
      answer = std::move(answered->answer);
    } else {
      // Copied, so `settle_stopped_turn` gets a `DeadlineStopped` that outlives `raced`.
      const DeadlineStopped stopped = std::get<DeadlineStopped>(raced);
      PermissionWaiterTable& permission_waiters = *guard.slot().permission_waiters;
      answer = co_await settle_stopped_turn(waiter->response, stopped, *control, runtime, permission_waiters);
    }
  }

  // 5-8. Close of the wait, decoding and usage.
  if (!outcome) {
    // Read before decoding and the native usage read, so the usage window is `dispatched_at_ms` to
    // this instant.
    const std::uint64_t ended_ms = journal::unix_time_ms();
    lease->session->touch(clock.now());
    if (!*answer) {
      // The agent's error text gets the runtime's detail appended.
      outcome = journal::TurnOutcome::failure(append_agent_detail(answer->error(), runtime->detail.get()));
    } else {
      Result<DecodedPromptResponse> decoded = decode_prompt_response(**answer, runtime->log_name());
      if (!decoded) {
        outcome = journal::TurnOutcome::failure(decoded.error());
      } else {
        const std::string& session_id = lease->session->identity.session_id;
        std::optional<Json> usage = std::move(decoded->usage);
        // A native usage read runs only when the response carried no readable usage and the
        // runtime has a native usage source.
        if (!usage && runtime->native_usage) {
          NativeUsageRequest request{*runtime->native_usage, session_id, lease->session->cwd,
                                     waiter->dispatched_at_ms, ended_ms};
          usage = co_await read_native_usage(runtime, std::move(request));
        }
        journal::TurnOutcome success = journal::TurnOutcome::success(session_id, decoded->stop_reason, std::move(usage));
        std::get<journal::TurnOutcome::Success>(success.value).session_usage =
            runtime->sessions.sessions.usage_of(session_id);
        outcome = std::move(success);
      }
    }
  }

  // 9. Release, in this order.
  waiter.reset();
  // The response waiter was reset just before, so the parallel place goes back after it and the
  // session lease after the place.
  parallel_permit.reset();
  lease.reset();
  // The slot is released before the terminal record is written; if the record throws, the guard's
  // destructor does not release it again.
  guard.release();

  // 10. Failure texts: interruption and the generation tag.
  if (auto* text = std::get_if<std::string>(&outcome->value)) *text = failure_text(*runtime, std::move(*text));

  // 11. The terminal record.
  std::optional<Json> recorded = journal::journal_record_terminal(guard.recorder(), *outcome);
  if (recorded && recorded->is_object()) {
    // A record with an error reason turns any outcome into that failure, also a success.
    const Json* reason = json_member(*recorded, "error_reason");
    if (reason && reason->is_string()) {
      outcome = journal::TurnOutcome::failure(reason->get<std::string>());
    } else if (auto* success = std::get_if<journal::TurnOutcome::Success>(&outcome->value)) {
      Result<journal::SessionUsage> usage = journal::session_usage_from_value(*recorded);
      // A usage identity the record does not carry becomes empty rather than failing the turn.
      success->session_usage = usage ? std::optional<journal::SessionUsage>(std::move(*usage)) : std::nullopt;
      success->session_id = json_string(*recorded, "session_id").value_or(std::string());
    }
  }

  // 12. A failure on a broken channel restarts the agent.
  if (!outcome->is_success() && runtime->connection && runtime->connection.is_closed()) {
    // Only failures reach here, so the outcome holds its error text; the runtime restarts before
    // the turn returns.
    const std::string text = std::get<std::string>(outcome->value);
    co_await stop_agent_after_turn(runtime, text);
  }

  // 13. A one-off conversation's session is closed, whatever the outcome.
  if (one_off) close_session_in_background(runtime, conversation);

  // The outcome is set on every path that reaches here, so the dereference is defined.
  co_return TurnResult{std::move(*outcome), std::move(recorded)};
}

}  // namespace dorv::edge::acp
