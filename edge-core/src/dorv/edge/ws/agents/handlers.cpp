/*
 * Puts the agent-action handlers declared by the included headers into the router's handler table;
 * the file keeps no state and does nothing beyond these assignments.
 */
#include "dorv/edge/ws/agents/handlers.hpp"

#include "dorv/edge/ws/agents/install.hpp"
#include "dorv/edge/ws/agents/listing.hpp"
#include "dorv/edge/ws/agents/profiles.hpp"
#include "dorv/edge/ws/agents/prompt_dispatch.hpp"
#include "dorv/edge/ws/agents/sessions.hpp"
#include "dorv/edge/ws/agents/settings.hpp"
#include "dorv/edge/ws/agents/turn_cancel.hpp"
#include "dorv/edge/ws/agents/turn_records.hpp"

namespace dorv::edge::ws::agents {

// Each member takes a plain function name, so every handler must keep the signature its member
// expects. A handler declared in the headers but not assigned here cannot be reached through this
// table.
void install_agent_handlers(LinkHandlers& h) {
  h.handle_acp_list = handle_acp_list;
  h.handle_acp_enable = handle_acp_enable;
  h.handle_acp_edit = handle_acp_edit;
  h.handle_acp_update = handle_acp_update;
  h.handle_acp_uninstall = handle_acp_uninstall;
  h.handle_acp_install = handle_acp_install;
  h.handle_acp_catalog = handle_acp_catalog;
  h.handle_acp_profile = handle_acp_profile;
  h.handle_acp_session_open = handle_acp_session_open;
  h.handle_acp_session_close = handle_acp_session_close;
  h.handle_acp_config_get = handle_acp_config_get;
  h.handle_acp_config_set = handle_acp_config_set;
  h.handle_acp_config_options = handle_acp_config_options;
  h.handle_acp_turn_state = handle_acp_turn_state;
  h.handle_acp_turn_ack = handle_acp_turn_ack;
  h.acp_prompt_dispatch = acp_prompt_dispatch;
  h.handle_acp_cancel = handle_acp_cancel;
}

}  // namespace dorv::edge::ws::agents
