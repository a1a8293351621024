#include "dorv/edge/ws/agents/turn_records.hpp"

#include <fmt/format.h>

#include <exception>

#include "dorv/edge/journal/open.hpp"
#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/replay.hpp"
#include "dorv/edge/journal/retention.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"

namespace dorv::edge::ws::agents {
namespace {

constexpr std::string_view kTurnStateAction = "acp_turn_state";
constexpr std::string_view kTurnAckAction = "acp_turn_ack";

bool is_integer_one(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member && member->is_number_integer() && member->get<std::int64_t>() == 1;
}

bool is_true(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  return member && member->is_boolean() && member->get<bool>();
}

// The newest entry of the conversation, of the query's turn when it names one.
template <class EntryState>
auto newest_match(EntryState& state, const TurnStateQuery& query) -> decltype(&state.entries.front()) {
  std::optional<std::string_view> turn;
  if (query.turn) turn = *query.turn;
  for (auto it = state.entries.rbegin(); it != state.entries.rend(); ++it) {
    if (journal::entry_matches_turn_opt(query.agent, query.conversation, turn, *it)) return &*it;
  }
  return nullptr;
}

// Whether the query claims `entry`: a finished result not claimed yet.
bool claims(const TurnStateQuery& query, const journal::Entry* entry) {
  return query.claim && entry && entry->ended && !entry->conversation_claimed;
}

// Opens the journal of the link's data folder and runs `work` on it, all on the blocking pool.
// An exception of the journal code becomes the reply's error, so a request is never dropped.
template <class Work>
rt::Task<Result<Json>> on_turn_journal(std::filesystem::path root, std::string_view action, Work work) {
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
  co_return co_await rt::run_blocking(std::move(task));
}

}  // namespace

rt::Task<Result<journal::JournalHandle>> open_turn_journal(std::filesystem::path data_dir) {
  auto task = [root = data_dir / kTurnJournalFolder]() -> Result<journal::JournalHandle> {
    if (!root.is_absolute()) return Err(std::string(kNoDataFolder));
    try {
      return journal::journal_open(root);
    } catch (const std::exception& e) {
      return Err(fmt::format("acp_journal_open: {}", e.what()));
    }
  };
  co_return co_await rt::run_blocking(std::move(task));
}

std::optional<std::uint64_t> json_non_negative_integer(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member) return std::nullopt;
  if (member->is_number_unsigned()) return member->get<std::uint64_t>();
  if (member->is_number_integer() && member->get<std::int64_t>() == 0) return 0;  // "-0"
  return std::nullopt;
}

TurnStateQuery read_turn_state_query(const Json& request, std::string agent, std::string conversation) {
  TurnStateQuery query;
  query.agent = std::move(agent);
  query.conversation = std::move(conversation);
  query.turn = json_str_field(request, "turn_id");
  query.claim = is_true(request, "claim") && !is_integer_one(request, "result_protocol");
  query.replay = is_integer_one(request, "replay_protocol");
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

Result<Json> turn_state_body(journal::Journal& journal, const TurnStateQuery& query) {
  if (query.replay) {
    if (!query.turn) return Err(std::string(kReplayNeedsTurn));
    if (!query.after_sequence) return Err(std::string(kReplayNeedsSequence));
    std::optional<journal::ReplayIdentity> expected;
    if (query.result_id && query.generation) {
      expected = journal::ReplayIdentity{*query.result_id, *query.generation};
    } else if (query.result_id || query.generation) {
      return Err(std::string(kReplayNeedsBoth));
    }
    return journal::journal_replay(journal, query.agent, query.conversation, *query.turn, *query.after_sequence,
                                   expected);
  }
  // Most requests change nothing (no retention due, nothing to claim): those read the state
  // in place instead of copying a journal of up to 1024 turns.
  const std::uint64_t now = journal.now_ms();
  bool claimed_now = false;
  auto would_change = [&](const journal::State& state) {
    return journal::journal_retention_would_change(state, now) || claims(query, newest_match(state, query));
  };
  auto change = [&](journal::State& copy) {
    journal::journal_expire_entries(copy, now);
    journal::Entry* entry = newest_match(copy, query);
    if (claims(query, entry)) {
      entry->conversation_claimed = true;
      claimed_now = true;
    }
  };
  auto answer = [&](const journal::State& state) -> Result<Json> {
    const journal::Entry* entry = newest_match(state, query);
    if (!entry) {
      if (query.turn) return Err(std::string(kUnknownTurn));
      return idle_turn_body();
    }
    // A conversation whose result was claimed before this request answers idle.
    if (!query.turn && entry->conversation_claimed && !claimed_now) return idle_turn_body();
    return journal::project_result(*entry, now);
  };
  return journal.update_then_read(would_change, change, answer);
}

Result<Json> turn_ack_body(journal::Journal& journal, const TurnAckQuery& query) {
  const std::uint64_t now = journal.now_ms();
  return journal.update([&](journal::State& copy) -> Result<Json> {
    journal::journal_expire_entries(copy, now);
    journal::Entry* entry = nullptr;
    for (auto& candidate : copy.entries) {
      if (journal::entry_matches_turn(query.agent, query.conversation, query.turn, candidate)) {
        entry = &candidate;
        break;
      }
    }
    if (!entry) return Err(std::string(kAckNotRetained));
    if (entry->result_id != query.result_id || entry->generation != query.generation) {
      return Err(std::string(kAckOtherResult));
    }
    if (!entry->ended) return Err(std::string(kAckRunning));
    if (entry->released == journal::kReleasedExpired) return Err(std::string(kAckExpired));
    journal::release_entry(*entry, journal::kReleasedAcknowledged);
    entry->conversation_claimed = true;
    return journal::project_result(*entry, now);
  });
}

rt::Task<void> handle_acp_turn_state(LinkContext context, OutboxSender outbox, Json request) {
  auto head = read_agent_conversation(outbox, kTurnStateAction, request);
  if (!head) co_return;
  TurnStateQuery query = read_turn_state_query(request, head->agent, head->conversation_id);
  auto work = [query = std::move(query)](journal::Journal& journal) { return turn_state_body(journal, query); };
  std::filesystem::path root = context.data_dir / kTurnJournalFolder;
  Result<Json> body = co_await on_turn_journal(std::move(root), kTurnStateAction, std::move(work));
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
  outbox_try_send(outbox, to_compact(reply));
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
  reply["action"] = kTurnAckAction;
  reply["request_id"] = head->request_id;
  outbox_try_send(outbox, to_compact(reply));
}

}  // namespace dorv::edge::ws::agents
