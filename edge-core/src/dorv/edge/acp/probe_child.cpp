#include "dorv/edge/acp/probe_child.hpp"

#include <signal.h>

#include "dorv/edge/acp/process_group.hpp"

namespace dorv::edge::acp {

ProbeChild::ProbeChild(Child child) : child_(std::move(child)), pid_(child_->pid()) {}

ProbeChild::ProbeChild(ProbeChild&& other) noexcept
    : child_(std::exchange(other.child_, std::nullopt)),
      pid_(std::exchange(other.pid_, -1)),
      kill_when_dropped_(other.kill_when_dropped_) {}

ProbeChild::~ProbeChild() {
  if (!child_) return;  // moved from
  stop_probe_child(*this);
  std::move(*child_).reap_in_background();
}

Result<ProbeChild> spawn_probe_child(ChildCommand command) {
  command.stdin_mode = Stdio::Pipe;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Null;
  // A descriptor the caller meant for one of the three streams would replace these settings;
  // the probe's own settings win. (The caller keeps and closes its descriptors.)
  std::erase_if(command.extra_fds, [](const auto& entry) { return entry.second >= 0 && entry.second <= 2; });
  command.new_process_group = true;
  Child child = DORV_TRY(spawn_child(command));
  return ProbeChild(std::move(child));
}

rt::Task<ProbeWait> wait_probe_child(ProbeChild& probe, std::chrono::nanoseconds limit) {
  // The deadline is fixed when the wait is made; a sum past the clock's range waits without one.
  const auto now = std::chrono::steady_clock::now();
  std::optional<std::chrono::steady_clock::time_point> deadline;
  if (limit <= std::chrono::steady_clock::time_point::max() - now) deadline = now + limit;
  co_return co_await probe.child().async_wait_until(deadline, Child::Reaping::LeaveUnreaped);
}

void stop_probe_child(ProbeChild& probe) {
  if (!probe.child_) return;
  // A reaped leader's id may already belong to someone else: its group is left alone then.
  // Probe waits never reap, so this is only a child that was reaped behind the probe's back.
  if (probe.child_->reaped()) return;
  (void)signal_process_group(probe.pid_, SIGKILL);  // errors (the group is gone) are ignored
  if (!probe.kill_when_dropped_) return;
  if (::kill(probe.pid_, SIGKILL) == 0) probe.kill_when_dropped_ = false;
}

rt::Task<void> end_probe_child(ProbeChild probe, std::chrono::milliseconds exit_grace,
                               std::chrono::milliseconds stop_grace) {
  probe.child().stdin_pipe().reset();
  probe.child().stdout_pipe().reset();
  if (exit_grace.count() > 0) co_await wait_probe_child(probe, exit_grace);
  // Also when the program has left: the rest of its group may still run. The leader is not
  // reaped yet, so the group id is still ours.
  if (!probe.child().reaped()) (void)signal_process_group(probe.pid(), SIGTERM);
  co_await wait_probe_child(probe, stop_grace);
  stop_probe_child(probe);
}

}  // namespace dorv::edge::acp
