/*
 * Turns what a running prompt turn reports into link frames and sends them on the current link.
 * Each event goes through TurnEventSink::operator(): tool calls are counted, agent text is added
 * to the sink's tail, turn_event_frame builds the frame, and "acp_result" frames are numbered and
 * retained inside a journal memory change before their text is handed to send. send offers a frame
 * straight to the outbox while no line is held, else queues it in line_ and spawns drain_line,
 * which waits for room frame by frame and sets line_drained_ once the line is empty; flush waits
 * on that event. note_delivery keeps each turn's link_lost flag so the log reports only changes.
 */
#include "dorv/edge/ws/agents/turn_frames.hpp"

#include <limits>

#include "dorv/common/log.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/usage.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"
#include "dorv/edge/ws/agents/retained_frames.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::agents {
namespace {

// Null unless `object` is an object whose `key` member is a string, so callers can read it with
// get_ref without another type check.
const Json* string_member(const Json& object, std::string_view key) {
  const Json* member = object.is_object() ? json_member(object, key) : nullptr;
  return member && member->is_string() ? member : nullptr;
}

// True only for a session update whose "sessionUpdate" is exactly the string `kind`; permission
// events never match.
bool is_update_of_kind(const TurnEvent& event, std::string_view kind) {
  const auto* update = std::get_if<SessionUpdateEvent>(&event);
  if (!update) return false;
  const Json* name = string_member(update->update, "sessionUpdate");
  return name && name->get_ref<const std::string&>() == kind;
}

// The running entry of the turn: the newest one of its agent, conversation and turn id that
// has not ended.
journal::Entry* running_entry(journal::State& state, const TurnIds& ids) {
  // Walks from the back, so when several unended entries share the ids the newest one wins.
  for (auto it = state.entries.rbegin(); it != state.entries.rend(); ++it) {
    if (!it->ended && it->turn == ids.request_id && it->conversation == ids.conversation && it->agent == ids.agent)
      return &*it;
  }
  // None when the turn has ended or was never recorded; number_result_frame then drops the frame.
  return nullptr;
}

}  // namespace

namespace {

// The exchange makes the log fire on changes only: three lost frames in a row give one WARN, and
// the first frame sent after them gives one INFO and clears the flag.
void note_delivery(std::string_view turn_id, std::atomic<bool>& link_lost, bool sent) {
  static auto log = log::logger(kTurnLogTarget);
  if (sent) {
    if (link_lost.exchange(false)) log->info("acp: turn '{}' is being heard again", turn_id);
  } else {
    if (!link_lost.exchange(true)) log->warn("acp: frames of turn '{}' are being dropped — no socket is open", turn_id);
  }
}

}  // namespace

void forward_turn_frame(std::string_view turn_id, std::atomic<bool>& link_lost, std::string frame) {
  note_delivery(turn_id, link_lost, send_text_on_current_link(std::move(frame)));
}

// The turn id is held as a string, not a view, because the coroutine may resume after the caller's
// buffer is gone.
rt::Task<void> forward_closing_frame(std::string turn_id, std::atomic<bool>& link_lost, Json frame) {
  // An answer too long for one frame becomes its error reply, so the link is never given up for it.
  std::optional<std::string> text = fit_agent_reply("acp_result", frame);
  // When fit_agent_reply gives no text nothing is sent and `link_lost` is left as it was.
  if (!text) co_return;
  auto sending = send_text_on_current_link_waiting(std::move(*text));
  const bool sent = co_await std::move(sending);
  note_delivery(turn_id, link_lost, sent);
}

void forward_turn_frame(std::string_view turn_id, std::atomic<bool>& link_lost, const Json& frame) {
  forward_turn_frame(turn_id, link_lost, to_compact(frame));
}

// Session updates and resolutions go out as "acp_result" under the turn's request_id; a permission
// request carries its own request_id and names the turn through "turn_request_id", "agent" and
// "conversation_id".
Json turn_event_frame(const TurnIds& ids, const TurnEvent& event) {
  Json frame = Json::object();
  if (const auto* update = std::get_if<SessionUpdateEvent>(&event)) {
    frame["action"] = "acp_result";
    frame["request_id"] = ids.request_id;
    frame["session_update"] = update->update;
  } else if (const auto* request = std::get_if<PermissionRequestEvent>(&event)) {
    frame["action"] = "acp_permission_request";
    frame["request_id"] = request->request_id;
    frame["agent"] = ids.agent;
    frame["conversation_id"] = ids.conversation;
    frame["turn_request_id"] = ids.request_id;
    frame["tool_call"] = request->tool_call;
    frame["options"] = request->options;
    frame["timeout_ms"] = request->timeout_ms;
  } else {
    const auto& resolution = std::get<PermissionResolutionEvent>(event);
    Json permission = Json::object();
    permission["tool_call"] = resolution.tool_call;
    permission["options"] = resolution.options;
    permission["decision"] = resolution.decision;
    permission["reason"] = resolution.reason;
    // An absent resolution request_id leaves the key out rather than writing null.
    if (resolution.request_id) permission["request_id"] = *resolution.request_id;
    frame["action"] = "acp_result";
    frame["request_id"] = ids.request_id;
    frame["permission_request"] = std::move(permission);
  }
  return frame;
}

// The view points into the event's JSON and is valid only while the event lives.
std::optional<std::string_view> agent_message_text(const TurnEvent& event) {
  if (!is_update_of_kind(event, "agent_message_chunk")) return std::nullopt;
  const Json* content = json_member(std::get<SessionUpdateEvent>(event).update, "content");
  if (!content || !content->is_object()) return std::nullopt;
  const Json* text = string_member(*content, "text");
  if (!text) return std::nullopt;
  return std::string_view(text->get_ref<const std::string&>());
}

