// `McpGeneration`: one started MCP server child with its client session, and the one cleanup
// that ends them.
//
// The record is shared by the running server's entry, the cleanup task and anyone waiting for
// the child to be gone. The cleanup starts at most once (`begin_generation_cleanup`, from
// whichever comes first: releasing the entry, a stop, a retire), runs detached, cancels the
// session (whose end closes the child's input, waits its grace and kills it) and then sets
// `done`, which wakes every waiter, also later ones. When the session task failed or the
// child's end could not be confirmed, "mcp: child cleanup did not complete; output remains
// excluded" is logged and `done` stays false for good.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/monotonic_clock.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/client.hpp"
#include "dorv/edge/mcp/transport.hpp"

namespace dorv::edge::mcp {

inline constexpr std::chrono::milliseconds kStopWait{3000};

struct McpGeneration {
  McpGeneration(std::shared_ptr<McpSession> session, std::shared_ptr<ChildWatch> watch)
      : child(std::move(watch)), pending_session(std::move(session)) {}

  rt::AsyncEvent done;
  std::shared_ptr<ChildWatch> child;  // the child's group and whether its end was confirmed

  std::mutex pending_mutex;
  std::shared_ptr<McpSession> pending_session;  // taken by the first cleanup
};

// Starts the cleanup unless it has started; never waits.
void begin_generation_cleanup(const std::shared_ptr<McpGeneration>& generation);

// Begins the cleanup if needed and waits until `done` (without a limit of its own).
rt::Task<void> cancel_running_service(std::shared_ptr<McpGeneration> generation);

// Runs `task` against a deadline `limit` from now: true when it completed in time. A task that
// completed is never reported as elapsed.
rt::Task<bool> run_with_deadline(rt::Task<void> task, std::chrono::milliseconds limit);
// The same, with the limit measured on `clock`.
rt::Task<bool> run_with_deadline(rt::Task<void> task, std::chrono::milliseconds limit, rt::MonotonicClock& clock);

inline rt::Task<bool> deadline_after_3s(rt::Task<void> task) { return run_with_deadline(std::move(task), kStopWait); }

}  // namespace dorv::edge::mcp
