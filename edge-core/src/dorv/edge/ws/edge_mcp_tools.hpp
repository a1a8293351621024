// The edge MCP server's tool catalog ("tools/list"): the tools of the user's running servers,
// filtered by each server's configured tool list and tagged with its tags, then the built-in
// tools that can work right now (the three secret tools while the active secret catalog holds
// an alias, the screenshot while the user consents). Every listing replaces `ToolRoutes`, the
// map from a tool name to the server that serves it, which "tools/call" forwards by.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/server_set.hpp"

namespace dorv::edge::ws {

// The built-in tools' names, matched before any server's tool of the same name.
inline constexpr std::string_view kScreenshotTool = "screenshot";
inline constexpr std::string_view kSecretsListTool = "secrets_list";
inline constexpr std::string_view kSecretHttpTool = "secret_http_request";
inline constexpr std::string_view kSecretBrowserTool = "secret_browser";

using ToolRouteMap = std::unordered_map<std::string, std::string>;  // tool name -> server id

struct ToolRoutes {
  rt::AsyncMutex lock;
  ToolRouteMap routes;  // guarded by `lock`
};
ToolRoutes& tool_routes();

// Pure: the "tools" array and the new route map. A server's tool list of [] offers none of its
// tools; no list, or a server without filters, offers all. "tags" only when not empty. Two
// servers offering one name are both listed; the later one's route wins.
std::pair<Json, ToolRouteMap> edge_mcp_tool_definitions(
    const std::vector<mcp::McpToolEntry>& server_tools,
    const std::unordered_map<std::string, mcp::McpServerFilter>& filters, bool secret_tools, bool screenshot);

// {"tools": [...]}, through the output gate; a refusal is logged ("mcp: list_tools refused: {}")
// and lists the due built-ins only. Replaces `ToolRoutes` (a refusal empties it).
rt::Task<Json> edge_mcp_tools_list();

}  // namespace dorv::edge::ws
