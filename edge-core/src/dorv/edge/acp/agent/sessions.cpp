#include "dorv/edge/acp/agent/sessions.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/common/race.hpp"
#include "dorv/edge/acp/agent/dossiers.hpp"
#include "dorv/edge/acp/agent/restore.hpp"

namespace dorv::edge::acp {

namespace {

const std::shared_ptr<spdlog::logger>& sessions_log() {
  static const auto logger = log::logger("dorv_edge_core::acp::agent::sessions");
  return logger;
}
const std::shared_ptr<spdlog::logger>& opening_log() {
  static const auto logger = log::logger("dorv_edge_core::acp::agent::opening");
  return logger;
}
const std::shared_ptr<spdlog::logger>& turn_log() {
  static const auto logger = log::logger("dorv_edge_core::acp::agent::turn");
  return logger;
}

using BindingMap = decltype(BindingTable::entries);

// The idle released binding to give up, or the end: nobody but the table holds the binding,
// nobody but the binding holds its session, and the session is released. The least recently
// used wins; a later candidate replaces the choice only when strictly older.
BindingMap::iterator idle_released_binding(BindingMap& entries) {
  auto choice = entries.end();
  AcpClock::time_point oldest{};
  for (auto it = entries.begin(); it != entries.end(); ++it) {
    if (it->second.use_count() != 1) continue;
    // The block state, then the last use: one lock after the other, never both.
    std::optional<AcpClock::time_point> last_use = it->second->cell.with_opened(
        [](const std::shared_ptr<SessionRecord>* session) -> std::optional<AcpClock::time_point> {
          if (!session || !*session || session->use_count() != 1) return std::nullopt;
          if ((*session)->block().kind != SessionBlock::Kind::Restored) return std::nullopt;
          return (*session)->last_use();
        });
    if (!last_use) continue;
    if (choice == entries.end() || *last_use < oldest) {
      choice = it;
      oldest = *last_use;
    }
  }
  return choice;
}

// Gives the place of an idle released binding up (the table is locked by the caller).
Status give_up_idle_binding(AgentRuntime& agent) {
  auto& entries = agent.sessions.bindings.entries;
  auto chosen = idle_released_binding(entries);
  if (chosen == entries.end()) return Err(std::string(kSessionCapacityExceeded));
  if (auto retained = restore_retired_session(agent, *chosen->second); !retained) return retained;
  std::shared_ptr<SessionRecord> session = chosen->second->session();
  entries.erase(chosen);
  agent.sessions.sessions.remove(session->identity.session_id);
  sessions_log()->info(
      "acp: '{}' gave the place of released session {} up to a new conversation (it will be restored from its "
      "dossier on its next turn)",
      agent.id, session->identity.session_id);
  return {};
}

// Removes the conversation's binding when it is still `binding`.
rt::Task<void> forget_failed_binding(AgentRuntime& agent, const std::string& conversation,
                                     const std::shared_ptr<ConversationBinding>& binding) {
  auto table = co_await agent.sessions.bindings.mutex.lock();
  auto entry = agent.sessions.bindings.entries.find(conversation);
  if (entry != agent.sessions.bindings.entries.end() && entry->second == binding) agent.sessions.bindings.entries.erase(entry);
}

}  // namespace

std::string restore_failed_text(std::string_view reason) {
  return fmt::format(
      "acp_session_restore_failed: {}; no prompt sent; close and explicitly reopen the conversation to recover", reason);
}

rt::Task<Result<std::shared_ptr<ConversationBinding>>> bind_conversation_session(
    const std::shared_ptr<AgentRuntime>& agent, std::string_view conversation_view, const SessionOpenRequest& request,
    bool explicit_open) {
  AgentSessions& sessions = agent->sessions;
  const std::string conversation(conversation_view);
  std::shared_ptr<ConversationBinding> binding;
  {
    auto table = co_await sessions.bindings.mutex.lock();
    auto found = sessions.bindings.entries.find(conversation);
    if (found != sessions.bindings.entries.end()) {
      binding = found->second;
    } else {
      // Without an explicit open only a retained dossier can bring the conversation back; the
      // opening task loads it again (this only asks whether there is a usable one).
      if (!explicit_open) {
        auto load = [agent, conversation] { return load_context_dossier(*agent, conversation, false); };
        Result<std::optional<journal::Dossier>> retained = co_await rt::run_blocking(std::move(load));
        if (!retained) co_return Err(retained.error());
        if (!*retained) co_return Err(std::string(kContextLost));
      }
      auto permit = sessions.opening_permits.try_take();
      if (!permit) co_return Err(std::string(kOpeningCapacityExceeded));
      if (sessions.bindings.entries.size() >= kMaxBindings) {
        if (auto given_up = give_up_idle_binding(*agent); !given_up) co_return Err(given_up.error());
      }
      binding = std::make_shared<ConversationBinding>(conversation);
      sessions.bindings.entries.emplace(conversation, binding);
      rt::spawn(restore_session(agent, conversation, request, explicit_open, binding, std::move(*permit)),
                "acp session opener");
    }
  }
  co_await binding->cell.settled();
  std::optional<OpeningCell::Outcome> outcome = binding->cell.outcome();
  Result<std::shared_ptr<ConversationBinding>> result = binding;
  if (!outcome) {
    result = Err(std::string(kOpenerProducedNoResult));
  } else if (!*outcome) {
    result = Err(outcome->error());
  }
  if (!result) co_await forget_failed_binding(*agent, conversation, binding);
  co_return result;
}

rt::Task<Status> open_session(const std::shared_ptr<AgentRuntime>& agent, const std::shared_ptr<SessionRecord>& session) {
  SessionBlock found = session->exchange_block_if(
      SessionBlock::Kind::Restored, SessionBlock{SessionBlock::Kind::Blocked, std::string(kRestorationIncomplete)});
  switch (found.kind) {
    case SessionBlock::Kind::Fresh:
      session->touch(session_clock(*agent)->now());
      co_return Status{};
    case SessionBlock::Kind::Blocked:
      co_return Err(std::move(found.text));
    case SessionBlock::Kind::Restored:
      break;
  }
  // The marker stays if this is abandoned half-way.
  Status restored = co_await restore_released_session(agent, session);
  if (!restored) {
    std::string text = restore_failed_text(restored.error());
    session->set_block(SessionBlock{SessionBlock::Kind::Blocked, text});
    co_return Err(std::move(text));
  }
  session->set_block(SessionBlock{SessionBlock::Kind::Fresh, {}});
  session->touch(session_clock(*agent)->now());
  opening_log()->info("acp: '{}' resumed session {}", agent->id, session->identity.session_id);
  co_return Status{};
}

bool agent_is_stopping(const AgentRuntime& agent) { return agent.sessions.stop.stopping() || agent.retiring.load(); }

namespace {

// The body of the turn's session step, without the turn's own stop.
rt::Task<Result<std::optional<TurnSession>>> prepare_body(const std::shared_ptr<AgentRuntime>& agent,
                                                          const std::string& conversation, bool one_off) {
  // A one-off conversation exists for this request only: it is opened fresh, in the agent's
  // configured working directory; a named one comes back only from its binding or dossier.
  const SessionOpenRequest request;
  auto bound = co_await bind_conversation_session(agent, conversation, request, one_off);
  if (!bound) co_return Err(bound.error());
  std::shared_ptr<ConversationBinding> binding = *bound;

  // The go-ahead, unless the agent stops first (neither has priority).
  auto& stop = agent->sessions.stop;
  auto stopping = stop.wait_stopping();
  auto go_ahead = binding->go_ahead.wait();
  auto raced = rt::race(std::move(stopping), std::move(go_ahead));
  const bool go = (co_await std::move(raced)).index() == 1;
  if (!go || agent_is_stopping(*agent)) co_return std::optional<TurnSession>();

  std::shared_ptr<SessionRecord> session = binding->session();
  if (!session) co_return Err(std::string(kOpenerProducedNoResult));
  Status opened = co_await open_session(agent, session);
  if (!opened) {
    turn_log()->warn("acp: session/load failed: {}", opened.error());
    co_return Err(opened.error());
  }
  co_return std::optional<TurnSession>(TurnSession{std::move(binding), std::move(session)});
}

}  // namespace

rt::Task<Result<std::optional<TurnSession>>> prepare_turn_session(const std::shared_ptr<AgentRuntime>& agent,
                                                                   std::string_view conversation_view, bool one_off,
                                                                   const std::shared_ptr<rt::AsyncEvent>& stop) {
  const std::string conversation(conversation_view);
  if (!stop) co_return co_await prepare_body(agent, conversation, one_off);
  // The turn's stop is watched while it waits: the first to end wins.
  auto stopped = stop->wait();
  auto body = prepare_body(agent, conversation, one_off);
  auto raced = rt::race(std::move(stopped), std::move(body));
  auto first = co_await std::move(raced);
  if (first.index() == 0) co_return std::optional<TurnSession>();
  co_return std::move(std::get<1>(first));
}

}  // namespace dorv::edge::acp
