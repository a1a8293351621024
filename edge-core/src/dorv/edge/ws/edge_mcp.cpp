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

// The reply frame's text for a result or an error object: the compact encoding of
// {"action":"mcp","payload":{"jsonrpc":"2.0","id":…,"<member>":…}}, written out directly
// rather than through a tree that would copy the value only to encode it.
std::string reply_text(const Json& id, std::string_view member, const Json& value) {
  std::string text = R"({"action":"mcp","payload":{"jsonrpc":"2.0","id":)";
  text += to_compact(id);
  text += ",\"";
  text += member;
  text += "\":";
  text += to_compact(value);
  text += "}}";
  return text;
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

namespace {

// The methods whose answer needs a task (they wait for servers, gates or locks).
bool answered_by_task(std::string_view method) {
  return method == "tools/list" || method == "tools/call" || method == "resources/list" ||
         method == "resources/read";
}

// The reply frame's text, with the frame limit applied (a "tools/call" result was already fitted
// inside the call).
std::string finished_reply_text(const Json& id, std::string_view method, const Reply& reply) {
  std::string text = reply_text(id, reply.ok ? "result" : "error", reply.value);
  if (text.size() > kOutboxMaxFrame) {
    auto message = method == "resources/read" ? "resource exceeds the link's frame limit"
                                              : "reply exceeds the link's frame limit";
    text = reply_text(id, "error", error_object(method == "resources/read" ? kResourceError : kInternalError, message));
  }
  return text;
}

// The reply of a method answered from what is at hand.
Reply immediate_reply(std::string_view method, const Json* params) {
  if (method == "initialize") return result(edge_mcp_initialize_result(params ? *params : Json()));
  if (method == "ping") return result(Json::object());
  return failure(kMethodNotFound, fmt::format("Method not found: {}", method));
}

}  // namespace

std::optional<std::string> edge_mcp_immediate_reply(const Json& payload) {
  const Json* id = payload.is_object() ? json_member(payload, "id") : nullptr;
  if (!id || id->is_null()) return std::nullopt;
  const Json* method_member = json_member(payload, "method");
  std::string_view method = method_member && method_member->is_string()
                                ? std::string_view(method_member->get_ref<const std::string&>())
                                : std::string_view();
  if (answered_by_task(method)) return std::nullopt;
  return finished_reply_text(*id, method, immediate_reply(method, json_member(payload, "params")));
}

rt::Task<void> edge_mcp_dispatch(LinkContext context, OutboxSender outbox, Json payload) {
  const Json* id_member = payload.is_object() ? json_member(payload, "id") : nullptr;
  if (!id_member || id_member->is_null()) co_return;  // a notification
  Json id = *id_member;
  std::string method = json_string(payload, "method").value_or("");
  if (!answered_by_task(method)) {
    if (auto text = edge_mcp_immediate_reply(payload)) outbox_try_send(outbox, std::move(*text));
    co_return;
  }
  const Json* params_member = json_member(payload, "params");
  Json params = params_member ? *params_member : Json();

  Reply reply;
  // A tools/call result is serialised once: to see whether it fits its frame, and then sent.
  std::string fitted_text;
  if (method == "tools/list") {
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
  } else {
    reply = co_await resources_read(std::move(params));
  }

  std::string text = !fitted_text.empty() ? std::move(fitted_text) : finished_reply_text(id, method, reply);
  outbox_try_send(outbox, std::move(text));
}

}  // namespace dorv::edge::ws
