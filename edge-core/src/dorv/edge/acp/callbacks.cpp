#include "dorv/edge/acp/callbacks.hpp"

#include <utility>

#include "dorv/common/json_untrusted.hpp"

namespace dorv::edge::acp {

RpcError RpcError::parse_error() { return {-32700, "Parse error", std::nullopt}; }
RpcError RpcError::invalid_request() { return {-32600, "Invalid request", std::nullopt}; }
RpcError RpcError::method_not_found() { return {-32601, "Method not found", std::nullopt}; }
RpcError RpcError::invalid_params() { return {-32602, "Invalid params", std::nullopt}; }
RpcError RpcError::internal_error() { return {-32603, "Internal error", std::nullopt}; }
RpcError RpcError::internal_reason(std::string reason) {
  Json data = Json::object();
  data["reason"] = std::move(reason);
  return {-32603, "Internal error", std::move(data)};
}

Json rpc_error_to_json(const RpcError& error) {
  Json out = Json::object();
  out["code"] = error.code;
  out["message"] = error.message;
  if (error.data) out["data"] = *error.data;
  return out;
}

RpcOutcome AgentCallbacks::answer_request(std::string_view, const Json&) {
  return std::unexpected(RpcError::method_not_found());
}

RequestJob AgentCallbacks::handle_request(std::shared_ptr<AgentCallbacks> self, std::string method, Json params) {
  return [self = std::move(self), method = std::move(method), params = std::move(params)]() mutable {
    RpcOutcome outcome = self->answer_request(method, params);
    release_json(params);  // params of megabytes go without a copy
    return outcome;
  };
}

void AgentCallbacks::handle_notification(std::string_view, Json params) { release_json(params); }

bool AgentCallbacks::log_ignored_lines() const { return false; }

std::shared_ptr<AgentCallbacks> refusing_callbacks() { return std::make_shared<RefusingCallbacks>(); }

}  // namespace dorv::edge::acp
