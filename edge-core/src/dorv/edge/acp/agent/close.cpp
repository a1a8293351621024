/*
 * Closes a conversation's session: under the binding table's lock its journal context is forgotten
 * and its binding removed. After that, an opening still in progress is failed, or an opened
 * session is dropped from the session table, marked restored and closed in the agent.
 * close_session_in_background runs the same request detached and only logs its failure.
 */
#include "dorv/edge/acp/agent/close.hpp"

#include "dorv/common/log.hpp"
#include "dorv/edge/acp/agent/restore.hpp"
#include "dorv/edge/journal/context_store.hpp"

namespace dorv::edge::acp {

namespace {

const std::shared_ptr<spdlog::logger>& sessions_log() {
  static const auto logger = log::logger("dorv_edge_core::acp::agent::sessions");
  return logger;
}

}  // namespace

rt::Task<Result<bool>> close_session_request(const std::shared_ptr<AgentRuntime>& agent,
                                             const std::string& conversation) {
  AgentSessions& sessions = agent->sessions;
  std::shared_ptr<ConversationBinding> binding;
  bool had_context = false;
  {
    // Held across the journal update and the removal, so both happen under one hold of the table
    // lock; a journal failure returns before the binding is touched.
    auto table = co_await sessions.bindings.mutex.lock();
    if (sessions.journal) {
      auto forget = [journal = sessions.journal, key = sessions.agent_key, conversation] {
        return journal::journal_forget_context(*journal, key, conversation);
      };
      Result<bool> forgotten = co_await rt::run_blocking(std::move(forget));
      if (!forgotten) co_return Err(forgotten.error());
      had_context = *forgotten;
    }
    auto entry = sessions.bindings.entries.find(conversation);
    // With no binding, the answer is only whether the journal held a context, which is false
    // without a journal.
    if (entry == sessions.bindings.entries.end()) co_return had_context;
    binding = std::move(entry->second);
    sessions.bindings.entries.erase(entry);
  }
  std::shared_ptr<SessionRecord> session = opened_session(binding->cell);
  // A binding whose cell has no opened session is still opening; settling it with this error
  // reaches its waiters, and the close still succeeds.
  if (!session) {
    settle_opening(binding->cell, Err(std::string(kClosedWhileOpening)));
    co_return true;
  }
  Status closed = co_await close_session(agent, session);
  if (!closed) co_return Err(closed.error());
  co_return true;
}

rt::Task<Status> close_session(const std::shared_ptr<AgentRuntime>& agent, const std::shared_ptr<SessionRecord>& session) {
  AgentSessions& sessions = agent->sessions;
  const std::string& session_id = session->identity.session_id;
  sessions.sessions.remove(session_id);
  // Whoever still holds the record must load it again before using it.
  SessionBlock was = session->replace_block(SessionBlock{SessionBlock::Kind::Restored, {}});
  // Swapping in Restored first makes a second close of the same record return here, so
  // session/close goes out at most once per record.
  if (was.kind == SessionBlock::Kind::Restored) co_return Status{};
  if (!sessions.supports_close) {
    sessions_log()->debug("acp: '{}' has no session/close \u2014 forgot {} locally", agent->id, session_id);
    co_return Status{};
  }
  Json params = Json::object();
  write_session_id_param(params, session_id);
  const AgentRequestTarget target = agent->request_target();
  // The limit is 30 seconds, passed as milliseconds; the session is already gone locally whatever
  // this answers.
  Result<Json> answer = co_await request_with_timeout(target, "session/close", params,
                                                      std::chrono::milliseconds(kSessionCloseTimeLimit));
  if (!answer) co_return Err(answer.error());
  co_return Status{};
}

void close_session_in_background(std::shared_ptr<AgentRuntime> agent, std::string conversation) {
  // The lambda has no captures and takes its arguments by value, so the coroutine frame owns the
  // agent and the conversation after this function returns.
  auto task = [](std::shared_ptr<AgentRuntime> agent, std::string conversation) -> rt::Task<void> {
    Result<bool> closed = co_await close_session_request(agent, conversation);
    if (!closed) {
      sessions_log()->warn("acp: '{}' could not close the session of {}: {}", agent->id, conversation,
                           closed.error());
    }
  };
  rt::spawn(task(std::move(agent), std::move(conversation)), "acp background close");
}

}  // namespace dorv::edge::acp
