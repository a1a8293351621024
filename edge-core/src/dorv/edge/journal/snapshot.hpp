// `state.json`: the stored form of a journal's `State`, its writer and its strict loader.
//
// Guarantees:
// - `encode_journal_snapshot` gives the compact bytes of the state (members in fixed order,
//   absent values as null except an entry's `session` and the optional usage members, which
//   are left out; no trailing newline); a file written by it and loaded again encodes to the
//   same bytes. Objects read from the file keep their member order.
// - An encoding longer than 40 MiB is refused with `kSnapshotCapacityError` before anything is
//   written; `write_journal_snapshot` otherwise replaces the file atomically (the previous file
//   stays intact on any failure before the rename).
// - `load_journal_snapshot` never follows a symbolic link at `state.json`, never reads more
//   than 40 MiB + 1 bytes, and either returns a state that passes every rule of the format or
//   an error text and nothing of the file: no repair, no partial state. Unknown keys are
//   skipped; a repeated key of a record is "duplicate field `{}`", a missing one
//   "missing field `{}`", both inside "acp_journal_corrupt: {}".
// - Versions 1, 2 and 3 are read; the loaded state is version 3, and so is the next write.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/journal/records.hpp"

namespace dorv::edge::journal {

inline constexpr std::string_view kSnapshotCapacityError =
    "acp_journal_capacity: snapshot exceeds 40 MiB";
inline constexpr std::string_view kMissingSnapshotError =
    "acp_journal_corrupt: initialized profile is missing its snapshot";
inline constexpr std::string_view kCapacityCorruptError =
    "acp_journal_corrupt: unsupported version or record capacity";
inline constexpr std::string_view kInvalidRecordError =
    "acp_journal_corrupt: invalid retained record";

// Whether a write may use the records' kept encodings (and keep those it makes): only the
// journal's own writes do, whose records are changed through `StateEdit` alone. Such a write
// hands the kept encodings to the file as they are, without joining them into one buffer.
enum class KeptEncodings { Ignore, UseAndKeep };

// The compact bytes of `state`, or "acp_journal_encode: {}", or kSnapshotCapacityError.
Result<std::string> encode_journal_snapshot(const State& state);

// Encodes `state` and replaces `state_path` with it (`write_file_atomically`'s texts on failure).
Status write_journal_snapshot(const std::filesystem::path& state_path, const State& state,
                              KeptEncodings kept = KeptEncodings::Ignore);

// Reads `state_path`. `lock_fd` is the held `journal.lock`: a missing snapshot beside an empty
// lock file is a new journal, beside a non-empty one an error.
Result<State> load_journal_snapshot(const std::filesystem::path& state_path, int lock_fd);

// Decodes and checks snapshot text (the loader's work after reading the file). Takes the text
// so that it can be freed once parsed.
Result<State> decode_journal_snapshot(std::string text);

// A continuation object: exactly `turn_id` (1-256 bytes), `result_id` (32 hex), `generation`
// (a plain whole number > 0) and `binding` (64 hex).
bool valid_continuation_value(const Json& value);

// A terminal record as stored: only text, text_truncated, usage, session_id, stop_reason,
// error_reason; text and text_truncated required; exactly one of the two reasons, a string;
// at most 131,072 bytes of compact JSON.
bool valid_terminal_record(const Json& value);

// At most 32 calls, each keyed by 1..289 bytes and an object, 32,768 bytes in all as JSON.
bool valid_tool_checkpoint(const Checkpoint& checkpoint);

// {"observed","truncated","calls"} with the calls in key order.
Json checkpoint_value(const Checkpoint& checkpoint);

}  // namespace dorv::edge::journal
