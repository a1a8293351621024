// Agent actions whose own work this build does not carry yet: each reads the request's common
// fields, looks the agent up, and answers the lookup's error with its reply action.
//
// That is exactly what the full handlers answer wherever no agent runs (the desktop program
// starts none), so the service sees the replies it will keep seeing there. A lookup that does
// find a running agent (only possible where something fills the runtime table) is answered
// with "{type} is not served by this build", never with silence or a false success.
//
// - `answer_agent_lookup`: "request_id" (none: no reply), "agent" ("acp_agent_missing"), with
//   `names_conversation` also "conversation_id" ("acp_conversation_missing"), then the lookup.
#pragma once

#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::agents {

// `request_type` and `reply_action` must outlive the task (string literals).
rt::Task<void> answer_agent_lookup(std::string_view request_type, std::string_view reply_action,
                                   bool names_conversation, OutboxSender outbox, Json request);

}  // namespace dorv::edge::ws::agents
