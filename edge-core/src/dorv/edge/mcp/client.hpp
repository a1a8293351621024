// `McpSession`: our MCP client over one `ObservedTransport` (no MCP library exists for C++).
//
// A session is started with `McpSession::start`, which runs the task that serves the
// transport: it reads the server's messages, matches each answer to its waiting request,
// answers the server's "ping" with {} and every other server request with -32601, and hands
// protocol notifications to the handler given at start. Many tasks may have requests in flight
// at once; ids are integers counted from 1.
//
// The session is served on `mcp_session_executor()`. Requests may be made from any executor.
//
// Guarantees:
// - A request that is abandoned (its deadline passed, or its task was aborted) is forgotten at
//   once and the server is sent "notifications/cancelled" for it; a late answer is dropped.
//   Deadlines need no timer per request: the session keeps them in order and one timer of its
//   own wakes for the earliest. An answer that arrived before the request saw its deadline pass
//   is kept (a completed request is never reported late). The deadline covers the wait for the
//   writer too, so a server that stops reading its input cannot hold a request past it.
// - When the session ends (end of the server's output, `cancel`, or a failure of its task),
//   every request still waiting fails at once with "MCP server closed the connection", and
//   the transport is closed (the child's input closed, the child given its grace, then killed).
// - `wait_ended` returns once that is all done; it tells whether the task ended normally (a
//   failure inside the task, such as a throwing notification handler, is not normal).
//
// Error texts: "MCP error {code}: {message}" for an error answer, "MCP server closed the
// connection", "unsupported protocol version: {}", "initialize timed out after {}s".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/steady_timer.hpp>

#include <queue>
#include <utility>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/transport.hpp"

namespace dorv::edge::mcp {

// Our implementation as named to servers in the initialize request.
inline constexpr std::string_view kClientName = "dorv-desktop";
inline constexpr std::string_view kClientVersion = "1.0.0";
inline constexpr std::string_view kClosedText = "MCP server closed the connection";
inline constexpr std::chrono::seconds kInitializeLimit{60};

enum class McpErrorKind {
  Closed,    // the session ended before an answer
  TimedOut,  // the deadline passed; the request was cancelled
  Remote,    // the server answered with an error
  Protocol,  // an answer of the wrong shape
};

struct McpError {
  McpErrorKind kind;
  std::string text;
};

using McpResult = std::expected<Json, McpError>;
using NotificationHandler = std::function<void(const std::string& method, const Json& params)>;

class McpSession : public std::enable_shared_from_this<McpSession> {
 public:
  static std::shared_ptr<McpSession> start(std::unique_ptr<ObservedTransport> transport,
                                           NotificationHandler on_notification = {});
  ~McpSession();

  // Sends `method` with `params` (null: none) and waits for the answer's "result", the
  // deadline (an error of kind TimedOut, "{method} timed out") or the end of the session.
  rt::Task<McpResult> request(std::string method, Json params,
                              std::optional<std::chrono::steady_clock::time_point> deadline = std::nullopt);
  rt::Task<Status> notify(std::string method, Json params);

  // Asks the serving task to stop; the session then ends as described above.
  void cancel();
  bool ended() const { return ended_.is_set(); }
  rt::Task<bool> wait_ended();

  // Requests that are waiting for their answer.
  std::size_t pending_count() const;

 private:
  struct Pending;
  using Signal = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;

  McpSession(std::unique_ptr<ObservedTransport> transport, NotificationHandler on_notification);
  static rt::Task<void> serve(std::shared_ptr<McpSession> self);
  rt::Task<void> read_loop();
  rt::Task<void> expire_deadlines();
  void add_deadline(std::chrono::steady_clock::time_point deadline, std::int64_t id);
  rt::Task<void> guarded_read_loop();
  rt::Task<void> answer_server_request(Json message);
  void deliver(std::int64_t id, McpResult result);
  void fail_all_pending();
  void abandon(std::int64_t id);

  std::unique_ptr<ObservedTransport> transport_;
  NotificationHandler on_notification_;
  Signal cancel_signal_;
  rt::AsyncEvent ended_;
  std::atomic<bool> ended_normally_{true};

  mutable std::mutex mutex_;
  bool closed_ = false;
  std::int64_t next_id_ = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<Pending>> pending_;

  // The deadlines of requests, earliest on top; an entry whose request has ended stays until
  // its time (it then finds nothing). `armed_` is when the timer wakes next (none: idle).
  using Deadline = std::pair<std::chrono::steady_clock::time_point, std::int64_t>;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadlines_;  // guarded by mutex_
  std::optional<std::chrono::steady_clock::time_point> armed_;                       // guarded by mutex_
  boost::asio::steady_timer deadline_timer_;  // used on the session's executor only
};

// The start-up handshake: "initialize" (offering `kLatestProtocolVersion`, no capabilities,
// our client information), its answer, then "notifications/initialized". Answers the
// server's initialize result. After `limit` without an answer: "initialize timed out after
// {}s" (the session is left for the caller to end).
rt::Task<Result<Json>> initialize_session(std::shared_ptr<McpSession> session,
                                          std::chrono::milliseconds limit = kInitializeLimit);

}  // namespace dorv::edge::mcp