TurnEventSink::TurnEventSink(TurnIds ids, journal::JournalHandle journal)
    : ids_(std::move(ids)), journal_(std::move(journal)) {}

bool TurnEventSink::text_truncated() const {
  std::lock_guard lock(text_mutex_);
  return text_truncated_;
}

std::string TurnEventSink::text() const {
  std::lock_guard lock(text_mutex_);
  return text_;
}

// Counting and text capture come before numbering, so they still happen when number_result_frame
// drops the frame.
void TurnEventSink::operator()(TurnEvent event) {
  if (is_update_of_kind(event, "tool_call")) tool_calls_.fetch_add(1, std::memory_order_acq_rel);
  if (auto text = agent_message_text(event)) {
    std::lock_guard lock(text_mutex_);
    journal::append_text_tail(text_, text_truncated_, *text);
  }
  Json frame = turn_event_frame(ids_, event);
  // Permission requests skip numbering and retention, so they still go out after the journal
  // failed or the turn ended.
  if (std::holds_alternative<PermissionRequestEvent>(event)) {
    send(to_compact(frame));
    return;
  }
  if (auto text = number_result_frame(std::move(frame))) send(std::move(*text));
}

void TurnEventSink::send(std::string frame) {
  std::unique_lock lock(line_mutex_);
  if (!line_drained_) {  // nothing waits before this frame
    const OfferOutcome offered = offer_text_on_current_link(frame);
    // NoRoom falls through to the line; any other outcome is final, Queued counting as delivered
    // and anything else as lost.
    if (offered != OfferOutcome::NoRoom) {
      lock.unlock();
      note_delivery(ids_.request_id, link_lost_, offered == OfferOutcome::Queued);
      return;
    }
  }
  // With the 4 MiB budget and 3.9 MiB already waiting, a 200 KiB frame is lost, while a smaller
  // later frame may still fit.
  if (line_bytes_ + frame.size() > kTurnLineBudget) {
    lock.unlock();
    note_delivery(ids_.request_id, link_lost_, false);
    return;
  }
  line_bytes_ += frame.size();
  line_.push_back(std::move(frame));
  // A drainer already runs and will take this frame in turn.
  if (line_drained_) return;
  // Setting line_drained_ under the lock makes later sends queue behind this frame instead of
  // overtaking it through the outbox.
  line_drained_ = std::make_shared<rt::AsyncEvent>();
  lock.unlock();
  // shared_from_this keeps the sink alive while the drainer runs, which is why the sink must be
  // owned by a shared_ptr.
  rt::spawn(drain_line(shared_from_this()), "turn frames");
}

rt::Task<void> TurnEventSink::drain_line(std::shared_ptr<TurnEventSink> self) {
  for (;;) {
    std::string frame;
    std::shared_ptr<rt::AsyncEvent> drained;
    {
      std::lock_guard lock(self->line_mutex_);
      // line_drained_ is cleared under the same lock send checks, so a frame pushed after this
      // point starts a new drainer instead of being stranded.
      if (self->line_.empty()) {
        drained = std::exchange(self->line_drained_, nullptr);
      } else {
        frame = std::move(self->line_.front());
        self->line_.pop_front();
        self->line_bytes_ -= frame.size();
      }
    }
    if (drained) {
      drained->set();
      co_return;
    }
    // Waiting for room, rather than offering, keeps the line's frames in order.
    auto sending = send_text_on_current_link_waiting(std::move(frame));
    const bool sent = co_await std::move(sending);
    note_delivery(self->ids_.request_id, self->link_lost_, sent);
  }
}

// Takes the current event under the lock; with no drainer running it returns at once.
rt::Task<void> TurnEventSink::flush() {
  std::shared_ptr<rt::AsyncEvent> drained;
  {
    std::lock_guard lock(line_mutex_);
    drained = line_drained_;
  }
  if (drained) co_await drained->wait();
}

std::optional<std::string> TurnEventSink::number_result_frame(Json&& frame) {
  // Numbering and retention happen together under the journal's change, and only the text leaves
  // it, so the link is reached after the journal's mutex is released.
  return journal_->change_memory_only([&](journal::State& state) -> std::optional<std::string> {
    if (state.failure) return std::nullopt;
    journal::Entry* entry = running_entry(state, ids_);
    // A sequence at its maximum stops numbering instead of wrapping to 0.
    if (!entry || entry->last_sequence == std::numeric_limits<std::uint64_t>::max()) return std::nullopt;
    // A last_sequence of 7 gives this frame 8 and the next one 9, with no gap for frames later
    // lost on the link.
    const std::uint64_t sequence = ++entry->last_sequence;
    frame["sequence"] = sequence;
    frame["replay_protocol"] = journal::kReplayProtocol;
    frame["result_id"] = entry->result_id;
    frame["generation"] = entry->generation;
    frame["turn_id"] = entry->turn;
    if (entry->session) journal::usage_report_frame(*entry->session, frame);
    std::string text = to_compact(frame);
    retain_turn_frame(state, *entry, std::move(frame), sequence, text.size());
    return text;
  });
}

TurnEventHandler journal_text_recorder(std::string result_id, journal::JournalHandle journal,
                                       std::shared_ptr<TurnEventSink> sink) {
  // The journal's own text record is written before the sink sends the event's frame.
  return [result_id = std::move(result_id), journal = std::move(journal), sink = std::move(sink)](TurnEvent event) {
    if (auto text = agent_message_text(event)) journal::append_turn_text(*journal, result_id, *text);
    (*sink)(std::move(event));
  };
}

}  // namespace dorv::edge::ws::agents
