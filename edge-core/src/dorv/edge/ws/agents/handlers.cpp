#include "dorv/edge/ws/agents/handlers.hpp"

#include "dorv/edge/ws/agents/lookup_only.hpp"
#include "dorv/edge/ws/agents/prompt_dispatch.hpp"
#include "dorv/edge/ws/agents/turn_cancel.hpp"
#include "dorv/edge/ws/agents/turn_records.hpp"

namespace dorv::edge::ws::agents {
namespace {

// The returned callables are plain functions over their arguments: a coroutine lambda with
// captures would leave its task pointing at a callable that the router may drop first.
ContextOutboxHandler lookup_with_context(std::string_view type, std::string_view reply_action, bool names_conversation) {
  return [=](LinkContext, OutboxSender outbox, Json request) {
    return answer_agent_lookup(type, reply_action, names_conversation, std::move(outbox), std::move(request));
  };
}

OutboxHandler lookup(std::string_view type, std::string_view reply_action, bool names_conversation) {
  return [=](OutboxSender outbox, Json request) {
    return answer_agent_lookup(type, reply_action, names_conversation, std::move(outbox), std::move(request));
  };
}

}  // namespace

void install_agent_handlers(LinkHandlers& h) {
  h.handle_acp_list = lookup_with_context("acp_list", "acp_list", false);
  h.handle_acp_enable = lookup_with_context("acp_enable", "acp_enable", false);
  h.handle_acp_edit = lookup_with_context("acp_edit", "acp_edit", false);
  h.handle_acp_update = lookup_with_context("acp_update", "acp_update", false);
  h.handle_acp_uninstall = lookup_with_context("acp_uninstall", "acp_uninstall", false);
  h.handle_acp_install = lookup_with_context("acp_install", "acp_install", false);
  h.handle_acp_catalog = lookup_with_context("acp_catalog", "acp_catalog", false);
  h.handle_acp_profile = lookup_with_context("acp_profile", "acp_profile", false);
  h.handle_acp_session_open = lookup("acp_session_open", "acp_session", true);
  h.handle_acp_session_close = lookup("acp_session_close", "acp_session_closed", true);
  h.handle_acp_config_get = lookup("acp_config_get", "acp_config", true);
  h.handle_acp_config_set = lookup("acp_config_set", "acp_config", true);
  h.handle_acp_config_options = lookup("acp_config_options", "acp_config_options", false);
  h.handle_acp_turn_state = handle_acp_turn_state;
  h.handle_acp_turn_ack = handle_acp_turn_ack;
  h.acp_prompt_dispatch = acp_prompt_dispatch;
  h.handle_acp_cancel = handle_acp_cancel;
}

}  // namespace dorv::edge::ws::agents
