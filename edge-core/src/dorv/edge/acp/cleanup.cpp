#include "dorv/edge/acp/cleanup.hpp"

#include <signal.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/process_group.hpp"

namespace dorv::edge::acp {

namespace asio = boost::asio;
using SteadyClock = std::chrono::steady_clock;

namespace {

const std::shared_ptr<spdlog::logger>& process_logger() {
  static const auto instance = log::logger("dorv_edge_core::acp::agent::process");
  return instance;
}

}  // namespace

// --- the outcome cell -----------------------------------------------------------------------

CleanupCell::Sender::Sender(std::shared_ptr<CleanupCell> cell) : cell_(std::move(cell)) {
  std::lock_guard lock(cell_->mutex_);
  ++cell_->senders_;
}

CleanupCell::Sender::~Sender() {
  if (cell_) cell_->sender_gone();
}

void CleanupCell::Sender::publish(CleanupState state) const {
  if (cell_) cell_->publish(std::move(state));
}

CleanupState CleanupCell::current() {
  std::lock_guard lock(mutex_);
  return value_;
}

std::uint64_t CleanupCell::version() {
  std::lock_guard lock(mutex_);
  return version_;
}

void CleanupCell::publish(CleanupState state) {
  std::shared_ptr<rt::AsyncEvent> changed;
  {
    std::lock_guard lock(mutex_);
    value_ = std::move(state);
    ++version_;
    changed = std::exchange(changed_, std::make_shared<rt::AsyncEvent>());
  }
  changed->set();
}

void CleanupCell::sender_gone() {
  std::shared_ptr<rt::AsyncEvent> changed;
  {
    std::lock_guard lock(mutex_);
    if (--senders_ > 0) return;
    changed = std::exchange(changed_, std::make_shared<rt::AsyncEvent>());
  }
  changed->set();
}

std::size_t CleanupCell::waiting() {
  std::lock_guard lock(mutex_);
  return changed_->waiting();
}

rt::Task<CleanupState> CleanupCell::wait_outcome() {
  for (;;) {
    std::shared_ptr<rt::AsyncEvent> changed;
    {
      std::lock_guard lock(mutex_);
      if (!value_.pending()) co_return value_;
      if (senders_ == 0) co_return CleanupState::failed(std::string(kCleanupTaskDisappeared));
      changed = changed_;  // set by the next change, which replaces it
    }
    co_await changed->wait();
  }
}

// --- inspections ----------------------------------------------------------------------------

namespace {

// One inspection in flight. The scan runs on the blocking pool and cannot be interrupted, so it
// is not raced with `||` (which would cancel it from another thread while it runs, and may then
// touch the race's freed state): it posts its answer to the strand, which stops the waiter's
// timer. Only the strand touches `timer` and `answer`.
struct Inspection {
  explicit Inspection(asio::strand<asio::io_context::executor_type> on) : strand(on), timer(on) {}
  asio::strand<asio::io_context::executor_type> strand;
  asio::steady_timer timer;
  std::optional<Result<bool>> answer;
};

rt::Task<std::optional<Result<bool>>> await_inspection(std::shared_ptr<Inspection> inspection) {
  if (!inspection->answer) {
    boost::system::error_code ignored;  // expired, or stopped by the answer
    co_await inspection->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  co_return std::move(inspection->answer);
}

}  // namespace

rt::Task<Result<bool>> inspect_group_once(pid_t group, SteadyClock::time_point deadline) {
  auto inspection = std::make_shared<Inspection>(asio::make_strand(rt::io()));
  inspection->timer.expires_at(deadline);
  asio::post(rt::blocking_pool(), [inspection, group] {
    Result<bool> answer = Err(std::string());
    try {
      answer = kill_process_group_scan(group);
    } catch (const std::exception& e) {
      answer = Err(fmt::format("ACP cleanup inspect group: {}", e.what()));
    }
    asio::post(inspection->strand, [inspection, answer = std::move(answer)]() mutable {
      inspection->answer = std::move(answer);
      inspection->timer.cancel();
    });
  });
  auto waited = rt::run_on(inspection->strand, await_inspection(inspection));
  std::optional<Result<bool>> answer = co_await std::move(waited);
  if (!answer) co_return Err(std::string(kInspectionTimedOut));
  co_return std::move(*answer);
}

rt::Task<Result<bool>> wait_group_empty(Child* child, pid_t group, CleanupTimings timings) {
  const auto deadline = SteadyClock::now() + timings.stage_limit;
  asio::steady_timer pause(co_await asio::this_coro::executor);
  for (;;) {
    if (SteadyClock::now() >= deadline) co_return false;
    // Looked at, not reaped: the group id stays ours until the last signal. (A zombie leader
    // with one thread is no live member to the scan.)
    if (child) (void)child->peek_exit();
    auto live = co_await inspect_group_once(group, deadline);
    if (!live) co_return Err(live.error());
    if (!*live) co_return true;
    if (SteadyClock::now() >= deadline) co_return false;
    pause.expires_after(timings.group_poll);
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// --- the cleanup task -----------------------------------------------------------------------

namespace {

// Publishes "stopped before completion" if the task ends without an outcome.
struct OutcomeGuard {
  CleanupCell::Sender sender;
  ~OutcomeGuard() {
    if (sender.cell() && sender.cell()->current().pending()) {
      sender.publish(CleanupState::failed(std::string(kCleanupTaskStopped)));
    }
  }
};

std::string system_text(int error) { return std::system_category().message(error); }

// Step 6: reap the child; the first error met, if any.
rt::Task<std::optional<std::string>> reap_child(Child& child, CleanupTimings timings) {
  if (child.reaped()) co_return std::nullopt;
  // The child itself, not the group: after a failed signal to the group the rest of it is not
  // ours to kill here.
  if (!child.peek_exit() && child.pid() > 0 && ::kill(child.pid(), SIGKILL) != 0 && errno != ESRCH) {
    co_return fmt::format("ACP cleanup kill: {}", system_text(errno));
  }
  auto waited = co_await child.async_wait_until(SteadyClock::now() + timings.stage_limit, Child::Reaping::Reap);
  switch (waited.kind) {
    case TimedExitWait::Kind::Exited:
      co_return std::nullopt;
    case TimedExitWait::Kind::TimedOut:
      co_return std::string("ACP cleanup reap timed out");
    case TimedExitWait::Kind::Failed:
      break;
  }
  co_return fmt::format("ACP cleanup reap: {}", waited.error);
}

std::string join_errors(const std::optional<std::string>& earlier, const std::optional<std::string>& later) {
  if (earlier && later) return fmt::format("{}; {}", *earlier, *later);
  return earlier ? *earlier : later.value_or(std::string());
}

}  // namespace

rt::Task<void> retire_group_escalate(std::shared_ptr<AgentRuntime> runtime, std::string agent_id,
                                     CleanupCell::Sender outcome) {
  OutcomeGuard guard{std::move(outcome)};
  auto child_guard = co_await runtime->child_lock.lock();
  const CleanupTimings timings = runtime->cleanup_timings;
  Child* child = runtime->child ? &*runtime->child : nullptr;

  if (!runtime->has_process_group) {
    guard.sender.publish(CleanupState::retired());
    co_return;
  }
  const pid_t group = runtime->process_group;
  std::optional<std::string> recorded;

  // 3. Close the child's input (when the handle still holds it) and give it a while to leave.
  if (child && !child->reaped()) {
    child->stdin_pipe().reset();
    auto waited =
        co_await child->async_wait_until(SteadyClock::now() + timings.stage_limit, Child::Reaping::LeaveUnreaped);
    if (waited.kind == TimedExitWait::Kind::Failed) recorded = fmt::format("ACP cleanup wait: {}", waited.error);
  }

  // 4. SIGTERM to the group, even when the child has left: the rest of its group may still run.
  bool confirmed = false;
  if (!recorded) {
    if (auto sent = signal_process_group(group, SIGTERM); !sent) {
      recorded = sent.error();
    } else {
      auto empty = co_await wait_group_empty(child, group, timings);
      confirmed = empty && *empty;  // an error here only leads to the escalation
    }
  }

  // 5. Escalate.
  if (!recorded && !confirmed) {
    if (process_logger()->should_log(spdlog::level::warn)) {
      process_logger()->warn("acp: agent '{}' group retirement not confirmed \u2014 killing it", agent_id);
    }
    if (auto sent = signal_process_group(group, SIGKILL); !sent) {
      recorded = sent.error();
    } else {
      auto empty = co_await wait_group_empty(child, group, timings);
      if (!empty) {
        recorded = empty.error();
      } else if (!*empty) {
        recorded = fmt::format("ACP cleanup group {} still has live processes after SIGKILL", group);
      }
    }
  }

  // 6. Reap the leader, now that the group has had its last signal.
  std::optional<std::string> reap_error;
  if (child) reap_error = co_await reap_child(*child, timings);
  if (recorded || reap_error) {
    guard.sender.publish(CleanupState::failed(join_errors(recorded, reap_error)));
  } else {
    guard.sender.publish(CleanupState::retired());
  }
}

void start_group_cleanup(std::shared_ptr<AgentRuntime> runtime, std::string agent_id, CleanupCell::Sender outcome) {
  // A strand of its own: nothing of the task runs on two threads at once, whatever it awaits.
  asio::co_spawn(asio::make_strand(rt::io()),
                 retire_group_escalate(std::move(runtime), std::move(agent_id), std::move(outcome)),
                 [](std::exception_ptr e) {
                   if (e) rt::report_task_exception("acp group cleanup", e);
                 });
}

}  // namespace dorv::edge::acp
