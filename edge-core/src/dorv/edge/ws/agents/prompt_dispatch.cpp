/*
 * Runs one acp_prompt request from its envelope to its single closing frame. acp_prompt_dispatch
 * reads the request, opens the turn journal and hands over to run_prompt_request. That function
 * finds the running agent, prepares the prompt and looks up a retained turn on the journal's
 * queue, checks capabilities, takes a turn place and a preparation permit, admits the turn and
 * runs it as its own task. Each exit after the journal opens, an exception included, becomes a
 * PromptOutcome. build_turn_closing turns that outcome into the reply frame and the edge-log
 * record, and close_request flushes the waiting turn frames before it sends the closing frame.
 */
#include "dorv/edge/ws/agents/prompt_dispatch.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <memory>

#include "dorv/common/log.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/turn/prompt_turn.hpp"
#include "dorv/edge/journal/admission.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"
#include "dorv/edge/ws/agents/journal_queue.hpp"
#include "dorv/edge/ws/agents/prompt_request.hpp"
#include "dorv/edge/ws/agents/turn_frames.hpp"
#include "dorv/edge/ws/agents/turn_records.hpp"

namespace dorv::edge::ws::agents {
namespace {

constexpr std::string_view kResultAction = "acp_result";
// Turns of one agent, queued or running, over all its conversations.
constexpr std::size_t kMaxTurnsPerAgent = 64;

// Copied from a finished retained projection onto the closing frame under the same names; keys the
// projection lacks are skipped.
constexpr std::array<std::string_view, 22> kFinishedFields{
    "session_id", "session_epoch", "model", "adapter_info", "usage_protocol", "usage_report",
    "agent", "conversation_id", "turn_id", "result_id", "generation", "result_protocol",
    "replayed", "replay_protocol", "last_sequence", "retention_secs", "text", "text_truncated",
    "interrupted", "continuation", "continued_from", "tool_checkpoint",
};

// The projection's "state" text, or empty when there is no projection, it is not an object, or the
// state is not text. An empty state matches none of the named states below.
std::string projection_state(const std::optional<Json>& projection) {
  if (!projection || !projection->is_object()) return {};
  const Json* state = json_member(*projection, "state");
  return state && state->is_string() ? state->get<std::string>() : std::string();
}

// What the journal admits for `request`, over `checkpoint` and `digest` (the views point into
// them and into the request).
journal::TurnRequest turn_request(const PromptRequest& request, const std::string& checkpoint,
                                  const std::optional<std::string>& digest, std::uint64_t generation) {
  // The returned request holds views into request, checkpoint and digest, so the caller keeps all
  // three alive while it uses the result. continuation is set only when the request has one.
  journal::TurnRequest turn;
  turn.issued_at_ms = request.issued_at_ms;
  turn.agent = request.agent;
  turn.conversation = request.conversation;
  turn.turn = request.request_id;
  turn.prompt = checkpoint;
  turn.generation = generation;
  if (digest) turn.content_hash = *digest;
  if (request.continuation) turn.continuation = &*request.continuation;
  return turn;
}

// The prompt's journal form, and the turn the journal already holds for the request.
struct PreparedTurn {
  std::string checkpoint;
  std::optional<std::string> digest;
  std::optional<Json> retained;  // the retained turn's projection
};

// Size, checkpoint and the retained record, on the journal's queue (hashing up to 4 MiB, the
// journal's mutex and possibly a snapshot write).
rt::Task<Result<PreparedTurn>> prepare_turn(const PromptRequest& request, const journal::JournalHandle& journal,
                                            std::uint64_t generation) {
  // Capturing by reference holds because the work is awaited before this coroutine returns.
  auto work = [&request, &journal, generation]() -> Result<PreparedTurn> {
    const std::string blocks_json = prompt_blocks_json(request.blocks);
    // The size is checked on the serialized blocks before checkpointing or hashing, so an
    // oversized prompt fails with kPromptSizeExceeded and the journal is never consulted.
    if (blocks_json.size() > kMaxPromptJsonBytes) return Err(std::string(kPromptSizeExceeded));
    PreparedTurn prepared;
    prepared.checkpoint = prompt_checkpoint_text(request.blocks);
    prepared.digest = prompt_content_digest(request.blocks, blocks_json);
    // A journal error ends the preparation. A found record comes back as its projection, and none
    // lets the request go on towards admission.
    auto retained = journal::find_retained_admission(
        *journal, turn_request(request, prepared.checkpoint, prepared.digest, generation));
    if (!retained) return Err(std::move(retained).error());
    prepared.retained = std::move(*retained);
    return prepared;
  };
  co_return co_await run_on_journal_queue(std::move(work));
}

// Step by step where an agent runs: capabilities, a place in the running-turn table, the
// preparation permit, admission, the turn task.

// The first block the agent does not accept, as the turn's error text.
std::optional<std::string> refused_block(const std::vector<PromptBlock>& blocks, const acp::PromptCapabilities& can) {
  // Blocks are checked in order, so a prompt holding an unsupported image before unsupported audio
  // reports the image; blocks of other kinds always pass.
  for (const auto& block : blocks) {
    if (block.kind == BlockKind::Image && !can.image)
      return "acp_images_unsupported: the ACP agent does not accept images";
    if (block.kind == BlockKind::Audio && !can.audio)
      return "acp_audio_unsupported: the ACP agent does not accept audio";
    if (block.kind == BlockKind::Resource && !can.embedded_context)
      return "acp_embedded_context_unsupported: the ACP agent does not accept embedded resources";
  }
  return std::nullopt;
}

// A place among the agent's turns (at most 64 over all conversations): the turn's control
// record, now listed under its conversation; none when the table is full.
std::shared_ptr<acp::TurnControl> take_turn_place(acp::AgentRuntime& agent, const std::string& conversation) {
  // Counting and inserting under one lock keeps two concurrent requests from both taking the last
  // place.
  auto& table = *agent.running_turns;
  std::lock_guard lock(table.mutex);
  std::size_t turns = 0;
  // The cap counts every conversation's list: 40 turns in one conversation and 24 in another leave
  // no room for a turn in a third.
  for (const auto& [name, list] : table.entries) turns += list.size();
  if (turns >= kMaxTurnsPerAgent) return nullptr;
  auto control = acp::TurnControl::make(*agent.clock);
  table.entries[conversation].push_back(control);
  return control;
}

// A failure string becomes the outcome's error; otherwise the journal's Success members move over.
// The journal answer travels as the projection either way.
PromptOutcome outcome_of(acp::TurnResult result) {
  PromptOutcome out;
  out.projection = std::move(result.journal_answer);
  if (auto* failure = std::get_if<std::string>(&result.outcome.value)) {
    out.value = std::move(*failure);
    return out;
  }
  auto& success = std::get<journal::TurnOutcome::Success>(result.outcome.value);
  out.value = PromptOutcome::Success{std::move(success.session_id), std::move(success.stop_reason),
                                     std::move(success.session_usage), std::move(success.usage)};
  return out;
}

// Runs the turn as a task of its own and waits for it; a task that does not deliver (it was
// cancelled or threw) ends the request with "ACP prompt task: {}".
rt::Task<PromptOutcome> run_turn_task(acp::TurnInputs inputs) {
  try {
    // The turn starts on the io context's executor as a task of its own; this coroutine only waits
    // for its result.
    auto turn = rt::run_on(rt::io().get_executor(), acp::run_prompt_turn(std::move(inputs)));
    acp::TurnResult result = co_await std::move(turn);
    co_return outcome_of(std::move(result));
  } catch (const std::exception& e) {
    co_return PromptOutcome::failure(fmt::format("ACP prompt task: {}", e.what()));
  }
}

// Admission on the journal's queue (it may write the snapshot).
rt::Task<journal::AdmissionOutcome> admit(const PromptRequest& request, const PreparedTurn& prepared,
                                          const journal::JournalHandle& journal, std::uint64_t generation) {
  // Capturing everything by reference holds because the work is awaited before this coroutine
  // returns.
  auto work = [&] {
    return journal::admit_turn(journal, turn_request(request, prepared.checkpoint, prepared.digest, generation));
  };
  co_return co_await run_on_journal_queue(std::move(work));
}

// The agent's session updates, as turn events: through the journal's text recorder into the
// request's sink.
std::shared_ptr<acp::TurnUpdateSink> update_sink_of(TurnEventHandler events) {
  // Notifications whose params are not an object, or carry no object "update", are dropped; only
  // the update member reaches the events handler.
  return std::make_shared<acp::TurnUpdateSink>([events = std::move(events)](const Json& params) {
    const Json* update = params.is_object() ? json_member(params, "update") : nullptr;
    if (update && update->is_object()) events(SessionUpdateEvent{*update});
  });
}

// Everything after the journal is open: the agent, the retained record, admission and the
// turn. The desktop runs no agent, so this ends at the lookup there.
rt::Task<PromptOutcome> run_prompt_request(const PromptRequest& request, const journal::JournalHandle& journal,
                                           std::shared_ptr<TurnEventSink> sink) {
  // When the lookup fails, its error text is the outcome, before any journal work.
  auto found = co_await find_running_agent(request.agent);
  if (!found) co_return PromptOutcome::failure(std::move(found).error());
  std::shared_ptr<acp::AgentRuntime> agent = std::move(*found);

  // Preparation comes before the capability check, so a retained turn is replayed even when the
  // agent now refuses one of its blocks.
  auto prepared = co_await prepare_turn(request, journal, agent->generation);
  if (!prepared) co_return PromptOutcome::failure(std::move(prepared).error());
  // A turn the journal holds is answered from its record; the agent is not asked again.
  if (prepared->retained) co_return retained_outcome(std::move(*prepared->retained));

  if (auto refused = refused_block(request.blocks, agent->prompt_capabilities)) {
    co_return PromptOutcome::failure(std::move(*refused));
  }
  // From here, each early exit gives the place back with release_turn_slot; on success the slot
  // moves into the turn's inputs.
  auto control = take_turn_place(*agent, request.conversation);
  if (!control) co_return PromptOutcome::failure(std::string(kTurnCapacityExceeded));
  acp::TurnSlot slot{request.conversation, control, agent->running_turns, agent->permission_waiters};
  // try_take does not wait: with no permit free, the request gives its place back and fails with
  // kPreparationCapacityExceeded.
  auto permit = agent->preparation_permits.try_take();
  if (!permit) {
    acp::release_turn_slot(slot);
    co_return PromptOutcome::failure(std::string(kPreparationCapacityExceeded));
  }

  // Admission can still report a retained record, which is answered like the earlier lookup.
  // Refusal and retention both give the turn place back.
  journal::AdmissionOutcome admission = co_await admit(request, *prepared, journal, agent->generation);
  if (auto* refused = std::get_if<journal::AdmissionOutcome::Refused>(&admission.value)) {
    acp::release_turn_slot(slot);
    co_return PromptOutcome::failure(std::move(refused->error));
  }
  if (auto* retained = std::get_if<journal::AdmissionOutcome::Retained>(&admission.value)) {
    acp::release_turn_slot(slot);
    co_return retained_outcome(std::move(retained->projection));
  }

  auto& admitted = std::get<journal::AdmissionOutcome::Admitted>(admission.value);
  // Session updates pass through the journal's text recorder under the admitted result id before
  // they reach the request's sink.
  auto update_sink = update_sink_of(journal_text_recorder(admitted.recorder.result_id, journal, sink));
  std::vector<acp::ContentBlock> prompt;
  prompt.reserve(request.blocks.size());
  for (const auto& block : request.blocks) prompt.push_back(block.block);
  acp::TurnConversation conversation = acp::OneOffConversation{request.conversation};
  // Named conversations carry the request's continuation; any other request runs as a one-off
  // conversation under the same id.
  if (request.named_conversation) conversation = acp::NamedConversation{request.conversation, request.continuation};
  acp::TurnInputs inputs{std::move(admitted.recorder), agent,        std::move(prompt),  std::move(slot),
                         std::move(conversation),     update_sink, std::move(permit)};
  co_return co_await run_turn_task(std::move(inputs));
}

// Sends the closing frame, then appends the edge-log record and hands it to the host.
rt::Task<void> close_request(const LinkContext& context, TurnEventSink& sink, const TurnTally& tally,
                             const PromptOutcome& outcome) {
  // The order matters: the waiting turn frames flush first, then the closing frame goes out, then
  // the log record is written on the blocking pool. That keeps the closing frame last and the log
  // write off the io thread.
  TurnClosing closing = build_turn_closing(tally, outcome);
  auto flushed = sink.flush();  // the turn's frames still waiting for room go first
  co_await std::move(flushed);
  auto closing_sent = forward_closing_frame(tally.request_id, sink.link_lost(), std::move(closing.frame));
  co_await std::move(closing_sent);
  auto record = [data_dir = context.data_dir, host = context.host, entry = std::move(closing.record)] {
    append_edge_log(data_dir, kEdgeLogKindAcp, entry);
    if (host) host->log_agent_activity(entry);
  };
  co_await rt::run_blocking(std::move(record));
}

}  // namespace

// Maps a retained projection to the outcome the request would have had. Queued or running gives
// kTurnInProgress. Finished gives its error_reason, or a success whose stop_reason defaults to
// "end_turn". Acknowledged gives kResultAcknowledged, and any other state, empty included, gives
// kRetainedPayloadExpired. The projection always comes back marked "replayed": true.
PromptOutcome retained_outcome(Json projection) {
  projection["replayed"] = true;
  const std::string state = projection_state(projection);
  if (state == "queued" || state == "running") return PromptOutcome::failure(std::string(kTurnInProgress), std::move(projection));
  if (state == "finished") {
    if (const Json* error = json_member(projection, "error_reason"); error && error->is_string()) {
      return PromptOutcome::failure(error->get<std::string>(), std::move(projection));
    }
    PromptOutcome::Success success;
    if (auto id = json_str_field(projection, "session_id")) success.session_id = std::move(*id);
    success.stop_reason = json_str_field(projection, "stop_reason").value_or("end_turn");
    if (auto usage = journal::session_usage_from_value(projection)) success.session_usage = std::move(*usage);
    if (const Json* usage = json_member(projection, "usage")) success.usage = *usage;
    return PromptOutcome{std::move(success), std::move(projection)};
  }
  if (state == "acknowledged") return PromptOutcome::failure(std::string(kResultAcknowledged), std::move(projection));
  return PromptOutcome::failure(std::string(kRetainedPayloadExpired), std::move(projection));
}

// Nothing is copied unless the state is finished, which also means the projection is present for
// the dereference below.
void copy_finished_fields(const std::optional<Json>& projection, Json& frame) {
  if (projection_state(projection) != "finished") return;
  for (auto key : kFinishedFields) {
    if (const Json* value = json_member(*projection, key)) frame[std::string(key)] = *value;
  }
}

// Whole seconds and the sub-second remainder are converted separately; 2.5 s gives 2 × 1000 +
// 500000000 / 1000000 = 2500 ms, with partial milliseconds truncated.
std::uint64_t duration_ms(std::chrono::steady_clock::duration elapsed) {
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<std::uint64_t>(seconds.count()) * 1000 + static_cast<std::uint64_t>(nanos.count()) / 1'000'000;
}

// The edge-log record uses camelCase keys, while the frame keeps the journal's snake_case names.
TurnClosing build_turn_closing(const TurnTally& tally, const PromptOutcome& outcome) {
  TurnClosing out;
  Json& record = out.record;
  record = Json::object();
  record["agent"] = tally.agent;
  record["conversationId"] = tally.conversation;
  record["durationMs"] = tally.duration_ms;
  record["toolCalls"] = tally.tool_calls;

  const std::string state = projection_state(outcome.projection);
  // A turn still queued or running is answered with its projection itself as the frame, logged as
  // in_flight, with no error and no done.
  if (state == "running" || state == "queued") {
    out.frame = *outcome.projection;
    out.frame["action"] = kResultAction;
    out.frame["request_id"] = tally.request_id;
    record["status"] = "in_flight";
    return out;
  }
  // A failure becomes an error reply that still carries text_truncated and, when the projection is
  // finished, its recorded fields.
  if (const auto* message = std::get_if<std::string>(&outcome.value)) {
    out.frame = build_acp_error_reply(kResultAction, tally.request_id, *message);
    if (tally.text_truncated) out.frame["text_truncated"] = true;
    copy_finished_fields(outcome.projection, out.frame);
    record["status"] = "error";
    record["error"] = *message;
    return out;
  }
  const auto& success = std::get<PromptOutcome::Success>(outcome.value);
  Json& frame = out.frame;
  frame = Json::object();
  frame["action"] = kResultAction;
  frame["request_id"] = tally.request_id;
  frame["stop_reason"] = success.stop_reason;
  frame["done"] = true;
  // An empty session id is left out rather than sent as empty text.
  if (!success.session_id.empty()) frame["session_id"] = success.session_id;
  if (success.session_usage) journal::usage_report_frame(*success.session_usage, frame);
  if (success.usage) frame["usage"] = *success.usage;
  if (tally.text_truncated) frame["text_truncated"] = true;
  // Copied last, so projection members such as session_id replace the values written above.
  copy_finished_fields(outcome.projection, frame);
  record["status"] = "ok";
  record["stopReason"] = success.stop_reason;
  if (success.usage) record["usage"] = *success.usage;
  return out;
}

// Without a request_id nothing is answered. A bad request or a journal that fails to open each get
// one closing error frame. The host hears agent_turn_started only after the journal opens.
rt::Task<void> acp_prompt_dispatch(LinkContext context, Json request) {
  auto request_id = json_str_field(request, "request_id");
  if (!request_id) co_return;
  // No frames have gone out yet, so the early replies start with the link marked alive; the sink
  // copies this flag once it exists.
  std::atomic<bool> link_lost{false};
  auto read = read_prompt_request(request, *request_id);
  if (!read) {
    auto answered = forward_closing_frame(
        *request_id, link_lost, build_acp_error_reply(kResultAction, *request_id, read.error().message, read.error().code));
    co_await std::move(answered);
    co_return;
  }
  const PromptRequest& prompt = *read;
  auto journal = co_await open_turn_journal(context.data_dir);
  if (!journal) {
    auto answered =
        forward_closing_frame(*request_id, link_lost, build_acp_error_reply(kResultAction, *request_id, journal.error()));
    co_await std::move(answered);
    co_return;
  }
  if (context.host) context.host->agent_turn_started();

  const auto start = std::chrono::steady_clock::now();
  auto sink = std::make_shared<TurnEventSink>(TurnIds{prompt.request_id, prompt.agent, prompt.conversation}, *journal);
  sink->link_lost().store(link_lost.load());
  // Whatever goes wrong from here on, the request still gets its one closing frame and record.
  std::optional<PromptOutcome> outcome;
  try {
    outcome = co_await run_prompt_request(prompt, *journal, sink);
  } catch (const std::exception& e) {
    outcome = PromptOutcome::failure(fmt::format("ACP prompt task: {}", e.what()));
  }

  // The duration is measured from after the journal opened, so it spans the lookup, preparation,
  // admission and the turn.
  TurnTally tally{prompt.request_id, prompt.agent, prompt.conversation,
                  duration_ms(std::chrono::steady_clock::now() - start), sink->tool_calls(), sink->text_truncated()};
  co_await close_request(context, *sink, tally, *outcome);
}

}  // namespace dorv::edge::ws::agents
