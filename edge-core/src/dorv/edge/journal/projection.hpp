// A turn's outcome as the journal keeps it (the terminal record), the interruption noted in
// its conversation's context, and the result object the service reads for any retained turn.
//
// Guarantees:
// - A terminal record plus the entry's usage attribution is at most 131,072 bytes of compact
//   JSON; a record too large says so in its own `error_reason` instead of failing the call.
//   Text is only ever cut at UTF-8 character starts.
// - `journal_record_terminal` records at most once per result: a second call finds no unended
//   entry and changes nothing. It goes through the update rule; a latched or failed write
//   answers {"state":"unpersisted","error_reason":text} and logs "acp: {text}".
// - `project_result` is total: every entry, also a released one, projects (an "expired" one
//   with the error "acp_result_expired: retained result expired"). Members appear in a fixed
//   order; durations are read from one clock reading and never negative.
// - `append_turn_text` keeps at most the last 65,536 bytes of a running turn's text, cut at a
//   character start, and never writes the file.
// Nothing here takes a lock except `journal_record_terminal`, `append_turn_text` and
// `context_interruption_note`, which take the journal's own.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/journal/records.hpp"

namespace dorv::edge::journal {

inline constexpr std::uint64_t kResultProtocol = 1;
inline constexpr std::uint64_t kReplayProtocol = 1;
inline constexpr std::uint64_t kRetentionSecs = 86'400;
inline constexpr std::string_view kTruncationMarker = "[…]";
inline constexpr std::string_view kResultTooLargeError =
    "acp_result_too_large: terminal metadata exceeded 128 KiB";
inline constexpr std::string_view kResultExpiredError = "acp_result_expired: retained result expired";

// How a prompt turn ended: a failure (error text) or a success.
struct TurnOutcome {
  struct Success {
    std::string session_id;
    std::string stop_reason;
    std::optional<Json> usage;
    // The session's usage attribution as the turn ended (the terminal record does not store
    // it: the entry's `session` does).
    std::optional<SessionUsage> session_usage;
  };
  std::variant<std::string, Success> value;

  static TurnOutcome failure(std::string error) { return {std::move(error)}; }
  static TurnOutcome success(std::string session_id, std::string stop_reason,
                             std::optional<Json> usage = std::nullopt) {
    return {Success{std::move(session_id), std::move(stop_reason), std::move(usage)}};
  }
  bool is_success() const { return std::holds_alternative<Success>(value); }
};

// Made by admission and owned by the prompt turn: records its terminal outcome once.
struct TurnRecorder {
  std::string result_id;
  JournalHandle journal;
  bool recorded = false;
};

// The terminal's error_reason begins with "acp_turn_uncertain:" or "acp_turn_interrupted:".
bool terminal_needs_resume(const Entry& entry);

// Stores the terminal record of `outcome` into `entry` (ended := now, reply text consumed)
// and returns the entry's projection. No lock of its own.
Json build_terminal_record(Entry& entry, const TurnOutcome& outcome, std::uint64_t now_ms);

// Records the interruption of the entry with `result_id` in its conversation's context when
// that entry needs resumption. No lock of its own.
void record_interruption(StateEdit& edit, std::string_view result_id);
// The same on a state outside any journal.
void record_interruption(State& state, std::string_view result_id);

// The result object of `entry` at wall-clock time `now_ms`.
Json project_result(const Entry& entry, std::uint64_t now_ms);
// The same, reading the system clock.
Json project_result(const Entry& entry);

// The context's `session` when set, else the lower-case hex SHA-256 of the compact JSON of
// [binding, dossier's `id` or null].
std::string context_continuation_value(const Context& context);

// A copy of the context's interruption with `binding` set to its continuation value; nothing
// without context or interruption; the latched error of a failed journal.
Result<std::optional<Json>> context_interruption_note(const Journal& journal, std::string_view agent,
                                                      std::string_view conversation);

// `entry` when its result_id is `result_id` and it has not ended, else nullptr.
Entry* entry_with_result_id(std::string_view result_id, Entry& entry);
Context* find_context(std::vector<Context>& contexts, std::string_view agent,
                      std::string_view conversation);
const Context* find_context(const std::vector<Context>& contexts, std::string_view agent,
                            std::string_view conversation);
// Sets the dossier's `briefing` member to null when the dossier is an object that has one.
void drop_dossier_briefing(Json& dossier);

// Records the outcome of the recorder's turn (see above); always marks the recorder recorded.
std::optional<Json> journal_record_terminal(TurnRecorder& recorder, const TurnOutcome& outcome);

// Appends `text` to `buffer` keeping at most its last 65,536 bytes: when they do not fit, sets
// `truncated` (it stays set) and drops the oldest bytes, cut forward to a UTF-8 character
// start; a single piece longer than the limit keeps only its own last part. The result always
// ends with `text` whole, or with as much of it as fits.
void append_text_tail(std::string& buffer, bool& truncated, std::string_view text);

// Appends agent text to the running (unended) entry with `result_id`; nothing without one.
void append_turn_text(Journal& journal, std::string_view result_id, std::string_view text);

// The first UTF-8 character start at or after `at` (text.size() when none).
std::size_t utf8_boundary_at_or_after(std::string_view text, std::size_t at);

}  // namespace dorv::edge::journal
