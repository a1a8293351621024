// acp_turn_state and acp_turn_ack: the service asks about, replays and acknowledges the
// retained turns of the node's agent journal (the folder "acp-turns" under the application
// data folder, opened and on first use created by the first such request).
//
// - acp_turn_state answers the state of a conversation's latest retained turn, or of a named
//   one: the idle body {"state":"idle","result_protocol":1,"retention_secs":86400} when there
//   is none (or the conversation's result was claimed), else the turn's result view; with
//   "replay_protocol" 1 the result view with the turn's retained frames after "after_sequence".
//   With "claim": true (and no "result_protocol": 1) it claims a finished latest result, after
//   which the conversation answers idle until a newer turn is recorded.
// - acp_turn_ack acknowledges a finished result: its retained content is released and the
//   conversation is claimed; the reply is the released result's view. Acknowledging the same
//   result again answers the same view and writes nothing.
//
// Guarantees:
// - Neither needs a running agent, so the desktop answers both.
// - Journal work (open, lock, snapshot write with fsync) runs on the journal's queue, one
//   operation at a time on one thread of the blocking pool, never on the link's thread; the
//   link and the other actions are served meanwhile (a journal locked by another process
//   answers "acp_journal_busy: …" after the lock's short wait). Only a turn-state read that
//   changes nothing, of a journal already open while the queue is idle and the journal's mutex
//   free, is answered at once in memory: it sees every committed change and overtakes no
//   request handed to the queue before it.
// - The journal changes only through its update rule: a request that changes nothing (an
//   unknown turn, a state without retention due) neither copies nor writes the state; an
//   error commits nothing; a change is written whole before it is answered. A failed write
//   latches the journal: this and every later request answer "acp_journal_failed: …" until
//   the program restarts.
// - Numbers count only as JSON integers: a float or a negative "generation" or
//   "after_sequence" reads as missing; "claim", "result_protocol" and "replay_protocol" count
//   only as exactly true, 1 and 1. Unknown keys are ignored. Nothing of a request becomes a
//   path: the journal's folder is fixed.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::agents {

// The journal's folder under the application data folder.
inline constexpr std::string_view kTurnJournalFolder = "acp-turns";

// A link whose context names no absolute data folder keeps no journal.
inline constexpr std::string_view kNoDataFolder = "acp_journal_open: the link has no application data folder";
inline constexpr std::string_view kUnknownTurn = "acp_result_unavailable: unknown turn or retention window elapsed";
inline constexpr std::string_view kReplayNeedsTurn = "acp_replay_invalid: turn_id required";
inline constexpr std::string_view kReplayNeedsSequence = "acp_replay_invalid: after_sequence required";
inline constexpr std::string_view kReplayNeedsBoth = "acp_replay_invalid: result_id and generation required together";
inline constexpr std::string_view kAckNeedsTurn = "acp_turn_identity_invalid: ACK needs turn_id";
inline constexpr std::string_view kAckNeedsResult = "acp_turn_identity_invalid: ACK needs result_id";
inline constexpr std::string_view kAckNeedsGeneration = "acp_turn_identity_invalid: ACK needs generation";
inline constexpr std::string_view kAckNotRetained = "acp_result_unavailable: ACK identity is not retained";
inline constexpr std::string_view kAckOtherResult = "acp_result_identity_mismatch: ACK belongs to another result";
inline constexpr std::string_view kAckRunning = "acp_result_not_finished: cannot acknowledge a running turn";
inline constexpr std::string_view kAckExpired = "acp_result_expired: cannot acknowledge an expired result";

// What an acp_turn_state request asks, read from its fields.
struct TurnStateQuery {
  std::string agent;
  std::string conversation;
  std::optional<std::string> turn;
  bool claim = false;  // "claim" true and "result_protocol" not 1
  bool replay = false;  // "replay_protocol" 1
  // Replay form only; kept raw so that their errors come in their order, after the open.
  std::optional<std::uint64_t> after_sequence;
  std::optional<std::string> result_id;
  std::optional<std::uint64_t> generation;
};

struct TurnAckQuery {
  std::string agent;
  std::string conversation;
  std::string turn;
  std::string result_id;
  std::uint64_t generation = 0;
};

// A JSON integer of at least 0 (a float, a negative number or any other kind: none).
std::optional<std::uint64_t> json_non_negative_integer(const Json& object, std::string_view key);

// The query of an acp_turn_state request whose common fields were read.
TurnStateQuery read_turn_state_query(const Json& request, std::string agent, std::string conversation);

// The query of an acp_turn_ack request, or the text of its first field error.
Result<TurnAckQuery> read_turn_ack_query(const Json& request, std::string agent, std::string conversation);

// {"state":"idle","result_protocol":1,"retention_secs":86400}
Json idle_turn_body();

// The body of the acp_turn_state reply (before its envelope keys), or the error text.
// Blocking: call it on the journal's queue.
Result<Json> turn_state_body(journal::Journal& journal, const TurnStateQuery& query);

// The same answer without the queue, when it can be had at once: the journal of `root` is open,
// no journal operation is waiting or running on the queue (so none handed over before this
// request is overtaken), its mutex is free, and the request changes nothing (no expiry due, no
// claim). None otherwise, and for the replay form: the request then goes through the queue.
// Never waits, never touches the disk.
std::optional<Result<Json>> turn_state_body_at_hand(const std::filesystem::path& root, const TurnStateQuery& query);

// The body of the acp_turn_ack reply, or the error text. Blocking.
Result<Json> turn_ack_body(journal::Journal& journal, const TurnAckQuery& query);

// Opens the node's turn journal ("acp-turns" under `data_dir`) on the journal's queue; the
// journal's own error text, or `kNoDataFolder` for a folder that is not absolute.
rt::Task<Result<journal::JournalHandle>> open_turn_journal(std::filesystem::path data_dir);

// The task bodies the router starts: one reply each (none without a "request_id").
rt::Task<void> handle_acp_turn_state(LinkContext context, OutboxSender outbox, Json request);
rt::Task<void> handle_acp_turn_ack(LinkContext context, OutboxSender outbox, Json request);

}  // namespace dorv::edge::ws::agents
