/*
 * Decides whether a turn request is admitted into the journal, answered from the record it already
 * has, or refused. `admit_turn` first refuses what the request's own shape rules out, then, inside
 * one journal update, expires entries and answers a repeat of the same turn from its entry. For a
 * new turn it then checks the admission window, compacts, checks capacity, draws a result id,
 * validates any continuation against the conversation's context and appends the new entry. The
 * payload hash binds prompt, content hash and continuation together, so a retry carrying other
 * content is a conflict rather than a repeat. `find_retained_admission` performs only the repeat
 * lookup and admits nothing.
 */
#include "dorv/edge/journal/admission.hpp"

#include <algorithm>

#include "dorv/common/sha256.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/edge/acp/requests.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "dorv/edge/journal/snapshot.hpp"

namespace dorv::edge::journal {
namespace {

bool id_ok(std::string_view id) { return !id.empty() && id.size() <= kMaxIdBytes; }

std::string sha256_hex(std::string_view bytes) {
  Sha256 digest;
  digest.update(bytes);
  return digest.hex_digest();
}

// JSON equality of two scalars as a continuation compares them: same type and value, whole
// numbers by value however they were stored, a missing member as null.
bool same_json_value(const Json* a, const Json* b) {
  // An absent member is compared as this null, so two absent members count as equal.
  static const Json kNull = nullptr;
  const Json& x = a ? *a : kNull;
  const Json& y = b ? *b : kNull;
  // When either side is a float, both must be floats of equal value: 1 against 1.0 takes this
  // branch and is unequal, while two whole numbers fall through to plain equality.
  if (x.is_number() && y.is_number() && (x.is_number_float() || y.is_number_float())) {
    return x.is_number_float() && y.is_number_float() && x.get<double>() == y.get<double>();
  }
  return x == y;
}

// Steps 1-3 of admission: what can be refused without the journal.
Status check_request_shape(const TurnRequest& request) {
  if (!id_ok(request.agent) || !id_ok(request.conversation) || !id_ok(request.turn))
    return Err(std::string(kTurnIdentityInvalidError));
  // A text the snapshot cannot encode would fail the write and latch the whole journal.
  if (!is_valid_utf8(request.agent) || !is_valid_utf8(request.conversation) || !is_valid_utf8(request.turn))
    return Err(std::string(kTurnIdentityNotUtf8Error));
  // The journal never loads an entry of generation 0 again.
  if (request.generation == 0) return Err(std::string(kTurnGenerationInvalidError));
  // Size is checked before UTF-8 validity, so an oversized prompt that is also invalid gets the
  // capacity error.
  if (json_string_length(request.prompt) > kMaxPromptBytes) return Err(std::string(kPromptCapacityError));
  if (!is_valid_utf8(request.prompt)) return Err(std::string(kPromptNotUtf8Error));
  return {};
}

// Step 7: the window of `issued_at_ms` around now and above the floor.
Status check_admission_window(const TurnRequest& request, std::uint64_t now, std::uint64_t floor,
                              bool has_storage) {
  // A request without an issue time passes, except on a journal with storage whose floor is
  // already nonzero.
  if (!request.issued_at_ms) {
    if (has_storage && floor != 0) return Err(std::string(kAdmissionRequiredError));
    return {};
  }
  const std::uint64_t issued = *request.issued_at_ms;
  const bool recent = elapsed_ms(now, issued) <= kAdmissionMaxAgeMs;
  // `issued - now` is computed only when issued is later than now, so the unsigned subtraction
  // cannot wrap.
  const bool not_ahead = issued <= now || issued - now <= kAdmissionMaxAheadMs;
  // Anything at or below the floor is refused: with a floor of 5000, issued 5000 expires, issued
  // 5001 may pass.
  if (!recent || !not_ahead || issued <= floor) return Err(std::string(kAdmissionExpiredError));
  return {};
}

// Step 8: at 1,024 entries or more, drops the oldest released ones until 1,023 remain,
// raising the floor to the admission time of each one dropped.
Status compact_entries(StateEdit& edit) {
  const auto& entries = edit.entries();
  if (entries.size() < kMaxEntries) return {};
  // The number of entries that must go: entries.size() minus kEntriesAfterCompaction.
  const std::size_t excess = entries.size() - kEntriesAfterCompaction;
  std::vector<bool> drop(entries.size(), false);
  std::size_t chosen = 0;
  std::uint64_t floor = edit.state().admission_floor_ms;
  // Walks from the front, skipping unreleased entries; when fewer released ones exist than the
  // excess, nothing is erased and the floor stays where it was.
  for (std::size_t i = 0; i < entries.size() && chosen < excess; ++i) {
    const Entry& e = entries[i];
    if (!e.released) continue;
    drop[i] = true;
    ++chosen;
    // An entry without an issue time raises the floor by its creation time instead.
    floor = std::max(floor, e.issued_at_ms.value_or(e.created));
  }
  if (chosen < excess) return Err(std::string(kRecordCapacityError));
  std::size_t index = 0;
  edit.erase_entries([&](const Entry&) { return drop[index++]; });
  edit.set_admission_floor_ms(floor);
  return {};
}

// The first (oldest) entry of the request's turn.
template <class Entries>
auto same_turn_entry(Entries& entries, const TurnRequest& request) {
  return std::find_if(entries.begin(), entries.end(), [&](const Entry& e) {
    return entry_matches_turn(request.agent, request.conversation, request.turn, e);
  });
}

// An absent issue time matches only another absent one, since two empty optionals compare equal.
bool same_admission(const Entry& entry, const TurnRequest& request, std::string_view payload_hash) {
  return entry.payload_hash == payload_hash && entry.issued_at_ms == request.issued_at_ms;
}

// Wrong member types, or a result that valid_tool_checkpoint rejects, give none; calls are copied
// across by name.
std::optional<Checkpoint> checkpoint_from_members(const Json& observed, const Json& truncated, const Json& calls) {
  if (!observed.is_boolean() || !truncated.is_boolean() || !calls.is_object()) return std::nullopt;
  Checkpoint checkpoint;
  checkpoint.observed = observed.get<bool>();
  checkpoint.truncated = truncated.get<bool>();
  for (const auto& [name, call] : calls.items()) checkpoint.calls.insert_or_assign(name, call);
  if (!valid_tool_checkpoint(checkpoint)) return std::nullopt;
  return checkpoint;
}

}  // namespace

std::string turn_payload_hash(std::string_view prompt, std::optional<std::string_view> content_hash,
                              const Json* continuation) {
  // Three shapes are hashed, chosen by what is present: [prompt, content hash, continuation or
  // null], [prompt, continuation], or the bare prompt bytes.
  if (content_hash) {
    return sha256_hex(compact_text(Json::array(
        {Json(std::string(prompt)), Json(std::string(*content_hash)), continuation ? *continuation : Json(nullptr)})));
  }
  if (continuation) return sha256_hex(compact_text(Json::array({Json(std::string(prompt)), *continuation})));
  return sha256_hex(prompt);
}

std::string turn_payload_hash(const TurnRequest& request) {
  return turn_payload_hash(request.prompt, request.content_hash, request.continuation);
}

std::size_t count_unreleased_entries(const std::vector<Entry>& entries) {
  return static_cast<std::size_t>(
      std::count_if(entries.begin(), entries.end(), [](const Entry& e) { return !e.released; }));
}

// Accepts the array form [observed, truncated, calls] or an object holding those three members; an
// array of any other length, or any other type, gives none.
std::optional<Checkpoint> read_tool_checkpoint(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 3) return std::nullopt;
    return checkpoint_from_members(value[0], value[1], value[2]);
  }
  if (!value.is_object()) return std::nullopt;
  const Json* observed = json_member(value, "observed");
  const Json* truncated = json_member(value, "truncated");
  const Json* calls = json_member(value, "calls");
  if (!observed || !truncated || !calls) return std::nullopt;
  return checkpoint_from_members(*observed, *truncated, *calls);
}

