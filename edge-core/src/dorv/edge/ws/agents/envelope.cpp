/*
 * Builds and sends the replies of the agent websocket actions. It reads request_id, agent and
 * conversation_id from a request and answers a missing agent or conversation with a coded error.
 * Error replies take their code from the caller, or else from an "acp_" or "auth_profile_" prefix
 * of the message. Every reply is fitted to the outbox frame limit: an oversized one is replaced by
 * an acp_reply_too_large error naming its longest member, or dropped when that is impossible. The
 * file also finds a running agent runtime, falling back to the error of its slot entry.
 */
#include "dorv/edge/ws/agents/envelope.hpp"

#include <fmt/format.h>

#include "dorv/common/log.hpp"

namespace dorv::edge::ws::agents {

// An absent key and a value that is not a string both give nullopt, so a number or null counts as
// missing.
std::optional<std::string> json_str_field(const Json& object, std::string_view key) {
  const Json* member = json_member(object, key);
  if (!member || !member->is_string()) return std::nullopt;
  return member->get<std::string>();
}

// The code is the text before the first colon, so "acp_timeout: took too long" gives
// "acp_timeout"; a message without a colon, or with any other prefix, gives no code.
std::optional<std::string> acp_error_code(std::string_view message) {
  const auto colon = message.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view prefix = message.substr(0, colon);
  // The length floors restate the prefixes' own lengths: "acp_" alone is a code, "acp" is not.
  if (prefix.size() >= 4 && prefix.starts_with("acp_")) return std::string(prefix);
  if (prefix.size() >= 13 && prefix.starts_with("auth_profile_")) return std::string(prefix);
  return std::nullopt;
}

Json build_acp_error_reply(std::string_view reply_action, std::string_view request_id, std::string_view message,
                           std::optional<std::string_view> code) {
  Json reply = Json::object();
  reply["action"] = reply_action;
  reply["request_id"] = request_id;
  reply["error"] = message;
  // A code passed by the caller wins over one read from the message.
  if (code) {
    reply["error_code"] = *code;
  } else if (auto own = acp_error_code(message)) {
    reply["error_code"] = std::move(*own);
  }
  return reply;
}

namespace {

const std::shared_ptr<spdlog::logger>& reply_log() {
  static const auto logger = log::logger("dorv_edge_core::ws::acp");
  return logger;
}

// The top-level member of `reply` with the longest encoding ("" for none).
std::string longest_member(const Json& reply) {
  std::string name;
  std::size_t longest = 0;
  if (!reply.is_object()) return name;
  for (const auto& [key, value] : reply.items()) {
    const std::size_t size = to_compact(value).size();
    // Only a strictly larger size replaces the current pick, so on a tie the member met first in
    // iteration order stays.
    if (name.empty() || size > longest) {
      name = key;
      longest = size;
    }
  }
  return name;
}

}  // namespace

std::string reply_too_large_text(std::string_view member) {
  return fmt::format("acp_reply_too_large: \"{}\" is too long; the reply would exceed the frame limit of {} bytes",
                     member, kOutboxMaxFrame);
}

std::optional<std::string> fit_agent_reply(std::string_view reply_action, const Json& reply) {
  std::string text = to_compact(reply);
  // The limit applies to the compact encoding's byte count, so a reply of exactly kOutboxMaxFrame
  // bytes is sent as is.
  if (text.size() <= kOutboxMaxFrame) return text;
  const std::string member = longest_member(reply);
  const Json* request_id = reply.is_object() ? json_member(reply, "request_id") : nullptr;
  std::optional<std::string> replacement;
  // Without a string request_id the error reply could not be matched to its request, so the
  // oversized reply is dropped.
  if (request_id && request_id->is_string()) {
    replacement = to_compact(build_acp_error_reply(reply_action, request_id->get_ref<const std::string&>(),
                                                   reply_too_large_text(member)));
    // The replacement quotes the member name, so a very long name can push it over the limit too;
    // then nothing is sent.
    if (replacement->size() > kOutboxMaxFrame) replacement.reset();
  }
  reply_log()->info("acp: the {} reply of {} bytes is over the frame limit because of its \"{}\"; {}", reply_action,
                    text.size(), member, replacement ? "answered with an error instead" : "it cannot be answered");
  return replacement;
}

void send_agent_reply(const OutboxSender& outbox, std::string_view reply_action, const Json& reply) {
  std::optional<std::string> text = fit_agent_reply(reply_action, reply);
  // A nullopt has already been logged by fit_agent_reply, and nothing is queued.
  if (!text) return;
  // Queued in place when there is room, so a reply is queued when its handler ends; otherwise it
  // waits, counted among the replies that make the link stop reading requests.
  outbox_send_detached(outbox, std::move(*text));
}

void send_acp_error_reply(const OutboxSender& outbox, std::string_view reply_action, std::string_view request_id,
                          std::string_view message, std::optional<std::string_view> code) {
  send_agent_reply(outbox, reply_action, build_acp_error_reply(reply_action, request_id, message, code));
}

Json build_reply_base(std::string_view reply_action, std::string_view request_id, std::string_view agent,
                      std::string_view conversation_id) {
  Json reply = Json::object();
  reply["action"] = reply_action;
  reply["request_id"] = request_id;
  reply["agent"] = agent;
  reply["conversation_id"] = conversation_id;
  return reply;
}

std::optional<RequestAgent> read_request_agent(const OutboxSender& outbox, std::string_view reply_action,
                                               const Json& request) {
  auto request_id = json_str_field(request, "request_id");
  // A request without a string request_id gets no reply at all, because no error reply could name
  // it.
  if (!request_id) return std::nullopt;
  auto agent = json_str_field(request, "agent");
  if (!agent) {
    // The error is sent before nullopt is returned, so callers only need to stop.
    send_acp_error_reply(outbox, reply_action, *request_id, kNoAgentId, kAgentMissing);
    return std::nullopt;
  }
  return RequestAgent{std::move(*request_id), std::move(*agent)};
}

std::optional<AgentConversation> read_agent_conversation(const OutboxSender& outbox, std::string_view reply_action,
                                                         const Json& request) {
  auto head = read_request_agent(outbox, reply_action, request);
  if (!head) return std::nullopt;
  auto conversation = json_str_field(request, "conversation_id");
  if (!conversation) {
    send_acp_error_reply(outbox, reply_action, head->request_id, kNoConversationId, kConversationMissing);
    return std::nullopt;
  }
  return AgentConversation{std::move(head->request_id), std::move(head->agent), std::move(*conversation)};
}

rt::Task<Result<std::shared_ptr<acp::AgentRuntime>>> find_running_agent(const std::string& agent_id) {
  {
    // The block scopes end each table's lock before the next is taken, so the two locks are never
    // held together.
    auto& runtimes = acp::agent_runtime_table();
    auto guard = co_await runtimes.mutex.lock();
    // A running runtime wins over any slot entry with the same id.
    if (auto it = runtimes.entries.find(agent_id); it != runtimes.entries.end()) co_return it->second;
  }
  std::optional<std::string> slot_error;
  {
    auto& slots = acp::agent_slot_table();
    auto guard = co_await slots.mutex.lock();
    if (auto it = slots.entries.find(agent_id); it != slots.entries.end()) slot_error = acp::agent_slot_error(it->second);
  }
  // A slot entry's own error text is returned unchanged; with no entry in either table, a generic
  // error naming the id is returned.
  if (slot_error) co_return Err(std::move(*slot_error));
  co_return Err(fmt::format("no such ACP agent running: {}", agent_id));
}

std::optional<acp::PermitPool::Permit> take_management_permit(acp::AgentRuntime& agent) {
  return agent.management_calls.try_take();
}

}  // namespace dorv::edge::ws::agents
