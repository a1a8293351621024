// The callbacks object of an agent whose sessions run prompt turns: it refuses every request of
// the agent, as every callbacks object of this program does, and hands each `session/update`
// notification to the update sink of the turn registered on the session it names (found by its
// `sessionId` in the runtime's session table, under the table's lock). An update of a session
// without a registered turn, of an unknown session, or without a text `sessionId`, is dropped.
//
// The channel is made before the runtime that owns it, so the runtime is attached afterwards;
// updates arriving before that, or after the runtime is gone, are dropped.
#pragma once

#include <memory>
#include <mutex>

#include "dorv/edge/acp/callbacks.hpp"

namespace dorv::edge::acp {

struct AgentRuntime;

class SessionUpdateCallbacks final : public AgentCallbacks {
 public:
  void attach(const std::shared_ptr<AgentRuntime>& runtime);
  void handle_notification(std::string_view method, Json params) override;

 private:
  std::mutex mutex_;
  std::weak_ptr<AgentRuntime> runtime_;
};

}  // namespace dorv::edge::acp