// No context: a continuation is refused as lost. A context without an interruption: a continuation
// is stale. An interrupted context: a continuation is required, its binding must equal the
// context's value, and result_id, turn_id and generation must equal the interruption's.
Status check_continuation(StateEdit& edit, const TurnRequest& request) {
  const Json* continuation = request.continuation;
  if (continuation && !valid_continuation_value(*continuation)) return Err(std::string(kContinuationInvalidError));
  const Context* context = find_context(edit.contexts(), request.agent, request.conversation);
  if (context == nullptr) {
    if (continuation) return Err(std::string(kSessionContextLostError));
    return {};
  }
  if (!context->interruption) {
    if (continuation) return Err(std::string(kContinuationStaleError));
    return {};
  }
  if (!continuation) return Err(std::string(kResumeRequiredError));

  const Json* binding = json_member(*continuation, "binding");
  if (!binding || !binding->is_string() ||
      binding->get_ref<const std::string&>() != context_continuation_value(*context))
    return Err(std::string(kContinuationMismatchError));
  for (std::string_view member : {"result_id", "turn_id", "generation"}) {
    if (!same_json_value(json_member(*continuation, member), json_member(*context->interruption, member)))
      return Err(std::string(kContinuationMismatchError));
  }

  // The first continuing turn claims the context; a different turn is then refused as in progress,
  // while a repeat of the claiming turn passes.
  if (!context->continuation_turn) {
    edit.context(*context).continuation_turn = std::string(request.turn);
  } else if (*context->continuation_turn != request.turn) {
    return Err(std::string(kContinuationInProgressError));
  }
  return {};
}

