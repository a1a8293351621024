// The records of an agent journal: the turns admitted for one account profile (entries), one
// context per conversation, and the root `State` that `state.json` holds whole.
//
// Guarantees:
// - Every stored field is here in the order it is written; `std::optional` is an absent value
//   (written as null, or left out where the format says so: an entry's `session`).
// - The memory-only fields of an `Entry` (retained frames, floor sequence, retained bytes,
//   frames_available, text, text_truncated), the kept encodings and the `failure` latch of
//   `State` are never written; a loaded record starts them at their defaults.
// - Equality covers every field, stored and memory-only: the update rule writes exactly when
//   a record it changed differs from what it was.
// - The limits below are the only copies of the format's numbers.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/edge/journal/usage.hpp"

namespace dorv::edge::journal {

inline constexpr std::uint32_t kSnapshotVersion = 3;
inline constexpr std::size_t kMaxSnapshotBytes = 41'943'040;  // 40 MiB
inline constexpr std::size_t kMaxEntries = 1024;
inline constexpr std::size_t kMaxUnreleasedEntries = 256;
inline constexpr std::size_t kMaxContexts = 1024;
inline constexpr std::size_t kMaxIdBytes = 256;
inline constexpr std::size_t kMaxPromptBytes = 131'072;       // as an encoded JSON string
inline constexpr std::size_t kMaxTerminalBytes = 131'072;     // terminal (+ session usage)
inline constexpr std::size_t kMaxDossierBytes = 131'072;
inline constexpr std::size_t kMaxInterruptionBytes = 196'608;
inline constexpr std::size_t kMaxCheckpointBytes = 32'768;
inline constexpr std::size_t kMaxCheckpointCalls = 32;
inline constexpr std::size_t kMaxCallKeyBytes = 289;
inline constexpr std::size_t kMaxTurnTextBytes = 65'536;

inline constexpr std::string_view kReleasedExpired = "expired";
inline constexpr std::string_view kReleasedAcknowledged = "acknowledged";

// Memory only: a record's compact encoding as the snapshot holds it, kept by the journal between
// writes so that a write encodes only the records that changed since the last one. It never
// takes part in equality, and it is dropped whenever the record is handed out to be changed
// (`StateEdit`); a record built or changed anywhere else carries none.
struct KeptEncoding {
  mutable std::shared_ptr<const std::string> bytes;
  void drop() const { bytes.reset(); }
  bool operator==(const KeptEncoding&) const { return true; }
};

// A frame sent on the link for a turn, kept so that a reconnecting client can catch up.
struct RetainedFrame {
  Json frame;
  std::uint64_t sequence = 0;
  std::uint64_t size = 0;  // bytes of the frame's encoding
  bool operator==(const RetainedFrame&) const = default;
};

// Tool-call checkpoint of a turn (key `tools`); `calls` is ordered by key in byte order.
struct Checkpoint {
  bool observed = false;
  bool truncated = false;
  std::map<std::string, Json> calls;
  bool operator==(const Checkpoint&) const = default;
};

// One admitted turn.
struct Entry {
  std::string agent;
  std::string conversation;
  std::string turn;
  std::string result_id;
  std::uint64_t generation = 0;
  std::uint64_t last_sequence = 0;
  std::string payload_hash;
  std::optional<std::string> prompt;
  std::optional<std::uint64_t> issued_at_ms;
  std::uint64_t created = 0;
  std::optional<std::uint64_t> started;
  std::optional<std::uint64_t> ended;
  std::optional<Json> terminal;
  std::optional<SessionUsage> session;  // left out of the file when absent
  Checkpoint tools;
  std::optional<Json> continued_from;
  std::optional<std::string> session_binding;
  std::optional<std::string> released;
  bool conversation_claimed = false;

  // Memory only.
  std::deque<RetainedFrame> frames;
  std::uint64_t floor_sequence = 0;
  std::uint64_t retained_bytes = 0;
  bool frames_available = false;
  std::string text;
  bool text_truncated = false;
  KeptEncoding encoding;

  bool operator==(const Entry&) const = default;
};

// One conversation's retained context.
struct Context {
  std::string agent;
  std::string conversation;
  std::string binding;  // 64 hex digits
  Json dossier = Json::object();
  std::optional<Json> interruption;
  std::optional<std::string> continuation_turn;
  std::uint64_t touched_ms = 0;
  std::optional<std::string> session;  // 64 hex digits
  KeptEncoding encoding;               // memory only

  bool operator==(const Context&) const = default;
};

// The whole journal.
struct State {
  std::uint32_t version = kSnapshotVersion;
  std::vector<Entry> entries;  // oldest admission first
  std::uint64_t admission_floor_ms = 0;
  std::vector<Context> contexts;
  std::optional<std::string> failure;  // memory only: the latch of the update rule

  bool operator==(const State&) const = default;
};

}  // namespace dorv::edge::journal
