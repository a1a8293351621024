#include "dorv/edge/acp/agent/restore.hpp"

namespace dorv::edge::acp {

bool has_retained_dossier(const AgentRuntime&, std::string_view) { return false; }

Status restore_retired_session(const AgentRuntime&, const ConversationBinding&) { return {}; }

rt::Task<Status> restore_released_session(const std::shared_ptr<AgentRuntime>&, const std::shared_ptr<SessionRecord>&) {
  co_return Err(std::string(kContextLost));
}

rt::Task<void> restore_session(std::shared_ptr<AgentRuntime> agent, std::string conversation,
                               SessionOpenRequest request, bool explicit_open,
                               std::shared_ptr<ConversationBinding> binding, OpeningPermits::Permit permit) {
  OpeningGuard guard(binding);
  OpeningCell::Outcome outcome = Err(std::string(kContextLost));
  if (!has_retained_dossier(*agent, conversation) && explicit_open) {
    outcome = co_await open_fresh_session(agent, request);
  }

  AgentSessions& sessions = agent->sessions;
  auto table = co_await sessions.bindings.mutex.lock();
  auto entry = sessions.bindings.entries.find(conversation);
  if (entry != sessions.bindings.entries.end() && entry->second == binding) {
    binding->cell.settle(std::move(outcome));
    table.unlock();
  } else {
    table.unlock();
    // Closed meanwhile: the agent may hold a session nobody will use; forget it here.
    if (outcome && *outcome) {
      sessions.sessions.remove((*outcome)->identity.session_id);
      mark_session_released(**outcome);
    }
    binding->cell.settle(Err(std::string(kClosedWhileOpening)));
  }
  binding->go_ahead.set();
  (void)permit;
}

}  // namespace dorv::edge::acp
