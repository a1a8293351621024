// Turn admission: whether a prompt turn the service asks for may run, decided and recorded in
// the account profile's journal before any agent work starts.
//
// Guarantees:
// - `admit_turn` works under the journal's update rule and commits only when it admits or
//   answers a retained turn; every refusal leaves
//   the state, `state.json` and the latch exactly as they were. A failed snapshot write latches
//   the journal and refuses with the latched text.
// - Idempotent: the same (agent, conversation, turn) always maps to the same retained entry and
//   `result_id`, answered as `Retained` with its projection whatever the window says now; the
//   same turn with another payload hash or `issued_at_ms` is a conflict.
// - After an admission at most 1,024 entries and at most 256 unreleased entries are retained;
//   room is made only by dropping the oldest released entries, which raises the admission
//   floor to their admission times. The floor never falls.
// - What is admitted always loads again: identifiers of 1..256 bytes, valid UTF-8 texts, a
//   prompt of at most 131,072 bytes as a JSON string, a generation other than 0, a tool
//   checkpoint within the record's limits.
// - Every refusal text starts with its stable "acp_…:" code (the constants below).
// Blocking: admission may write and fsync the snapshot; call it from the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/acp/random.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/records.hpp"

namespace dorv::edge::journal {

// The admission window: a turn first issued longer ago than this is refused ...
inline constexpr std::uint64_t kAdmissionMaxAgeMs = 604'799'999;
// ... and so is one stamped further ahead of this node's clock than this.
inline constexpr std::uint64_t kAdmissionMaxAheadMs = 300'000;
// What compaction leaves before the new entry is appended.
inline constexpr std::size_t kEntriesAfterCompaction = kMaxEntries - 1;

inline constexpr std::string_view kTurnIdentityInvalidError =
    "acp_turn_identity_invalid: identifiers must be 1..256 bytes";
inline constexpr std::string_view kTurnIdentityNotUtf8Error =
    "acp_turn_identity_invalid: identifiers must be valid UTF-8";
inline constexpr std::string_view kTurnGenerationInvalidError =
    "acp_turn_identity_invalid: the agent generation must not be 0";
inline constexpr std::string_view kPromptNotUtf8Error = "acp_prompt_invalid: the prompt is not valid UTF-8";
inline constexpr std::string_view kPromptCapacityError =
    "acp_prompt_context_capacity: the prompt exceeds the durable restoration budget";
inline constexpr std::string_view kTurnConflictError =
    "acp_turn_conflict: retained admission has different content or timestamp";
inline constexpr std::string_view kAdmissionExpiredError =
    "acp_admission_expired: request is outside this profile's retained admission window";
inline constexpr std::string_view kAdmissionRequiredError =
    "acp_admission_required: compacted history requires a stable original admission timestamp";
inline constexpr std::string_view kRecordCapacityError =
    "acp_record_capacity: acknowledge retained results before another turn";
inline constexpr std::string_view kContinuationInvalidError =
    "acp_continuation_invalid: expected a bounded parent identity";
inline constexpr std::string_view kCheckpointMissingError = "acp_continuation_invalid: missing tool checkpoint";
inline constexpr std::string_view kCheckpointMalformedError = "acp_continuation_invalid: malformed tool checkpoint";
inline constexpr std::string_view kSessionContextLostError =
    "acp_session_context_lost: continuation has no retained session";
inline constexpr std::string_view kContinuationStaleError =
    "acp_continuation_stale: interrupted result is no longer current";
inline constexpr std::string_view kResumeRequiredError =
    "acp_resume_required: this conversation was interrupted; use Resume to continue from its retained context";
inline constexpr std::string_view kContinuationMismatchError =
    "acp_continuation_mismatch: continuation does not name this interrupted session";
inline constexpr std::string_view kContinuationInProgressError =
    "acp_continuation_in_progress: a continuation already owns this interruption";

// What the journal admits. Borrowed views: the caller keeps the data alive for the call.
struct TurnRequest {
  // When the service first issued the request (Unix ms); absent for admission protocol 0.
  std::optional<std::uint64_t> issued_at_ms;
  std::string_view agent;
  std::string_view conversation;
  std::string_view turn;
  // The prompt's text form that the journal keeps.
  std::string_view prompt;
  // Generation of the agent runtime that will run the turn.
  std::uint64_t generation = 0;
  // 64 lower-case hex digits: SHA-256 of the compact JSON of the whole block list; present
  // only when the prompt holds a block other than text.
  std::optional<std::string_view> content_hash;
  // The request's `continuation` member when it has one (a JSON null counts as given).
  const Json* continuation = nullptr;
};
using AdmissionRequest = TurnRequest;

struct AdmissionOutcome {
  // A new entry was appended and committed; the prompt turn owns its recorder.
  struct Admitted {
    TurnRecorder recorder;
  };
  // The same turn is already retained: its result projection.
  struct Retained {
    Json projection;
  };
  // Refused with this text; nothing changed (but a failed commit latches the journal).
  struct Refused {
    std::string error;
  };
  std::variant<Admitted, Retained, Refused> value;

  bool admitted() const { return std::holds_alternative<Admitted>(value); }
  bool retained() const { return std::holds_alternative<Retained>(value); }
  bool refused() const { return std::holds_alternative<Refused>(value); }
  // The refusal text; empty unless refused.
  std::string_view error() const {
    const auto* refused = std::get_if<Refused>(&value);
    return refused ? std::string_view(refused->error) : std::string_view();
  }
};

// Admits the turn of `request` into `journal` (steps in admission.cpp). `random` draws the
// new result identity ("ACP result identity: {}" when it fails).
AdmissionOutcome admit_turn(const JournalHandle& journal, const TurnRequest& request,
                            const acp::RandomFill& random = acp::system_random_fill);

// The caller's look-up before admission: under the update rule, retention, then the retained
// entry of the same turn. Its projection when found with the same payload hash and
// `issued_at_ms`; nothing when there is none; `kTurnConflictError` (nothing committed) when it
// differs. Retention's changes are committed unless that conflict refuses. Also answers the
// latched or write failure text.
Result<std::optional<Json>> find_retained_admission(Journal& journal, const TurnRequest& request);

// Lower-case hex SHA-256 of the payload: with a content hash, of the compact JSON
// [prompt, content_hash, continuation or null]; else with a continuation, of
// [prompt, continuation]; else of the prompt's bytes themselves.
std::string turn_payload_hash(std::string_view prompt, std::optional<std::string_view> content_hash,
                              const Json* continuation);
std::string turn_payload_hash(const TurnRequest& request);

// Entries whose `released` is absent.
std::size_t count_unreleased_entries(const std::vector<Entry>& entries);

// The continuation rules of a request against the conversation's context; claims the
// context's interruption for the request's turn (`continuation_turn`) when it passes.
Status check_continuation(StateEdit& edit, const TurnRequest& request);

// The tool checkpoint a turn starts from: empty and observed without a continuation, else the
// one kept in the interruption the continuation names.
Result<Checkpoint> continuation_tool_checkpoint(const std::vector<Context>& contexts, const TurnRequest& request);

// {observed, truncated, calls} (unknown members ignored) or the array [observed, truncated,
// calls]; nothing when it does not read, or exceeds the limits a stored checkpoint keeps.
std::optional<Checkpoint> read_tool_checkpoint(const Json& value);

}  // namespace dorv::edge::journal
