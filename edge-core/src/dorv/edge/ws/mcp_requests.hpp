// `McpRequestTracker`: one connection's table of relayed MCP request tasks.
//
// The service relays JSON-RPC requests for the edge's own MCP server over the link; each runs
// as its own task. The tracker lets the router refuse a second request with an id that is
// still running, cap the running requests at `kMaxActiveMcpRequests`, abort one request when
// the service cancels it, and abort them all when the connection ends, so that no late answer
// reaches a later connection.
//
// Guarantees:
// - Ids are keyed by their compact JSON text, and only integers and strings of at most
//   `kMaxMcpIdBytes` bytes have a key: the number 1 and the string "1" are different requests.
// - A request counts as running until its task has really finished (an aborted task too),
//   but an aborted request's id is free at once.
// - An aborted task stops at its next suspension point with `operation_aborted` and sends
//   nothing from then on; a handler must let that error propagate rather than answer it.
//
// Threads: a tracker belongs to its connection task and is used from that task only (no lock).
// The tasks themselves run on the link's executor (the connection task's strand) or, without
// one, each on a strand of its own; aborting posts the cancellation to that strand, so it is
// safe while the task is running on another thread.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge::ws {

inline constexpr std::size_t kMaxActiveMcpRequests = 32;
inline constexpr std::size_t kMaxMcpIdBytes = 256;

// The key of a JSON-RPC "id": its compact JSON text when it is an integer or a string of at
// most `kMaxMcpIdBytes` bytes (a string keeps its quotes); none for anything else (null,
// fractions, booleans, objects, arrays, longer strings) and for a missing id.
std::optional<std::string> mcp_id_key(const Json* id);

namespace detail {
struct McpTask;
}

class McpRequestTracker {
 public:
  McpRequestTracker() = default;
  McpRequestTracker(McpRequestTracker&&) noexcept = default;
  McpRequestTracker& operator=(McpRequestTracker&&) noexcept = default;
  McpRequestTracker(const McpRequestTracker&) = delete;
  McpRequestTracker& operator=(const McpRequestTracker&) = delete;
  ~McpRequestTracker();

  // Forgets every task that has finished, then every id whose task has finished.
  void reap();
  // Tasks still counted as running (call `reap` first for an exact figure).
  std::size_t running() const { return tasks_.size(); }
  bool holds(const std::string& key) const { return ids_.contains(key); }

  // Starts `task` on the runtime and records it under `key`.
  // Runs `task` on `executor` when given (it must be a strand or single-threaded), else on a
  // strand of its own.
  void start(std::string key, rt::Task<void> task, const boost::asio::any_io_executor& executor = {});
  // Aborts the request of `key` and frees its id; false when no running request has it.
  bool abort(const std::string& key);

 private:
  friend void abort_active_mcp_requests(McpRequestTracker tracker);
  void abort_all();

  std::vector<std::shared_ptr<detail::McpTask>> tasks_;
  std::unordered_map<std::string, std::shared_ptr<detail::McpTask>> ids_;
};

// Ends one connection's relayed requests: every task still running is aborted (none of them
// answers any more) and the tracker is dropped; then, detached, the protected-browser session
// slot is emptied and its session closed. Returns at once; the tasks finish on their own.
void abort_active_mcp_requests(McpRequestTracker tracker);

}  // namespace dorv::edge::ws
