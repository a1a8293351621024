#include "dorv/edge/acp/turn/deadlines.hpp"

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "dorv/common/race.hpp"
#include "dorv/edge/acp/agent/opening.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/permission_waiters.hpp"
#include "dorv/edge/acp/restart.hpp"

namespace dorv::edge::acp {

AcpClock::time_point saturating_deadline(AcpClock::time_point start, std::uint64_t secs) {
  using Duration = AcpClock::time_point::duration;
  const auto room = AcpClock::time_point::max() - start;
  const auto max_secs = std::chrono::duration_cast<std::chrono::seconds>(room).count();
  if (max_secs < 0 || secs >= static_cast<std::uint64_t>(max_secs)) return AcpClock::time_point::max();
  return start + std::chrono::duration_cast<Duration>(std::chrono::seconds(static_cast<std::int64_t>(secs)));
}

namespace {

// Waits until one of the branches is ready; which one does not matter, the caller looks again
// in its own order. The branches only watch (none takes the answer), so the ones that lose
// lose nothing.
rt::Task<void> first_of(ResponseWaiter& prompt, rt::AsyncEvent* stop, AcpClock& clock, AcpClock::time_point until) {
  auto answer = prompt.ready();
  auto sleep = clock.sleep_until(until);
  if (stop) {
    auto stopped = stop->wait();
    auto raced = rt::race(std::move(answer), std::move(stopped), std::move(sleep));
    co_await std::move(raced);
  } else {
    auto raced = rt::race(std::move(answer), std::move(sleep));
    co_await std::move(raced);
  }
}

}  // namespace

rt::Task<DeadlineOutcome> turn_deadline_select(ResponseWaiter& prompt, AcpClock::time_point start,
                                               TurnActivity& activity, const TurnLimits& limits,
                                               rt::AsyncEvent& stop_flag, AcpClock& clock) {
  const AcpClock::time_point hard_deadline = saturating_deadline(start, limits.hard_secs);
  for (;;) {
    // The answer first, then the stop flag, then the timers.
    if (prompt.is_ready()) co_return DeadlineAnswered{prompt.take()};
    if (stop_flag.is_set()) co_return DeadlineStopped{std::nullopt};
    const AcpClock::time_point now = clock.now();
    if (now >= hard_deadline) co_return DeadlineStopped{std::string(kHardTimeout)};
    const AcpClock::time_point idle_deadline = saturating_deadline(activity.read().last_active, limits.idle_secs);
    const bool idle_first = idle_deadline < hard_deadline;
    const AcpClock::time_point target = idle_first ? idle_deadline : hard_deadline;
    if (now >= target) co_return DeadlineStopped{std::string(idle_first ? kIdleTimeout : kHardTimeout)};
    // New activity only ever moves the idle deadline later, so instead of waking on every
    // stamp the race wakes at the target and computes it again from the latest stamp: the
    // outcome is the same, and a turn streaming many updates costs no wake-ups here.
    co_await first_of(prompt, &stop_flag, clock, target);
  }
}

std::optional<std::string> request_turn_cancel(TurnControl& control, AgentRuntime& runtime) {
  std::lock_guard inflight(control.inflight_mutex);
  if (control.inflight_session.ended() || turn_stop_requested(control)) return std::nullopt;
  {
    std::lock_guard stamp(control.cancel_mutex);
    control.cancel_requested_at = session_clock(runtime)->now();
  }
  set_turn_stop(control);
  if (const std::string* session_id = control.inflight_session.session_id()) {
    if (auto sent = send_session_cancel(runtime.connection, *session_id); !sent) return std::move(sent).error();
  }
  return std::nullopt;
}

rt::Task<std::optional<Result<Json>>> await_prompt_within_grace(ResponseWaiter& prompt,
                                                                AcpClock::time_point grace_deadline, AcpClock& clock) {
  for (;;) {
    if (prompt.is_ready()) co_return prompt.take();
    if (clock.now() >= grace_deadline) co_return std::nullopt;
    co_await first_of(prompt, nullptr, clock, grace_deadline);
  }
}

rt::Task<void> stop_agent_after_turn(const std::shared_ptr<AgentRuntime>& runtime, const std::string& text) {
  // Failing the channel also ends its reader task: the channel's stop fires with the first
  // failure.
  if (runtime->connection) fail_pending_requests(*runtime->connection.shared(), text);
  auto restart = run_schedule_restart(runtime->seams, runtime, text);
  co_await std::move(restart);
}

rt::Task<Result<Json>> settle_stopped_turn(ResponseWaiter& prompt, const DeadlineStopped& stopped, TurnControl& control,
                                           const std::shared_ptr<AgentRuntime>& runtime,
                                           PermissionWaiterTable& permission_waiters) {
  AcpClock& clock = *session_clock(*runtime);
  if (stopped.reason) {
    std::optional<std::string> failed = request_turn_cancel(control, *runtime);
    forget_permission_waiters(permission_waiters, control);
    if (failed) {
      co_await stop_agent_after_turn(runtime, *failed);
      co_return Err(std::move(*failed));
    }
  }
  const AcpClock::time_point grace_deadline =
      saturating_deadline(cancel_base_instant(control, clock), runtime->turn_limits.cancel_grace_secs);
  std::optional<Result<Json>> answer = co_await await_prompt_within_grace(prompt, grace_deadline, clock);
  if (answer) {
    if (stopped.reason) co_return Err(fmt::format("session/prompt {}", *stopped.reason));
    co_return std::move(*answer);
  }
  std::string text = fmt::format("session/prompt {}; cancellation not acknowledged, ACP agent stopped",
                                 stopped.reason ? *stopped.reason : std::string(kCancelGraceTimeout));
  co_await stop_agent_after_turn(runtime, text);
  co_return Err(std::move(text));
}

}  // namespace dorv::edge::acp
