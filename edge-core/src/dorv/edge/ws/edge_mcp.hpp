// The edge's own MCP server, reached by the service with "mcp" frames over the link.
//
// `edge_mcp_dispatch` is the body of one relayed request's task: it reads the JSON-RPC message,
// serves "initialize", "ping", "tools/list", "tools/call", "resources/list" and
// "resources/read" (anything else: -32601 "Method not found: {}") and queues at most one reply
// frame {"action":"mcp","payload":{"jsonrpc":"2.0","id":…,"result"|"error":…}}, the id exactly
// as received. A payload that is not an object, or has no id or a null id, is a notification:
// nothing is done and nothing is sent.
//
// A reply larger than the outbox's frame limit is never queued (the outbox would refuse it and
// end the connection): a "tools/call" answers the tool error "tool result exceeds the link's
// frame limit", a "resources/read" -32002 "resource exceeds the link's frame limit", anything
// else -32603 "reply exceeds the link's frame limit"; the connection stays up.
//
// An aborted task sends nothing: aborts propagate out of every wait.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws {

inline constexpr std::string_view kEdgeMcpServerName = "dorv-desktop";
inline constexpr std::string_view kEdgeMcpServerVersion = "0.26.0";
inline constexpr std::string_view kEdgeMcpDefaultProtocol = "2025-06-18";

// Resource URI -> id of the configured server that listed it; replaced whole by every listing.
struct ResourceRoutes {
  rt::AsyncMutex lock;
  std::unordered_map<std::string, std::string> routes;  // guarded by `lock`
};
ResourceRoutes& resource_routes();

rt::Task<void> edge_mcp_dispatch(LinkContext context, OutboxSender outbox, Json payload);

// The reply frame's text of a request answered without waiting for anything ("initialize",
// "ping" and a method this server does not have), exactly what `edge_mcp_dispatch` would
// queue for it; none for a notification and for the methods that need a task. The router
// answers these inline, on the connection's own thread, without starting a task.
std::optional<std::string> edge_mcp_immediate_reply(const Json& payload);

Json edge_mcp_initialize_result(const Json& params);

// {"resources": [...]} through the output gate; a refusal is logged ("mcp: list_resources
// refused: {}") and lists nothing. Replaces `ResourceRoutes` (a refusal empties it).
rt::Task<Json> edge_mcp_resources_list();

}  // namespace dorv::edge::ws
