/*
 * Serves acp_turn_state and acp_turn_ack from the turn journal under the data folder's
 * "acp-turns". Each handler reads the request head with read_agent_conversation, parses its query,
 * and gets a body either in memory through turn_state_body_at_hand or on the journal's queue
 * through on_turn_journal, which opens the journal and turns exceptions into error text. The state
 * operation expires due entries, picks the newest matching entry and may claim it; the ack
 * operation checks a finished entry's identity, releases it and claims its conversation. The
 * handler then adds the envelope keys and sends one reply or one error reply.
 */
#include "dorv/edge/ws/agents/turn_records.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/replay.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"
#include "dorv/edge/ws/agents/journal_queue.hpp"

namespace dorv::edge::ws::agents {
namespace {

constexpr std::string_view kTurnStateAction = "acp_turn_state";
constexpr std::string_view kTurnAckAction = "acp_turn_ack";

// Only the integer 1 counts; true, 1.0 or "1" do not.
bool is_integer_one(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member && member->is_number_integer() && member->get<std::int64_t>() == 1;
}

// Only JSON true counts; 1 or "true" do not.
bool is_true(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member && member->is_boolean() && member->get<bool>();
}

// The newest entry of the conversation, of the query's turn when it names one.
const journal::Entry* newest_match(const journal::State& state, const TurnStateQuery& query) {
  std::optional<std::string_view> turn;
  if (query.turn) turn = *query.turn;
  // From the back, so the first match is the newest entry.
  for (auto it = state.entries.rbegin(); it != state.entries.rend(); ++it) {
    if (journal::entry_matches_turn_opt(query.agent, query.conversation, turn, *it)) return &*it;
  }
  return nullptr;
}

// Whether the query claims `entry`: a finished result not claimed yet.
bool claims(const TurnStateQuery& query, const journal::Entry* entry) {
  // Only a finished, not yet claimed entry is claimed; running or claimed entries are answered
  // unchanged.
  return query.claim && entry && entry->ended && !entry->conversation_claimed;
}

// Opens the journal of the link's data folder and runs `work` on it, all on the journal's queue.
// An exception of the journal code becomes the reply's error, so a request is never dropped.
template <class Work>
rt::Task<Result<Json>> on_turn_journal(std::filesystem::path root, std::string_view action, Work work) {
  // Everything the task needs is moved into it, since it runs later on the journal's queue.
  auto task = [root = std::move(root), action, work = std::move(work)]() -> Result<Json> {
    // A link started without its data folder would put the journal under the working folder.
    if (!root.is_absolute()) return Err(std::string(kNoDataFolder));
    try {
      auto opened = journal::journal_open(root);
      if (!opened) return Err(std::move(opened).error());
      return work(**opened);
    } catch (const std::exception& e) {
      return Err(fmt::format("{} task failed: {}", action, e.what()));
    }
  };
  co_return co_await run_on_journal_queue(std::move(task));
}

}  // namespace

rt::Task<Result<journal::JournalHandle>> open_turn_journal(std::filesystem::path data_dir) {
  // Same open and error shape as on_turn_journal, but the handle itself is the result.
  auto task = [root = data_dir / kTurnJournalFolder]() -> Result<journal::JournalHandle> {
    if (!root.is_absolute()) return Err(std::string(kNoDataFolder));
    try {
      return journal::journal_open(root);
    } catch (const std::exception& e) {
      return Err(fmt::format("acp_journal_open: {}", e.what()));
    }
  };
  co_return co_await run_on_journal_queue(std::move(task));
}

std::optional<std::uint64_t> json_non_negative_integer(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer() && member->get<std::int64_t>() == 0) return 0;  // "-0"
  // A negative integer is signed and not zero, so it reads as none, as do floats and non-numbers.
  return std::nullopt;
}

