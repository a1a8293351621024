// The client operations on the user's configured MCP servers, each under a time limit:
// listing every usable server's tools and resources (one server after another, each with
// `list` for all its pages), calling one tool and reading one resource (`call` each).
//
// A server is usable here unless it is a protected-browser server (those are reached only by
// the protected-browser executor). The operations work on a copy of what they need from
// `running` (the snapshot or one lookup) and never hold the table while a server works.
//
// A server that misses its limit is retired (`find_running_mcp_server`): its entry leaves
// `running`, when it still is the same start of that server, and its child is stopped; the
// next sync starts it again. Only a time-out retires; an error answer never does. The wait for
// the retired child's cleanup is bounded by `retire_wait`: a cleanup that cannot finish would
// otherwise keep the caller (and with it an output-gate permit and a `ToolGate` hold) forever.
//
// The list operations never fail: a server that errs or times out is left out of the list,
// with a log line. The call and the read answer the caller's error texts:
//   "MCP tool executor is unavailable", "call '{tool}': timed out after {n}s",
//   "call '{tool}': {library text}", "invalid MCP tool result", and the same with
//   "read '{uri}'" and "invalid MCP resource result".
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dorv/common/json.hpp"
#include "dorv/common/monotonic_clock.hpp"
#include "dorv/common/race.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/client.hpp"
#include "dorv/edge/mcp/generation.hpp"

namespace dorv::edge::mcp {

inline constexpr std::string_view kExecutorUnavailable = "MCP tool executor is unavailable";
inline constexpr std::string_view kInvalidToolResult = "invalid MCP tool result";
inline constexpr std::string_view kInvalidResourceResult = "invalid MCP resource result";

struct McpOperationLimits {
  std::chrono::seconds list{15};  // one server's tools/list or resources/list, all pages
  std::chrono::seconds call{50};  // one tools/call or resources/read
  std::chrono::milliseconds retire_wait = kStopWait;
  // The clock the retire wait is measured on; none: the system's. Tests stand it still.
  std::shared_ptr<rt::MonotonicClock> clock;
};

// The limits every operation uses; tests shorten them.
McpOperationLimits mcp_operation_limits();
void set_mcp_operation_limits(const McpOperationLimits& limits);

// One usable running server, copied out of `running` while it was locked.
struct McpServerSnapshot {
  std::string id;
  std::string name;
  std::shared_ptr<McpSession> peer;
  std::shared_ptr<McpGeneration> generation;
};

struct McpToolEntry {
  std::string server;
  std::string name;
  std::string description;  // "" when the server gave none
  Json input_schema;        // always an object ({} when the server's is not one)
};

struct McpResourceEntry {
  std::string server;
  std::string uri;
  std::string name;
  std::optional<std::string> title;
  std::optional<std::string> description;
  std::optional<std::string> mime_type;
};

// A tools/call result: its content items and whether it is marked as an error. The result's
// other members ("structuredContent", "_meta") are dropped.
struct McpToolCallOutput {
  Json content;  // an array of objects, each with a text "type"
  bool is_error = false;
};

// The usable running servers, in the table's iteration order.
rt::Task<std::vector<McpServerSnapshot>> usable_mcp_servers();

rt::Task<std::vector<McpToolEntry>> mcp_list_tools_request();
rt::Task<std::vector<McpResourceEntry>> mcp_list_resources_request();
// Sends `arguments` only when it is a JSON object; any other value calls without arguments.
rt::Task<Result<McpToolCallOutput>> mcp_call_tool_request(std::string server_id, std::string tool, Json arguments);
// The server's read result, passed through as the object it is.
rt::Task<Result<Json>> mcp_read_resource_request(std::string server_id, std::string uri);

// Retires a server after a time-out: removes the entry of `id` when it still holds this very
// `generation` (a newer start is left alone), then stops that generation's child and waits for
// its cleanup, at most `retire_wait` (a warning after that; the caller goes on).
rt::Task<void> find_running_mcp_server(std::string id, std::shared_ptr<McpGeneration> generation);

// Runs `request` against a deadline `limit` from now: its result, or nullopt when the deadline
// passed first (the request is then cancelled). A completed request is never reported late.
template <class T>
rt::Task<std::optional<T>> deadline_after_secs(std::chrono::seconds limit, rt::Task<T> request) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, limit);
  auto expiry = timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
  auto raced = rt::race(std::move(request), std::move(expiry));  // never a bare `||` here (race.hpp)
  auto first = co_await std::move(raced);
  if (first.index() == 0) co_return std::move(std::get<0>(first));
  co_return std::nullopt;
}

// The "text" members of a content array's text items, in order, joined with a line feed.
// Items of any other shape are skipped; a value that is not an array gives "".
std::string join_text_content(const Json& content);

}  // namespace dorv::edge::mcp