Result<Checkpoint> continuation_tool_checkpoint(const std::vector<Context>& contexts, const TurnRequest& request) {
  // A turn that continues nothing starts with an empty checkpoint that is observed and not
  // truncated.
  if (!request.continuation) return Checkpoint{.observed = true, .truncated = false, .calls = {}};
  const Context* context = find_context(contexts, request.agent, request.conversation);
  if (context == nullptr || !context->interruption) return Err(std::string(kCheckpointMissingError));
  const Json* stored = json_member(*context->interruption, "tool_checkpoint");
  if (stored == nullptr) return Err(std::string(kCheckpointMissingError));
  auto checkpoint = read_tool_checkpoint(*stored);
  if (!checkpoint) return Err(std::string(kCheckpointMalformedError));
  return std::move(*checkpoint);
}

AdmissionOutcome admit_turn(const JournalHandle& journal, const TurnRequest& request, const acp::RandomFill& random) {
  const std::string payload_hash = turn_payload_hash(request);
  if (auto shape = check_request_shape(request); !shape) return {AdmissionOutcome::Refused{std::move(shape).error()}};

  using Answer = std::variant<AdmissionOutcome::Admitted, AdmissionOutcome::Retained>;
  auto answer = journal->update([&](StateEdit& edit) -> Result<Answer> {
    const std::uint64_t now = journal->now_ms();
    // Expiry runs before the repeat lookup and the capacity counts, so both see only what it left.
    journal_expire_entries(edit, now);

    // A repeat is answered from its record before the window is looked at: the window may
    // have moved past a turn the service is still entitled to read.
    if (auto same = same_turn_entry(edit.entries(), request); same != edit.entries().end()) {
      // The same turn under another payload or issue time is a conflict, never a second admission.
      if (!same_admission(*same, request, payload_hash)) return Err(std::string(kTurnConflictError));
      return AdmissionOutcome::Retained{project_result(*same, now)};
    }

    DORV_TRY(check_admission_window(request, now, edit.state().admission_floor_ms, journal->has_storage()));
    // Compaction drops only released entries, so the unreleased count checked next is the same as
    // before it ran.
    DORV_TRY(compact_entries(edit));
    if (count_unreleased_entries(edit.entries()) >= kMaxUnreleasedEntries)
      return Err(std::string(kRecordCapacityError));
    std::string result_id = DORV_TRY(acp::new_result_id(random));
    // The continuation check runs after the result id is drawn and may record this turn as the
    // context's continuing turn.
    DORV_TRY(check_continuation(edit, request));

    std::optional<std::string> session_binding;
    // An existing context lends the new entry its continuation value as session binding and is
    // marked touched at now.
    if (const Context* context = find_context(edit.contexts(), request.agent, request.conversation)) {
      session_binding = context_continuation_value(*context);
      edit.context(*context).touched_ms = now;
    }
    Checkpoint tools = DORV_TRY(continuation_tool_checkpoint(edit.contexts(), request));

    const auto& entries = edit.entries();
    // Every earlier entry of this conversation not yet claimed is marked claimed; the entry
    // appended below is not marked here.
    for (std::size_t i = 0; i < entries.size(); ++i) {
      const Entry& e = entries[i];
      if (e.agent == request.agent && e.conversation == request.conversation && !e.conversation_claimed)
        edit.entry(i).conversation_claimed = true;
    }
    Entry entry;
    entry.agent = std::string(request.agent);
    entry.conversation = std::string(request.conversation);
    entry.turn = std::string(request.turn);
    entry.result_id = result_id;
    entry.generation = request.generation;
    entry.last_sequence = 0;
    entry.payload_hash = payload_hash;
    entry.prompt = std::string(request.prompt);
    entry.issued_at_ms = request.issued_at_ms;
    // The clock is read again here instead of reusing `now`.
    entry.created = journal->now_ms();
    entry.tools = std::move(tools);
    if (request.continuation) entry.continued_from = *request.continuation;
    entry.session_binding = std::move(session_binding);
    entry.frames_available = true;
    edit.append_entry(std::move(entry));
    // The recorder carries the same result id that the appended entry holds.
    return AdmissionOutcome::Admitted{TurnRecorder{std::move(result_id), journal, false}};
  });
  if (!answer) return {AdmissionOutcome::Refused{std::move(answer).error()}};
  // Either alternative of the update's answer becomes the matching outcome; a refusal from inside
  // the update was turned into Refused just above.
  return std::visit([](auto&& outcome) { return AdmissionOutcome{std::move(outcome)}; }, std::move(*answer));
}

// Only the repeat lookup of admit_turn: none when the turn has no entry, a conflict when its hash
// or issue time differ, otherwise the retained result.
Result<std::optional<Json>> find_retained_admission(Journal& journal, const TurnRequest& request) {
  const std::string payload_hash = turn_payload_hash(request);
  return journal.update([&](StateEdit& edit) -> Result<std::optional<Json>> {
    const std::uint64_t now = journal.now_ms();
    journal_expire_entries(edit, now);
    auto same = same_turn_entry(edit.entries(), request);
    if (same == edit.entries().end()) return std::nullopt;
    if (!same_admission(*same, request, payload_hash)) return Err(std::string(kTurnConflictError));
    return project_result(*same, now);
  });
}

}  // namespace dorv::edge::journal
