// The edge log: a small local journal of what this device did for the service (tool calls,
// inference requests, transcriptions, agent turns, secret uses), shown by the front end's
// activity view. Separate from the program's diagnostic logging.
//
// File: "logs.jsonl" in the application's local data folder, one compact JSON object per line,
// {"ts": ms since the epoch, "kind": producer's kind, "entry": producer's record}, each line
// ended by "\n".
//
// Guarantees:
// - Appends never fail towards the caller; an unwritable file only loses that line.
// - Each line is written with one append (after a "\n" of its own when the file ends in a
//   line torn by a crash, so the record is not glued onto it), and appends and trims of this process are
//   serialised, so lines never mix and a trim never drops a line appended while it ran.
// - Once the file passes 4 MiB after an append, it is rewritten in place to its newest whole
//   lines totalling at most 2 MiB (one "\n" counted per line), so readers parse at most ~4 MiB.
// - Readers skip lines that are not JSON (torn or empty lines) and never fail.
// - A producer on a hot path queues its record (`queue_edge_log_append`): stamped at once,
//   written soon by the blocking pool, in the order queued. Every synchronous append, every
//   read and `flush_edge_log` first write what was queued before them, so the file's order is
//   the order of the calls and a reader never misses a record queued before it read. Queued
//   records are written at an orderly exit (std::exit; the application also flushes when it
//   stops); a crash or a kill can lose those not yet written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge {

inline constexpr std::string_view kEdgeLogFile = "logs.jsonl";
// Kinds written by this program's producers.
inline constexpr std::string_view kEdgeLogKindTool = "tool";
inline constexpr std::string_view kEdgeLogKindInference = "inference";
inline constexpr std::string_view kEdgeLogKindTranscribe = "transcribe";
inline constexpr std::string_view kEdgeLogKindAcp = "acp";
inline constexpr std::string_view kEdgeLogKindSecret = "secret";

// Trimming starts when the file is larger than this after an append ...
inline constexpr std::uint64_t kEdgeLogTrimAbove = 4 * 1024 * 1024;
// ... and keeps at most this many bytes of the newest lines.
inline constexpr std::uint64_t kEdgeLogKeep = 2 * 1024 * 1024;

// Appends {"ts", "kind", "entry"} to `data_dir`/logs.jsonl and trims the file when it has
// grown past 4 MiB. Blocking file work (call it from the blocking pool); safe from any thread.
void append_edge_log(const std::filesystem::path& data_dir, std::string_view kind, const Json& entry);

// Queues {"ts" (now), "kind", "entry"} for appending; never waits for the file and never
// fails towards the caller. Safe from any thread.
void queue_edge_log_append(const std::filesystem::path& data_dir, std::string_view kind, Json entry);

// Writes every queued record now. Blocking file work; safe from any thread.
void flush_edge_log();

// The logged records in file order: every line that parses as JSON, only objects whose "kind"
// is the string `kind` when one is given, and of those the last `limit` (none for 0). A missing
// or unreadable file reads as empty. Blocking file work.
std::vector<Json> read_edge_logs(const std::filesystem::path& data_dir, const std::optional<std::string>& kind,
                                 std::uint64_t limit);

// The `edge_logs` command's work: read_edge_logs answered as one JSON array, oldest first.
Json edge_logs(const std::filesystem::path& data_dir, std::uint64_t limit, const std::optional<std::string>& kind);

}  // namespace dorv::edge
