// The edge MCP server's "tools/call": the built-in tools first ("screenshot", "secrets_list",
// and the two secret executors, of which this build carries the HTTPS one), then forwarding to the
// configured server that listed the tool. Always an MCP tool result: a failure is
// {"content": [one text item], "isError": true}, never a JSON-RPC error.
//
// Every call that finishes writes one record {"tool", "durationMs", "status"[, "error"]} to the
// edge log (kind "tool") and to the host ("dorv://tool-call"). A call whose request is aborted
// (cancelled by the service, or its connection ended) writes nothing: the abort surfaces at the
// wait for the inner task, which runs on with its permit and its `ToolGate` hold.
//
// Tool arguments and results never reach the program's log.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/ws/host.hpp"

namespace dorv::edge::ws {

inline constexpr std::string_view kToolResultTooBig = "tool result exceeds the link's frame limit";

Json tool_error_result(std::string_view message);

// The router's parse merges repeated members (the last value wins), which is what forwarded
// calls get. The secret executor must refuse arguments that held a repeated member, so the
// router marks such a call's "params" with a member whose value is binary (no JSON text can
// produce one); only the secret executor looks at it.
void mark_repeated_arguments(Json& params);
bool repeated_arguments_marked(const Json& params);

// Queues the call's record for the edge log (in order; a read of the log sees it) and hands it
// to the host.
void write_tool_log_record(const LinkContext& context, std::string_view tool,
                           std::chrono::steady_clock::time_point start, const std::optional<std::string>& error);

// Whether a result can travel in one reply frame of this request.
using ReplyFits = std::function<bool(const Json& result)>;

// `params` is the request's "params" (null when absent). A result that would not fit its
// reply frame becomes the tool error "tool result exceeds the link's frame limit".
rt::Task<Json> edge_mcp_tools_call(LinkContext context, Json params, ReplyFits fits);

}  // namespace dorv::edge::ws
