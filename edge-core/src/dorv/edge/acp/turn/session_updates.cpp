/*
 * Forwards each well-formed `session/update` notification to the attached runtime's session table,
 * keyed by its `sessionId`.
 */
#include "dorv/edge/acp/turn/session_updates.hpp"

#include "dorv/edge/acp/agent_runtime.hpp"

namespace dorv::edge::acp {

void SessionUpdateCallbacks::attach(const std::shared_ptr<AgentRuntime>& runtime) {
  std::lock_guard lock(mutex_);
  runtime_ = runtime;
}

void SessionUpdateCallbacks::handle_notification(std::string_view method, Json params) {
  if (method != "session/update" || !params.is_object()) return;
  auto id = params.find("sessionId");
  if (id == params.end() || !id->is_string()) return;
  std::shared_ptr<AgentRuntime> runtime;
  {
    std::lock_guard lock(mutex_);
    // Only the weak pointer is read under the lock; the strong copy keeps the runtime alive while
    // delivery runs outside it.
    runtime = runtime_.lock();
  }
  if (!runtime) return;
  runtime->sessions.sessions.deliver_update(id->get_ref<const std::string&>(), params);
}

}  // namespace dorv::edge::acp
