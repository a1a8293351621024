/*
 * Answers an agent request this build cannot carry out. It reads the request id and the agent,
 * plus the conversation when `names_conversation` is set, then turns the running-agent lookup into
 * one error reply.
 */
#include "dorv/edge/ws/agents/lookup_only.hpp"

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"

namespace dorv::edge::ws::agents {

namespace {

std::string not_served(std::string_view request_type) {
  return fmt::format("{} is not served by this build", request_type);
}

}  // namespace

rt::Task<void> answer_agent_lookup(std::string_view request_type, std::string_view reply_action,
                                   bool names_conversation, OutboxSender outbox, Json request) {
  std::string request_id, agent;
  if (names_conversation) {
    auto head = read_agent_conversation(outbox, reply_action, request);
    if (!head) co_return;
    request_id = std::move(head->request_id);
    agent = std::move(head->agent);
  } else {
    auto head = read_request_agent(outbox, reply_action, request);
    if (!head) co_return;
    request_id = std::move(head->request_id);
    agent = std::move(head->agent);
  }
  auto found = co_await find_running_agent(agent);
  // A found agent still gets an error, the fixed not-served text; a failed lookup passes its own
  // error text on unchanged.
  const std::string message = found ? not_served(request_type) : found.error();
  send_acp_error_reply(outbox, reply_action, request_id, message);
}

}  // namespace dorv::edge::ws::agents
