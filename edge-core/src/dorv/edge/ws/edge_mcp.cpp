#include "dorv/edge/ws/edge_mcp.hpp"

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/edge/mcp/operations.hpp"
#include "dorv/edge/mcp/output_gate.hpp"
#include "dorv/edge/mcp/secret_refusal.hpp"
#include "dorv/edge/ws/edge_mcp_call.hpp"
#include "dorv/edge/ws/edge_mcp_tools.hpp"

namespace dorv::edge::ws {
namespace {

constexpr int kMethodNotFound = -32601;
constexpr int kResourceError = -32002;
constexpr int kInternalError = -32603;

Json error_object(int code, std::string_view message) { return Json{{"code", code}, {"message", message}}; }

// The reply frame's text for a result or an error object.
std::string reply_text(const Json& id, std::string_view member, const Json& value) {
  Json response = Json::object();
  response["jsonrpc"] = "2.0";
  response["id"] = id;
  response[std::string(member)] = value;
  Json frame = Json::object();
  frame["action"] = "mcp";
  frame["payload"] = std::move(response);
  return to_compact(frame);
}

// The outcome of one method: a result, or a JSON-RPC error.
struct Reply {
  bool ok = true;
  Json value;  // the result, or the error object
};

Reply result(Json value) { return Reply{true, std::move(value)}; }
Reply failure(int code, std::string_view message) { return Reply{false, error_object(code, message)}; }

rt::Task<std::optional<std::string>> resource_route(const std::string& uri) {
  auto& table = resource_routes();
  auto guard = co_await table.lock.lock();
  auto it = table.routes.find(uri);
  if (it == table.routes.end()) co_return std::nullopt;
  co_return it->second;
}

rt::Task<Reply> resources_read(Json params) {
  std::string uri = params.is_object() ? json_string(params, "uri").value_or("") : "";
  auto server = co_await resource_route(uri);
  if (!server) {
    co_await edge_mcp_resources_list();  // refreshes the routes
    server = co_await resource_route(uri);
  }
  if (!server) co_return failure(kResourceError, fmt::format("unknown resource: {}", uri));
  if (auto refused = mcp::reject_secret_references(Json(uri)); !refused) {
    co_return failure(kResourceError, refused.error());
  }
  auto read = mcp::mcp_read_resource_request(std::move(*server), uri);
  auto answer = co_await mcp::run_local_mcp_operation(std::move(read));
  if (!answer) co_return failure(kResourceError, answer.error());
  co_return result(std::move(*answer));
}

}  // namespace

ResourceRoutes& resource_routes() {
  static auto* routes = new ResourceRoutes();  // lives until the process ends
  return *routes;
}

Json edge_mcp_initialize_result(const Json& params) {
  auto version = params.is_object() ? json_string(params, "protocolVersion") : std::nullopt;
  Json out = Json::object();
  out["protocolVersion"] = version ? *version : std::string(kEdgeMcpDefaultProtocol);
  out["capabilities"] = Json{{"tools", Json::object()}, {"resources", Json::object()}};
  out["serverInfo"] = Json{{"name", kEdgeMcpServerName}, {"version", kEdgeMcpServerVersion}};
  return out;
}

rt::Task<Json> edge_mcp_resources_list() {
  auto listing = mcp::mcp_list_resources_request();
  auto listed = co_await mcp::run_local_mcp_operation(std::move(listing));
  if (!listed) log::logger("dorv_edge_core::mcp")->warn("mcp: list_resources refused: {}", listed.error());
  Json resources = Json::array();
  std::unordered_map<std::string, std::string> routes;
  if (listed) {
    for (auto& entry : *listed) {
      routes.insert_or_assign(entry.uri, entry.server);
      Json resource = Json::object();
      resource["uri"] = std::move(entry.uri);
      resource["name"] = std::move(entry.name);
      if (entry.title) resource["title"] = std::move(*entry.title);
      if (entry.description) resource["description"] = std::move(*entry.description);
      if (entry.mime_type) resource["mimeType"] = std::move(*entry.mime_type);
      resources.push_back(std::move(resource));
    }
  }
  {
    auto& table = resource_routes();
    auto guard = co_await table.lock.lock();
    table.routes = std::move(routes);
  }
  co_return Json{{"resources", std::move(resources)}};
}

rt::Task<void> edge_mcp_dispatch(LinkContext context, OutboxSender outbox, Json payload) {
  const Json* id_member = payload.is_object() ? json_member(payload, "id") : nullptr;
  if (!id_member || id_member->is_null()) co_return;  // a notification
  Json id = *id_member;
  std::string method = json_string(payload, "method").value_or("");
  const Json* params_member = json_member(payload, "params");
  Json params = params_member ? *params_member : Json();

  Reply reply;
  // A tools/call result is serialised once: to see whether it fits its frame, and then sent.
  std::string fitted_text;
  if (method == "initialize") {
    reply = result(edge_mcp_initialize_result(params));
  } else if (method == "ping") {
    reply = result(Json::object());
  } else if (method == "tools/list") {
    reply = result(co_await edge_mcp_tools_list());
  } else if (method == "tools/call") {
    ReplyFits fits = [&id, &fitted_text](const Json& answer) {
      fitted_text = reply_text(id, "result", answer);
      return fitted_text.size() <= kOutboxMaxFrame;
    };
    auto call = edge_mcp_tools_call(context, std::move(params), std::move(fits));
    auto answer = co_await std::move(call);
    // A result that did not fit was replaced by a small tool error: that one is serialised below.
    if (fitted_text.size() > kOutboxMaxFrame) fitted_text.clear();
    reply = result(std::move(answer));
  } else if (method == "resources/list") {
    reply = result(co_await edge_mcp_resources_list());
  } else if (method == "resources/read") {
    reply = co_await resources_read(std::move(params));
  } else {
    reply = failure(kMethodNotFound, fmt::format("Method not found: {}", method));
  }

  std::string text =
      !fitted_text.empty() ? std::move(fitted_text) : reply_text(id, reply.ok ? "result" : "error", reply.value);
  if (text.size() > kOutboxMaxFrame) {
    // (A "tools/call" result was already fitted inside the call, with its record.)
    auto message = method == "resources/read" ? "resource exceeds the link's frame limit"
                                              : "reply exceeds the link's frame limit";
    text = reply_text(id, "error", error_object(method == "resources/read" ? kResourceError : kInternalError, message));
  }
  outbox_try_send(outbox, std::move(text));
}

}  // namespace dorv::edge::ws
