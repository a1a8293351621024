/*
 * Sorts one decoded JSON-RPC message from a server into a MessageKind and builds the client's
 * outgoing requests, notifications, results and errors. `classify_mcp_message` checks a text
 * "method" first and only then the response shape, so a message that has both a method and a
 * "result" is judged as a request or notification. A message matching none of its cases keeps the
 * default kind Invalid. The name tables are searched linearly with `std::find`. Every builder
 * stamps "jsonrpc": "2.0", and the request and notification builders leave out "params" when it is
 * null.
 */
#include "dorv/edge/mcp/jsonrpc.hpp"

#include <algorithm>
#include <array>

namespace dorv::edge::mcp {
namespace {

// Requests of either side.
constexpr std::array<std::string_view, 20> kMethods = {
    "initialize",     "ping",           "completion/complete",    "logging/setLevel",
    "prompts/get",    "prompts/list",   "resources/list",         "resources/templates/list",
    "resources/read", "resources/subscribe", "resources/unsubscribe", "tools/call",
    "tools/list",     "tasks/get",      "tasks/result",           "tasks/list",
    "tasks/cancel",   "sampling/createMessage", "roots/list",     "elicitation/create",
};

constexpr std::array<std::string_view, 11> kNotifications = {
    "notifications/cancelled",
    "notifications/initialized",
    "notifications/progress",
    "notifications/message",
    "notifications/resources/updated",
    "notifications/resources/list_changed",
    "notifications/tools/list_changed",
    "notifications/prompts/list_changed",
    "notifications/roots/list_changed",
    "notifications/elicitation/complete",
    "notifications/tasks/status",
};

bool valid_id(const Json& id) { return id.is_number_integer() || id.is_string(); }

// Only "code" (integer) and "message" (string) are checked; an extra "data" member or any other
// member is allowed.
bool valid_error(const Json& error) {
  if (!error.is_object()) return false;
  const Json* code = json_member(error, "code");
  const Json* message = json_member(error, "message");
  return code && code->is_number_integer() && message && message->is_string();
}

}  // namespace

bool is_mcp_method(std::string_view method) {
  // Notification names count as methods too, so a known notification without an id gets past the
  // unknown-method test in `classify_mcp_message`.
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end() || is_mcp_notification(method);
}

bool is_mcp_notification(std::string_view method) {
  return std::find(kNotifications.begin(), kNotifications.end(), method) != kNotifications.end();
}

ClassifiedMessage classify_mcp_message(const Json& message) {
  ClassifiedMessage out;
  // Arrays (JSON-RPC batches) and scalars are never objects, so they stay Invalid.
  if (!message.is_object()) return out;
  const Json* method = json_member(message, "method");
  const Json* id = json_member(message, "id");
  const Json* params = json_member(message, "params");
  const auto version = json_string(message, "jsonrpc");

  if (method && method->is_string()) {
    const auto& name = method->get_ref<const std::string&>();
    // Unknown notifications are skipped whatever else is wrong with them, an "id" included: a
    // "notifications/…" method that the protocol does not name is never answered.
    const bool unknown_notification = name.starts_with("notifications/") && !is_mcp_notification(name);
    // No "jsonrpc" check runs before this, so {"method":"foo"} with no id is skipped at once,
    // whereas {"method":"foo","id":1} goes on and can become a Request with a name that is not in
    // either table.
    if (unknown_notification || (!id && !is_mcp_method(name))) {
      out.kind = MessageKind::UnknownNotification;
      return out;
    }
    if (version != "2.0") return out;
    if (params && !params->is_object()) return out;
    // With an id the message is a Request whenever the id is valid, even when the name is a
    // notification's; a bad id leaves it Invalid.
    if (id) {
      if (valid_id(*id)) out.kind = MessageKind::Request;
      return out;
    }
    // Only known names get here; a request name sent without an id, such as "ping", is not a
    // notification and stays Invalid.
    if (is_mcp_notification(name)) out.kind = MessageKind::Notification;
    return out;
  }
  if (method) return out;  // a method that is not text

  if (version != "2.0" || !id || !valid_id(*id)) return out;
  const Json* result = json_member(message, "result");
  const Json* error = json_member(message, "error");
  // Exactly one of "result" and "error" must be present; both present or both absent is Invalid.
  if ((result == nullptr) == (error == nullptr)) return out;
  if (error && !valid_error(*error)) return out;
  out.kind = MessageKind::Response;
  // A string id still gives a Response, but with `response_id` empty.
  if (id->is_number_integer()) out.response_id = id->get<std::int64_t>();
  return out;
}

Json make_request(std::int64_t id, std::string_view method, Json params) {
  Json message = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}};
  // A null `params` means "no params"; an empty object is still sent as "params": {}.
  if (!params.is_null()) message["params"] = std::move(params);
  return message;
}

Json make_notification(std::string_view method, const Json& params) {
  Json message = {{"jsonrpc", "2.0"}, {"method", method}};
  if (!params.is_null()) message["params"] = params;
  return message;
}

Json make_result(const Json& id, Json result) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json make_error(const Json& id, int code, std::string_view message) {
  return Json{{"jsonrpc", "2.0"}, {"id", id}, {"error", Json{{"code", code}, {"message", message}}}};
}

Json invalid_request_id(const Json& message) {
  if (message.is_object()) {
    const Json* id = json_member(message, "id");
    if (id && id->is_number_integer()) return *id;
  }
  // Both a missing id and a string id give 0.
  return 0;
}

}  // namespace dorv::edge::mcp
