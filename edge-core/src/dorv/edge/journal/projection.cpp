/*
 * Ends a prompt turn in the journal and turns any retained entry into the result object that
 * clients read. `journal_record_terminal` runs inside one journal update. It finds the open entry
 * for the recorder's result id and has `build_terminal_record` move the reply text gathered so far
 * into a size-bounded terminal object. It then records an interruption in the conversation's
 * context or settles a pending continuation, and stamps the context. `project_result` merges the
 * entry's identity, its state and the terminal's members into one object. Between admission and
 * the end, `append_turn_text` grows the reply in memory only, keeping its last bytes cut at UTF-8
 * character starts.
 */
#include "dorv/edge/journal/projection.hpp"

#include "dorv/common/log.hpp"
#include "dorv/common/sha256.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/snapshot.hpp"

namespace dorv::edge::journal {
namespace {

// Error reasons with either prefix mark a turn that can be resumed: `terminal_needs_resume` tests
// them, and the projection then adds `interrupted` and a continuation.
constexpr std::string_view kUncertainPrefix = "acp_turn_uncertain:";
constexpr std::string_view kInterruptedPrefix = "acp_turn_interrupted:";
// What a truncated reply keeps: the marker plus this many bytes make the 65,536 of the text.
constexpr std::size_t kKeptTailBytes = kMaxTurnTextBytes - 5;

// A byte of the form 10xxxxxx continues a multi-byte UTF-8 character; every other byte starts a
// character.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Room for `members` members: a growing ordered object copies the members it holds (its pairs
// hold const keys), and a projection can hold a 128 KiB text.
void reserve_members(Json& object, std::size_t members) {
  // Every caller reserves on an object it has just created, so no member is moved by this call.
  static_cast<Json::object_t::Container&>(object.get_ref<Json::object_t&>()).reserve(members);
}

// The weight checked against kMaxTerminalBytes: the session usage is stored on the entry, not in
// the record, but it counts against the same limit.
std::size_t record_weight(const Json& record, std::size_t usage_weight) {
  return compact_length(record) + usage_weight;
}

}  // namespace

// Example: with "…" stored as three bytes at indexes 0 to 2, an `at` of 1 moves to 3. An `at`
// beyond the text is clamped to its size.
std::size_t utf8_boundary_at_or_after(std::string_view text, std::size_t at) {
  while (at < text.size() && is_continuation_byte(text[at])) ++at;
  return std::min(at, text.size());
}

// A success record has no error_reason, and one rebuilt as too large carries kResultTooLargeError,
// which matches neither prefix; so only failures can need resuming.
bool terminal_needs_resume(const Entry& entry) {
  if (!entry.terminal) return false;
  const Json* reason = json_member(*entry.terminal, "error_reason");
  if (reason == nullptr || !reason->is_string()) return false;
  const auto& text = reason->get_ref<const std::string&>();
  return text.starts_with(kUncertainPrefix) || text.starts_with(kInterruptedPrefix);
}

Json build_terminal_record(Entry& entry, const TurnOutcome& outcome, std::uint64_t now_ms) {
  const auto* success = std::get_if<TurnOutcome::Success>(&outcome.value);
  std::optional<std::string> session_id;
  // The reported session id is kept only when it is non-empty, at most kMaxIdBytes long and the
  // entry has no session usage of its own.
  if (success && !success->session_id.empty() && success->session_id.size() <= kMaxIdBytes &&
      !entry.session)
    session_id = success->session_id;
  const std::size_t usage_weight = entry.session ? compact_length(session_usage_value(*entry.session)) : 0;

  std::string text;
  if (entry.text_truncated) {
    // With at most kKeptTailBytes bytes, all the text is kept. Otherwise the cut moves forward to
    // a character start. Example: 70,000 bytes give from = 4,469 or a little more, so at most
    // 65,531 bytes follow the 5-byte marker.
    const std::size_t from =
        entry.text.size() < kKeptTailBytes + 1 ? 0
                                               : utf8_boundary_at_or_after(entry.text, entry.text.size() - kKeptTailBytes);
    text = std::string(kTruncationMarker);
    text.append(entry.text, from);
  } else {
    text = entry.text;
  }

  Json record = Json::object();
  reserve_members(record, 6);
  record["text"] = std::move(text);
  record["text_truncated"] = entry.text_truncated;
  if (success) {
    record["stop_reason"] = success->stop_reason;
    if (success->usage) record["usage"] = *success->usage;
  } else {
    record["error_reason"] = std::get<std::string>(outcome.value);
  }
  if (session_id) record["session_id"] = *session_id;

  bool rebuilt = false;
  // JSON escaping can make a 65,536-byte text encode far longer. The first pass over the limit
  // drops stop_reason and usage and states the error. Each later pass keeps the second half of the
  // text from a character start, behind a 6-byte "[…]\n" prefix. Example: 65,536 bytes become 6 +
  // 32,768.
  while (record_weight(record, usage_weight) > kMaxTerminalBytes) {
    // Only the first pass takes this branch: exchange returns the old flag and leaves it set.
    if (!std::exchange(rebuilt, true)) {
      Json smaller = Json::object();
      reserve_members(smaller, 4);
      // Moving out of the old record is fine, because it is replaced whole a few lines below.
      smaller["text"] = std::move(record["text"]);
      smaller["text_truncated"] = record["text_truncated"];
      smaller["error_reason"] = kResultTooLargeError;
      if (session_id) smaller["session_id"] = *session_id;
      record = std::move(smaller);
      continue;
    }
    const auto& current = record["text"].get_ref<const std::string&>();
    std::string halved = "[…]\n";
    halved.append(current, utf8_boundary_at_or_after(current, current.size() / 2));
    // Only a usage weight beyond any valid attribution could stop the text from shrinking.
    if (halved.size() >= current.size()) break;
    record["text"] = std::move(halved);
    record["text_truncated"] = true;
  }

  // Once the reply lives in the terminal, the running text and its memory are released. Setting
  // `ended` also makes `entry_with_result_id` skip this entry, so text that arrives later is
  // dropped.
  entry.terminal = std::move(record);
  entry.text.clear();
  entry.text.shrink_to_fit();
  entry.text_truncated = false;
  entry.ended = now_ms;
  // The projection uses the same now_ms as the end time, so the entry projects as "finished" with
  // its end measured against that reading.
  return project_result(entry, now_ms);
}

void record_interruption(StateEdit& edit, std::string_view result_id) {
  const auto& entries = edit.entries();
  // This matches ended entries too, since it runs after the terminal is stored.
  auto found = std::find_if(entries.begin(), entries.end(), [&](const Entry& e) { return e.result_id == result_id; });
  if (found == entries.end() || !terminal_needs_resume(*found)) return;
  const Entry& entry = *found;
  const Context* context = find_context(edit.contexts(), entry.agent, entry.conversation);

  Json original_prompt = nullptr;
  // A continued turn carries over the original prompt from the context's current interruption, so
  // a chain of resumptions keeps pointing at the first prompt; a fresh turn uses its own prompt,
  // and null stands when neither exists.
  if (entry.continued_from) {
    if (context && context->interruption) {
      if (const Json* prompt = json_member(*context->interruption, "original_prompt")) original_prompt = *prompt;
    }
  } else if (entry.prompt) {
    original_prompt = *entry.prompt;
  }
  Json record = Json::object();
  record["original_prompt"] = std::move(original_prompt);
  record["turn_id"] = entry.turn;
  record["result_id"] = entry.result_id;
  record["generation"] = entry.generation;
  record["tool_checkpoint"] = checkpoint_value(entry.tools);

  if (context == nullptr) return;
  // Bound to another session since: the interruption no longer describes this conversation.
  if (!entry.session_binding || *entry.session_binding != context_continuation_value(*context)) return;
  // A turn that never started may replace an existing interruption only when it was that
  // interruption's continuation turn; with no interruption yet, it records one.
  if (!entry.started && context->interruption && context->continuation_turn != entry.turn) return;
  Context& changed = edit.context(*context);
  changed.interruption = std::move(record);
  // Any pending continuation is superseded by the new note.
  changed.continuation_turn.reset();
}

void record_interruption(State& state, std::string_view result_id) {
  StateEdit edit(state);
  record_interruption(edit, result_id);
}

Json project_result(const Entry& entry, std::uint64_t now_ms) {
  Json view = Json::object();
  // The reserve covers the fixed members plus each member copied from an object terminal.
  reserve_members(view, 24 + (entry.terminal && entry.terminal->is_object() ? entry.terminal->size() : 0));
  view["agent"] = entry.agent;
  view["conversation_id"] = entry.conversation;
  view["turn_id"] = entry.turn;
  view["result_id"] = entry.result_id;
  view["generation"] = entry.generation;
  view["replay_protocol"] = kReplayProtocol;
  view["last_sequence"] = entry.last_sequence;
  view["result_protocol"] = kResultProtocol;
  view["retention_secs"] = kRetentionSecs;
  if (entry.session) usage_report_frame(*entry.session, view);
  // Released entries have their checkpoint reset by release_entry, so none is shown for them.
  if (!entry.released) view["tool_checkpoint"] = checkpoint_value(entry.tools);
  if (entry.continued_from) view["continued_from"] = *entry.continued_from;
  // The continuation tells a client the binding, turn, result and generation to resume; it is
  // given only when the entry has a session binding to match later.
  if (terminal_needs_resume(entry)) {
    view["interrupted"] = true;
    if (entry.session_binding) {
      Json continuation = Json::object();
      continuation["binding"] = *entry.session_binding;
      continuation["turn_id"] = entry.turn;
      continuation["result_id"] = entry.result_id;
      continuation["generation"] = entry.generation;
      view["continuation"] = std::move(continuation);
    }
  }
  // State is chosen in this order: released, then finished, then running, then queued. Only an
  // "expired" release adds an error; "acknowledged" shows just its state.
  if (entry.released) {
    view["state"] = *entry.released;
    if (*entry.released == kReleasedExpired) view["error_reason"] = kResultExpiredError;
  } else if (entry.terminal) {
    if (entry.terminal->is_object()) {
      // The terminal's members come after the identity members, in the terminal's own order.
      for (const auto& [key, member] : entry.terminal->items()) view[key] = member;
    }
    view["state"] = "finished";
    // This falls back to 0 when a terminal is stored without an end time.
    view["ended_ago_ms"] = entry.ended ? elapsed_ms(now_ms, *entry.ended) : 0;
  } else if (entry.started) {
    view["state"] = "running";
    view["running_for_ms"] = elapsed_ms(now_ms, *entry.started);
  } else {
    view["state"] = "queued";
    view["waiting_for_ms"] = elapsed_ms(now_ms, entry.created);
  }
  return view;
}

Json project_result(const Entry& entry) { return project_result(entry, unix_time_ms()); }

// Without a session, the value changes whenever the binding or the dossier's id changes, and then
// no longer equals a stored `session_binding`.
std::string context_continuation_value(const Context& context) {
  if (context.session) return *context.session;
  Json id = nullptr;
  if (context.dossier.is_object()) {
    if (const Json* member = json_member(context.dossier, "id")) id = *member;
  }
  Sha256 digest;
  // The id is null when the dossier is not an object or has no `id`.
  digest.update(compact_text(Json::array({context.binding, std::move(id)})));
  return digest.hex_digest();
}

Result<std::optional<Json>> context_interruption_note(const Journal& journal, std::string_view agent,
                                                      std::string_view conversation) {
  // The context is read under the journal's lock, and only a copy leaves it; `binding` is added
  // only to an object note.
  return journal.read([&](const State& state) -> std::optional<Json> {
    const Context* context = find_context(state.contexts, agent, conversation);
    if (context == nullptr || !context->interruption) return std::nullopt;
    Json note = *context->interruption;
    if (note.is_object()) note["binding"] = context_continuation_value(*context);
    return note;
  });
}

Entry* entry_with_result_id(std::string_view result_id, Entry& entry) {
  // Ended entries never match, so reply text sent after the terminal is recorded goes nowhere.
  return entry.result_id == result_id && !entry.ended ? &entry : nullptr;
}

Context* find_context(std::vector<Context>& contexts, std::string_view agent, std::string_view conversation) {
  // A linear scan that returns the first match; the pointer refers into the vector and is valid
  // only while the vector is unchanged.
  for (auto& c : contexts)
    if (c.agent == agent && c.conversation == conversation) return &c;
  return nullptr;
}

const Context* find_context(const std::vector<Context>& contexts, std::string_view agent,
                            std::string_view conversation) {
  for (const auto& c : contexts)
    if (c.agent == agent && c.conversation == conversation) return &c;
  return nullptr;
}

void drop_dossier_briefing(Json& dossier) {
  if (!dossier.is_object()) return;
  auto it = dossier.find("briefing");
  // The member is set to null rather than erased, so the dossier keeps its key.
  if (it != dossier.end()) *it = nullptr;
}

std::optional<Json> journal_record_terminal(TurnRecorder& recorder, const TurnOutcome& outcome) {
  Journal& journal = *recorder.journal;
  // One clock reading serves the end time, the projection and the context's touched_ms.
  const std::uint64_t now = journal.now_ms();
  auto answer = journal.update([&](StateEdit& edit) -> std::optional<Json> {
    const auto& entries = edit.entries();
    auto open = std::find_if(entries.begin(), entries.end(),
                             [&](const Entry& e) { return e.result_id == recorder.result_id && !e.ended; });
    // There is no unended entry when this result was already recorded or was removed; nothing
    // changes then.
    if (open == entries.end()) return std::nullopt;
    Entry& entry = edit.entry(*open);
    const bool ended_after_start = outcome.is_success() && entry.started.has_value();
    Json projection = build_terminal_record(entry, outcome, now);
    if (terminal_needs_resume(entry)) {
      record_interruption(edit, entry.result_id);
    } else if (const Context* context = find_context(edit.contexts(), entry.agent, entry.conversation);
               context && context->continuation_turn == entry.turn) {
      const Json* stop = json_member(*entry.terminal, "stop_reason");
      Context& changed = edit.context(*context);
      if (stop && stop->is_string() && stop->get_ref<const std::string&>() == "end_turn") changed.interruption.reset();
      changed.continuation_turn.reset();
    }
    // The context is looked up again because the one above exists only in the else branch.
    if (const Context* context = find_context(edit.contexts(), entry.agent, entry.conversation)) {
      Context& changed = edit.context(*context);
      changed.touched_ms = now;
      // The briefing is nulled only for a success whose entry had started.
      if (ended_after_start) drop_dossier_briefing(changed.dossier);
    }
    return projection;
  });
  recorder.recorded = true;
  if (!answer) {
    static const auto log = dorv::log::logger("dorv_edge_core::acp::record");
    log->error("acp: {}", answer.error());
    return Json{{"state", "unpersisted"}, {"error_reason", answer.error()}};
  }
  return std::move(*answer);
}

// There are three cases. A fit is a plain append. A piece at least as long as the limit replaces
// the buffer with its own tail. Otherwise the oldest bytes go: with 65,000 bytes held and 1,000
// arriving, drop = 464, moved forward to a character start.
void append_text_tail(std::string& buffer, bool& truncated, std::string_view text) {
  if (buffer.size() + text.size() <= kMaxTurnTextBytes) {
    buffer.append(text);
    return;
  }
  truncated = true;
  if (text.size() >= kMaxTurnTextBytes) {
    buffer.assign(text.substr(utf8_boundary_at_or_after(text, text.size() - kMaxTurnTextBytes)));
    return;
  }
  const std::size_t drop = buffer.size() + text.size() - kMaxTurnTextBytes;
  // Moving the cut forward drops up to three extra bytes, so the result can fall a little under
  // the limit.
  buffer.erase(0, utf8_boundary_at_or_after(buffer, drop));
  buffer.append(text);
}

void append_turn_text(Journal& journal, std::string_view result_id, std::string_view text) {
  // Only memory-only fields change here, so nothing needs writing to the file.
  journal.change_memory_only([&](State& state) {
    for (auto& e : state.entries) {
      if (!entry_with_result_id(result_id, e)) continue;
      append_text_tail(e.text, e.text_truncated, text);
      return;
    }
  });
}

}  // namespace dorv::edge::journal
