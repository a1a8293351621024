/*
 * Builds the "tools/list" answer and the tool route table from three snapshots taken one after
 * another: the servers' tools from the output gate, a copy of the server filters, and whether the
 * active secret catalog holds an alias. Each snapshot is copied under its own lock, and that lock
 * is released before the next is taken. edge_mcp_tool_definitions therefore works on plain values
 * and takes no locks. Its route map then replaces tool_routes whole, under that table's lock; this
 * is the map that forward in tools/call reads.
 */
#include "dorv/edge/ws/edge_mcp_tools.hpp"

#include <algorithm>

#include "dorv/common/log.hpp"
#include "dorv/edge/mcp/output_gate.hpp"
#include "dorv/edge/screenshot_consent.hpp"
#include "dorv/edge/secrets/active_catalog.hpp"

namespace dorv::edge::ws {
namespace {

// The schema of a tool that takes no arguments: an object with no declared properties.
Json object_schema() { return Json{{"type", "object"}, {"properties", Json::object()}}; }

Json definition(std::string_view name, std::string_view description, Json schema) {
  return Json{{"name", name}, {"description", description}, {"inputSchema", std::move(schema)}};
}

Json secret_http_schema() {
  Json properties = Json::object();
  properties["reference"] = Json{{"type", "string"}};
  properties["url"] = Json{{"type", "string"}};
  properties["method"] = Json{{"type", "string"}, {"default", "GET"}};
  properties["headers"] = Json{{"type", "object"}, {"additionalProperties", Json{{"type", "string"}}}};
  properties["body"] = Json{{"type", "string"}, {"description", "Optional UTF-8 request body, up to 64 KiB"}};
  // Only "reference" and "url" are required, and the schema declares that no other keys are
  // allowed.
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", Json::array({"reference", "url"})},
              {"properties", std::move(properties)}};
}

Json secret_browser_schema() {
  Json properties = Json::object();
  properties["reference"] = Json{{"type", "string"}};
  properties["operation"] =
      Json{{"type", "string"}, {"enum", Json::array({"login", "action", "status", "close"})}, {"default", "login"}};
  properties["action"] = Json{{"type", "string"}};
  return Json{{"type", "object"},
              {"additionalProperties", false},
              {"required", Json::array({"reference"})},
              {"properties", std::move(properties)}};
}

constexpr std::string_view kSecretsListDescription =
    "List locally configured secret references and their explicit usage grants, never values. An alias without a "
    "grant cannot be used.";
constexpr std::string_view kSecretHttpDescription =
    "Execute an HTTPS operation using a locally granted secret reference. Edge injects authentication. Only numeric "
    "HTTP status and success are returned; service body and headers are discarded. No redirects. Use secrets_list "
    "for allowed origins, methods and exact paths.";
constexpr std::string_view kSecretBrowserDescription =
    "Use a locally configured protected browser form by secret reference. Operations: login, action (local action "
    "name), status, close. Only generated status is returned. No screenshots, page data, scripts or arbitrary "
    "navigation. Other tools are blocked until close; sessions expire after five idle minutes. Submission status "
    "does not prove authentication.";
constexpr std::string_view kScreenshotDescription =
    "Capture the user's primary screen and return it as an image, so you can see what is on their display and help "
    "with it. Use it when the user refers to something on their screen, asks for help with what they're looking at, "
    "or when seeing the screen would let you assist. Captures the whole primary display.";

}  // namespace

ToolRoutes& tool_routes() {
  // Never deleted, so no destructor runs for it at exit while tasks may still use the table.
  static auto* routes = new ToolRoutes();  // lives until the process ends
  return *routes;
}

std::pair<Json, ToolRouteMap> edge_mcp_tool_definitions(
    const std::vector<mcp::McpToolEntry>& server_tools,
    const std::unordered_map<std::string, mcp::McpServerFilter>& filters, bool secret_tools, bool screenshot) {
  Json tools = Json::array();
  ToolRouteMap routes;
  for (const auto& tool : server_tools) {
    auto filter = filters.find(tool.server);
    // Only a filter that has a tool list restricts the server's tools. For example, a list of
    // ["a"] keeps the server's "a" and drops its "b"; an empty list keeps none.
    if (filter != filters.end() && filter->second.tools) {
      const auto& offered = *filter->second.tools;
      if (std::find(offered.begin(), offered.end(), tool.name) == offered.end()) continue;
    }
    Json entry = definition(tool.name, tool.description, tool.input_schema);
    // Tags come from the server's filter and are attached only when that list is non-empty.
    if (filter != filters.end() && !filter->second.tags.empty()) entry["tags"] = filter->second.tags;
    tools.push_back(std::move(entry));
    // When two servers list the same name, both entries stay in the array, but the server
    // appearing later in server_tools takes the route.
    routes.insert_or_assign(tool.name, tool.server);
  }
  // Built-ins are appended after the server tools and get no route entry; edge_mcp_tools_call
  // matches them by name first.
  if (secret_tools) {
    tools.push_back(definition(kSecretsListTool, kSecretsListDescription, object_schema()));
    tools.push_back(definition(kSecretHttpTool, kSecretHttpDescription, secret_http_schema()));
    tools.push_back(definition(kSecretBrowserTool, kSecretBrowserDescription, secret_browser_schema()));
  }
  if (screenshot) tools.push_back(definition(kScreenshotTool, kScreenshotDescription, object_schema()));
  return {std::move(tools), std::move(routes)};
}

rt::Task<Json> edge_mcp_tools_list() {
  auto listing = mcp::mcp_list_tools_request();
  auto listed = co_await mcp::run_local_mcp_operation(std::move(listing));
  std::vector<mcp::McpToolEntry> server_tools;
  if (listed) {
    server_tools = std::move(*listed);
  } else {
    // A refused listing leaves server_tools empty, so only the built-ins are offered and the new
    // route map is empty.
    log::logger("dorv_edge_core::mcp")->warn("mcp: list_tools refused: {}", listed.error());
  }

  std::unordered_map<std::string, mcp::McpServerFilter> filters;
  {
    auto& tables = mcp::mcp_server_tables();
    auto guard = co_await tables.filters_lock.lock();
    // The filters are copied so that their lock is released before the definitions are built.
    filters = tables.filters;
  }
  bool secret_tools = false;
  {
    auto& catalog = edge_secret_catalog();
    auto guard = co_await catalog.lock.lock();
    secret_tools = !catalog.aliases.empty();
  }
  // Consent is read at listing time; the screenshot handler checks it again on each call.
  auto built = edge_mcp_tool_definitions(server_tools, filters, secret_tools, screenshot_consent());
  {
    auto& table = tool_routes();
    auto guard = co_await table.lock.lock();
    // The routes are replaced even when the listing was refused, which discards any earlier
    // routes.
    table.routes = std::move(built.second);
  }
  co_return Json{{"tools", std::move(built.first)}};
}

}  // namespace dorv::edge::ws