TurnStateQuery read_turn_state_query(const Json& request, std::string agent, std::string conversation) {
  TurnStateQuery query;
  query.agent = std::move(agent);
  query.conversation = std::move(conversation);
  query.turn = json_str_field(request, "turn_id");
  // "result_protocol" 1 cancels the claim: {"claim":true,"result_protocol":1} reads claim as
  // false.
  query.claim = is_true(request, "claim") && !is_integer_one(request, "result_protocol");
  query.replay = is_integer_one(request, "replay_protocol");
  // Read for every request; only the replay form of turn_state_body checks them.
  query.after_sequence = json_non_negative_integer(request, "after_sequence");
  query.result_id = json_str_field(request, "result_id");
  query.generation = json_non_negative_integer(request, "generation");
  return query;
}

Result<TurnAckQuery> read_turn_ack_query(const Json& request, std::string agent, std::string conversation) {
  auto turn = json_str_field(request, "turn_id");
  if (!turn) return Err(std::string(kAckNeedsTurn));
  auto result_id = json_str_field(request, "result_id");
  if (!result_id) return Err(std::string(kAckNeedsResult));
  auto generation = json_non_negative_integer(request, "generation");
  if (!generation) return Err(std::string(kAckNeedsGeneration));
  return TurnAckQuery{std::move(agent), std::move(conversation), std::move(*turn), std::move(*result_id), *generation};
}

Json idle_turn_body() {
  Json body = Json::object();
  body["state"] = "idle";
  body["result_protocol"] = 1;
  body["retention_secs"] = 86400;
  return body;
}

namespace {

// The state form's operation: the expiry due now, then the answer (a claim changes the entry).
auto turn_state_operation(const TurnStateQuery& query, std::uint64_t now) {
  // Holds the query by reference; both callers run the operation at once, while the query is
  // alive.
  return [&query, now](journal::StateEdit& edit) -> Result<Json> {
    // Expiry runs first so an elapsed entry is not found below.
    journal::journal_expire_entries(edit, now);
    const journal::Entry* entry = newest_match(edit.state(), query);
    if (!entry) {
      // A named turn that is missing is an error; without a turn the conversation simply answers
      // idle.
      if (query.turn) return Err(std::string(kUnknownTurn));
      return idle_turn_body();
    }
    // A conversation whose result was claimed before this request answers idle.
    if (!query.turn && entry->conversation_claimed) return idle_turn_body();
    if (claims(query, entry)) {
      // The entry found is read-only; only the one edit.entry gives may be changed.
      journal::Entry& claimed = edit.entry(*entry);
      claimed.conversation_claimed = true;
      return journal::project_result(claimed, now);
    }
    return journal::project_result(*entry, now);
  };
}

}  // namespace

std::optional<Result<Json>> turn_state_body_at_hand(const std::filesystem::path& root, const TurnStateQuery& query) {
  // A busy queue may still hold an earlier request that changes the state, so answering here could
  // overtake it.
  if (query.replay || !root.is_absolute() || !journal_queue_idle()) return std::nullopt;
  auto journal = journal::journal_find_open(root);
  if (!journal) return std::nullopt;
  try {
    // The operation's own errors, such as kUnknownTurn, come back as answers too.
    return (*journal)->try_update_unchanged(turn_state_operation(query, (*journal)->now_ms()));
  } catch (const std::exception&) {
    // The exception is not answered here: the queued path runs the request again and replies with
    // the error.
    return std::nullopt;  // the queue's run gives the exception its reply
  }
}

Result<Json> turn_state_body(journal::Journal& journal, const TurnStateQuery& query) {
  if (query.replay) {
    // Replay fields are checked in a fixed order: turn, then after_sequence, then result_id and
    // generation together.
    if (!query.turn) return Err(std::string(kReplayNeedsTurn));
    if (!query.after_sequence) return Err(std::string(kReplayNeedsSequence));
    std::optional<journal::ReplayIdentity> expected;
    // Both give an identity to check; neither replays without one; only one of them is an error.
    if (query.result_id && query.generation) {
      expected = journal::ReplayIdentity{*query.result_id, *query.generation};
    } else if (query.result_id || query.generation) {
      return Err(std::string(kReplayNeedsBoth));
    }
    return journal::journal_replay(journal, query.agent, query.conversation, *query.turn, *query.after_sequence,
                                   expected);
  }
  return journal.update(turn_state_operation(query, journal.now_ms()));
}

