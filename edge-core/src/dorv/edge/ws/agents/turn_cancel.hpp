// acp_cancel: the service asks the node to stop every queued and running prompt turn of one
// conversation of one agent.
//
// Each turn not cancelled before gets its stop flag and the instant of the request, the agent
// is told `session/cancel` for a turn whose prompt was already dispatched, and the turns'
// pending permission requests are dropped (acp/turn/prompt_turn.hpp does the walk under the
// agent's running-turn table). Nothing is answered: the cancelled turns' closing frames say
// "cancelled". A request without "agent" or "conversation_id" does nothing; a failed lookup or
// a `session/cancel` that could not be sent is logged at debug level only.
#pragma once

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge::ws::agents {

rt::Task<void> handle_acp_cancel(Json request);

}  // namespace dorv::edge::ws::agents
