// Probe children: short-lived runs of an agent's own command-line program (the account
// probes), each in a process group of its own, questioned once and then ended with the group.
//
// Guarantees:
// - The child leads a new process group (its id is the child's pid); every signal goes to the
//   whole group, so what the program started goes with it.
// - The leader is not reaped until its group has been signalled for the last time: waits here
//   look at the exit without reaping, so the group id cannot be reused by another process
//   meanwhile and a late killpg never hits a stranger.
// - Abandon-safe: dropping a `ProbeChild` at any point (a probe's caller gave up, a step
//   failed) sends SIGKILL to the group and hands the child to a background reaper; no zombie
//   remains and nothing waits.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "dorv/common/child_process.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::edge::acp {

class ProbeChild {
 public:
  explicit ProbeChild(Child child);
  ProbeChild(ProbeChild&& other) noexcept;
  ProbeChild& operator=(ProbeChild&&) = delete;
  ~ProbeChild();  // stop_probe_child, then the background reaper

  Child& child() { return *child_; }
  pid_t pid() const { return pid_; }

 private:
  friend void stop_probe_child(ProbeChild& probe);
  std::optional<Child> child_;
  pid_t pid_;
  bool kill_when_dropped_ = true;
};

// Standard input and output become pipes (take them from `child()`), standard error the null
// device; the child leads a new group. The error is the spawn's.
Result<ProbeChild> spawn_probe_child(ChildCommand command);

// How `wait_probe_child` ended: exited (with its status), wait failed (the system's text), or
// the time limit reached.
using ProbeWait = TimedExitWait;
// Waits for the exit at most `limit` (an overflowing deadline waits without one). Never
// signals, never reaps. May be awaited from any executor (the race runs on a strand).
rt::Task<ProbeWait> wait_probe_child(ProbeChild& probe, std::chrono::nanoseconds limit);

// SIGKILL to the group (errors ignored), then to the child itself. Nothing once the child was
// reaped (its id may be someone else's by then). Never fails, never waits.
void stop_probe_child(ProbeChild& probe);

// The ending sequence once a probe has its answer or gave up: close the probe's pipe ends,
// (with `exit_grace`, wait that long for the program to leave by itself), SIGTERM to the group,
// wait at most `stop_grace` (500 ms), then stop. The probe is dropped after.
inline constexpr std::chrono::milliseconds kProbeStopGrace{500};
rt::Task<void> end_probe_child(ProbeChild probe, std::chrono::milliseconds exit_grace = {},
                               std::chrono::milliseconds stop_grace = kProbeStopGrace);

}  // namespace dorv::edge::acp
