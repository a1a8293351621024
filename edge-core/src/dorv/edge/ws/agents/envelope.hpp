// What every handler of the link's agent actions shares: reading the common request fields,
// the reply envelope, the error reply with its stable error code, the lookup of the running
// agent and the per-agent permit of management calls.
//
// Requests are the service's JSON objects; replies are JSON objects whose keys keep their
// insertion order. Every reply carries "action" (the handler's reply action, not the request's
// "type") and the request's "request_id". A request without a text "request_id" gets no reply:
// nothing could correlate it.
//
// Error replies are {"action", "request_id", "error", "error_code"} in that order; the code is
// the caller's, or else the message's own prefix before its first colon when that prefix is a
// stable code ("acp_…" or "auth_profile_…"), or absent. Error texts of the agent runtime and
// the journal travel unchanged, so the service can match on their codes.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::agents {

// Error texts and codes of malformed requests.
inline constexpr std::string_view kNoAgentId = "no agent id in the request";
inline constexpr std::string_view kAgentMissing = "acp_agent_missing";
inline constexpr std::string_view kNoConversationId = "no conversation id in the request";
inline constexpr std::string_view kConversationMissing = "acp_conversation_missing";

// The text member `key` of `object`: only a JSON string counts; absent, null, numbers,
// booleans, arrays and objects read as absent. An empty string is present.
std::optional<std::string> json_str_field(const Json& object, std::string_view key);

// The stable code of an error message: its text before the first colon when that is at least
// 4 bytes beginning "acp_" or at least 13 bytes beginning "auth_profile_" (byte-exact,
// case-sensitive); none otherwise, and none without a colon.
std::optional<std::string> acp_error_code(std::string_view message);

// The error reply: "action", "request_id", "error" (the message as given), then "error_code":
// `code` when given, else the message's own code, else left out.
Json build_acp_error_reply(std::string_view reply_action, std::string_view request_id, std::string_view message,
                           std::optional<std::string_view> code = std::nullopt);

// Queues one reply of an agent action (`reply_action` names it in the log). The reply waits for
// room the way a turn's closing frame does (`outbox_send`: half the queue, in line, as long as
// the writer drains), so that no burst of requests can overflow the outbox and close the link;
// when that room is free it is queued at once, otherwise a task of its own waits
// (`outbox_send_detached`, whose waiting bytes hold the link's reading back), and the caller
// goes on. A reply
// whose text would exceed the frame limit is replaced by the action's error reply
// `kReplyTooLarge` naming its longest member (logged once at info); one that cannot be answered
// even so (its "request_id" alone is too long) is logged and dropped. Either way the link stays.
void send_agent_reply(const OutboxSender& outbox, std::string_view reply_action, const Json& reply);

// The text to send for `reply` under the rules of `send_agent_reply`: the reply, its
// replacement, or none. For senders with their own waiting path (a turn's frames).
std::optional<std::string> fit_agent_reply(std::string_view reply_action, const Json& reply);

// "acp_reply_too_large: …" filled with the longest member of the refused reply.
std::string reply_too_large_text(std::string_view member);

// Builds the error reply and sends it with `send_agent_reply`.
void send_acp_error_reply(const OutboxSender& outbox, std::string_view reply_action, std::string_view request_id,
                          std::string_view message, std::optional<std::string_view> code = std::nullopt);

// "action", "request_id", "agent", "conversation_id", in that order.
Json build_reply_base(std::string_view reply_action, std::string_view request_id, std::string_view agent,
                      std::string_view conversation_id);

struct RequestAgent {
  std::string request_id;
  std::string agent;
};

struct AgentConversation {
  std::string request_id;
  std::string agent;
  std::string conversation_id;
};

// The request id and the agent id. Without a request id: nothing is sent. Without an agent:
// the error reply "no agent id in the request" ("acp_agent_missing") is sent. Either way none.
std::optional<RequestAgent> read_request_agent(const OutboxSender& outbox, std::string_view reply_action,
                                               const Json& request);

// `read_request_agent`, then the conversation id: without one the error reply "no conversation
// id in the request" ("acp_conversation_missing") is sent and the result is none.
std::optional<AgentConversation> read_agent_conversation(const OutboxSender& outbox, std::string_view reply_action,
                                                         const Json& request);

// The running agent of that id: from the runtime table; else the error of its slot in the slot
// table; else "no such ACP agent running: {}". The two tables' locks are taken one after the
// other, each only for its lookup, never together.
rt::Task<Result<std::shared_ptr<acp::AgentRuntime>>> find_running_agent(const std::string& agent_id);

// One permit of the agent's management calls, taken without waiting; none when the semaphore
// is closed or has no free permit (answer `acp::kManagementCapacityExceeded` then).
std::optional<acp::PermitPool::Permit> take_management_permit(acp::AgentRuntime& agent);

}  // namespace dorv::edge::ws::agents
