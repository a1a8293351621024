// The JSON-RPC 2.0 message model of MCP, as the client side of a server's connection sees it.
//
// `classify_mcp_message` sorts one decoded line from a server into what the client does with
// it: a response (to one of our requests), a request of the server, a notification, an
// unknown notification (skipped without reply) or an invalid message (answered with -32600
// "Invalid request"). The protocol's method and notification names are listed here once.
//
// Ids of our own requests are integers; a server's request may use an integer or a string id.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"

namespace dorv::edge::mcp {

inline constexpr int kInvalidRequestCode = -32600;
inline constexpr int kMethodNotFoundCode = -32601;
inline constexpr std::string_view kInvalidRequestMessage = "Invalid request";
inline constexpr std::string_view kMethodNotFoundMessage = "Method not found";

// The protocol versions this client understands, newest first; the first is offered.
inline constexpr std::string_view kSupportedProtocolVersions[] = {"2025-11-25", "2025-06-18", "2025-03-26",
                                                                  "2024-11-05"};
inline constexpr std::string_view kLatestProtocolVersion = kSupportedProtocolVersions[0];

// Request methods of either side and notification methods of either side.
bool is_mcp_method(std::string_view method);
bool is_mcp_notification(std::string_view method);

enum class MessageKind {
  Response,             // "id" with "result" or "error"
  Request,              // "id" and "method"
  Notification,         // a protocol notification
  UnknownNotification,  // skipped without reply
  Invalid,              // answered with -32600
};

struct ClassifiedMessage {
  MessageKind kind = MessageKind::Invalid;
  // Response: the id when it is an integer (a response to anything else matches nothing).
  std::optional<std::int64_t> response_id;
};

ClassifiedMessage classify_mcp_message(const Json& message);

Json make_request(std::int64_t id, std::string_view method, Json params);
Json make_notification(std::string_view method, const Json& params);
Json make_result(const Json& id, Json result);
Json make_error(const Json& id, int code, std::string_view message);

// The id an "Invalid request" answer carries: the offending message's id when it is an
// integer, else 0.
Json invalid_request_id(const Json& message);

}  // namespace dorv::edge::mcp
