// The handlers of the link's seventeen agent actions, as the router starts them.
#pragma once

#include "dorv/edge/ws/router.hpp"

namespace dorv::edge::ws::agents {

// Fills the agent-action members of `handlers`.
void install_agent_handlers(LinkHandlers& handlers);

}  // namespace dorv::edge::ws::agents
