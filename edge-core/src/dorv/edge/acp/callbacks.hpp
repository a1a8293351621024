// What an ACP channel hands to its owner: the agent's requests to this program, its
// notifications and the lines it wrote that are not JSON.
//
// Guarantees:
// - `AgentCallbacks` is shared by the channel and every callback task it starts, so every
//   operation may run on any thread, concurrently with the others.
// - The base class answers as `RefusingCallbacks` does, the one implementation this program
//   has: every request is refused with -32601 "Method not found" (no data), every
//   notification is dropped, and lines that are not JSON are never logged.
// - A request job owns the method name, the params and its shared reference to the callbacks;
//   dropping the job unrun releases all three.
// - `handle_notification` runs on the channel's own task, between two lines: it must not block.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"

namespace dorv::edge::acp {

// A JSON-RPC error value as answered to the agent.
struct RpcError {
  std::int32_t code = -32603;
  std::string message;
  std::optional<Json> data;

  static RpcError parse_error();       // -32700 "Parse error"
  static RpcError invalid_request();   // -32600 "Invalid request"
  static RpcError method_not_found();  // -32601 "Method not found"
  static RpcError invalid_params();    // -32602 "Invalid params"
  static RpcError internal_error();    // -32603 "Internal error"
  // -32603 "Internal error" with data {"reason": reason}.
  static RpcError internal_reason(std::string reason);
};

// {"code", "message"[, "data"]}, in that order.
Json rpc_error_to_json(const RpcError& error);

// What a request to this program is answered with: a result value or an error.
using RpcOutcome = std::expected<Json, RpcError>;

// One agent-to-client request, ready to be answered on the blocking pool (it may block).
using RequestJob = std::move_only_function<RpcOutcome()>;

class AgentCallbacks {
 public:
  virtual ~AgentCallbacks() = default;

  // The answer to one request, computed at once.
  virtual RpcOutcome answer_request(std::string_view method, const Json& params);
  // The job that answers one request; the channel runs it on the blocking pool. The default
  // job answers as `answer_request` does.
  virtual RequestJob handle_request(std::shared_ptr<AgentCallbacks> self, std::string method, Json params);
  // One notification (params null when the message had none).
  virtual void handle_notification(std::string_view method, Json params);
  // Whether lines that are not JSON are logged (at debug level).
  virtual bool log_ignored_lines() const;
};

// The callbacks object every channel of this program receives.
class RefusingCallbacks final : public AgentCallbacks {};

std::shared_ptr<AgentCallbacks> refusing_callbacks();

}  // namespace dorv::edge::acp