Result<Json> turn_ack_body(journal::Journal& journal, const TurnAckQuery& query) {
  const std::uint64_t now = journal.now_ms();
  return journal.update([&](journal::StateEdit& edit) -> Result<Json> {
    journal::journal_expire_entries(edit, now);
    const auto& entries = edit.entries();
    // Finds the first entry in order that matches the turn's agent, conversation and id.
    auto found = std::find_if(entries.begin(), entries.end(), [&](const journal::Entry& candidate) {
      return journal::entry_matches_turn(query.agent, query.conversation, query.turn, candidate);
    });
    if (found == entries.end()) return Err(std::string(kAckNotRetained));
    // Identity is checked before state, so an ack naming another result reports a mismatch even
    // when the entry runs.
    if (found->result_id != query.result_id || found->generation != query.generation) {
      return Err(std::string(kAckOtherResult));
    }
    if (!found->ended) return Err(std::string(kAckRunning));
    // An entry already released as acknowledged passes here and is released the same way again.
    if (found->released == journal::kReleasedExpired) return Err(std::string(kAckExpired));
    journal::Entry& entry = edit.entry(*found);
    journal::release_entry(entry, journal::kReleasedAcknowledged);
    entry.conversation_claimed = true;
    return journal::project_result(entry, now);
  });
}

rt::Task<void> handle_acp_turn_state(LinkContext context, OutboxSender outbox, Json request) {
  auto head = read_agent_conversation(outbox, kTurnStateAction, request);
  // Without a head nothing more is done; any reply for that case comes from
  // read_agent_conversation.
  if (!head) co_return;
  TurnStateQuery query = read_turn_state_query(request, head->agent, head->conversation_id);
  std::filesystem::path root = context.data_dir / kTurnJournalFolder;
  // The in-memory answer is tried first; only when it gives none does the request wait for the
  // queue.
  std::optional<Result<Json>> at_hand = turn_state_body_at_hand(root, query);
  if (!at_hand) {
    // The lambda owns the query, so it stays alive while the work runs on the queue.
    auto work = [query = std::move(query)](journal::Journal& journal) { return turn_state_body(journal, query); };
    at_hand = co_await on_turn_journal(std::move(root), kTurnStateAction, std::move(work));
  }
  Result<Json> body = std::move(*at_hand);
  if (!body) {
    send_acp_error_reply(outbox, kTurnStateAction, head->request_id, body.error());
    co_return;
  }
  // Keys the body has ("agent", "conversation_id") keep their place and take the request's values.
  Json reply = std::move(*body);
  reply["action"] = kTurnStateAction;
  reply["request_id"] = head->request_id;
  reply["agent"] = head->agent;
  reply["conversation_id"] = head->conversation_id;
  send_agent_reply(outbox, kTurnStateAction, reply);
}

rt::Task<void> handle_acp_turn_ack(LinkContext context, OutboxSender outbox, Json request) {
  auto head = read_agent_conversation(outbox, kTurnAckAction, request);
  if (!head) co_return;
  auto query = read_turn_ack_query(request, head->agent, head->conversation_id);
  if (!query) {
    send_acp_error_reply(outbox, kTurnAckAction, head->request_id, query.error());
    co_return;
  }
  auto work = [query = std::move(*query)](journal::Journal& journal) { return turn_ack_body(journal, query); };
  std::filesystem::path root = context.data_dir / kTurnJournalFolder;
  Result<Json> body = co_await on_turn_journal(std::move(root), kTurnAckAction, std::move(work));
  if (!body) {
    send_acp_error_reply(outbox, kTurnAckAction, head->request_id, body.error());
    co_return;
  }
  Json reply = std::move(*body);
  // Unlike the state reply, the body's other keys are left as the journal projected them.
  reply["action"] = kTurnAckAction;
  reply["request_id"] = head->request_id;
  send_agent_reply(outbox, kTurnAckAction, reply);
}

}  // namespace dorv::edge::ws::agents
