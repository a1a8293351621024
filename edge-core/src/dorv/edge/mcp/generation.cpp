/*
 * Ends one MCP server generation at most once, lets callers wait for that end, and races a task
 * against a deadline. begin_generation_cleanup takes the pending session under the mutex, so only
 * the first caller spawns the detached cleanup. The cleanup cancels the session, awaits its end
 * and sets `done` only when the session ended normally and the child's exit is confirmed.
 * Otherwise `done` is never set.
 */
#include "dorv/edge/mcp/generation.hpp"

#include "dorv/common/log.hpp"
#include "dorv/common/race.hpp"

namespace dorv::edge::mcp {
namespace {

const auto& logger() {
  static auto instance = log::logger("dorv_edge_core::mcp::generation");
  return instance;
}

rt::Task<void> cleanup(std::shared_ptr<McpSession> session, std::shared_ptr<McpGeneration> generation) {
  bool normal = true;
  if (session) {
    session->cancel();
    normal = co_await session->wait_ended();
  }
  // With no session to end, `normal` stays true, so only the child's confirmed exit decides.
  if (normal && generation->child->exited.load()) {
    generation->done.set();
  } else {
    logger()->error("mcp: child cleanup did not complete; output remains excluded");
  }
}

}  // namespace

void begin_generation_cleanup(const std::shared_ptr<McpGeneration>& generation) {
  std::shared_ptr<McpSession> session;
  {
    std::lock_guard lock(generation->pending_mutex);
    if (!generation->pending_session) return;  // a cleanup runs at most once
    session = std::move(generation->pending_session);
    generation->pending_session.reset();
  }
  rt::spawn(cleanup(std::move(session), generation), "mcp child cleanup");
}

rt::Task<void> cancel_running_service(std::shared_ptr<McpGeneration> generation) {
  begin_generation_cleanup(generation);
  co_await generation->done.wait();
}

rt::Task<bool> run_with_deadline(rt::Task<void> task, std::chrono::milliseconds limit) {
  auto clock = rt::system_monotonic_clock();
  co_return co_await run_with_deadline(std::move(task), limit, *clock);
}

rt::Task<bool> run_with_deadline(rt::Task<void> task, std::chrono::milliseconds limit, rt::MonotonicClock& clock) {
  auto expiry = clock.sleep_until(clock.now() + limit);
  auto raced = rt::race(std::move(task), std::move(expiry));  // callers are on the runtime (race.hpp)
  auto first = co_await std::move(raced);
  // Index 0 is `task` and index 1 is the clock's sleep.
  co_return first.index() == 0;
}

}  // namespace dorv::edge::mcp
