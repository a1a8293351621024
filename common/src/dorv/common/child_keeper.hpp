// The keeper: one small process that ends every process group the program started once the
// program itself has ended, however it ended (an orderly exit, a crash, SIGKILL).
//
// Why: a parent-death signal reaches only the direct child, and a child that runs in a group
// of its own is not reached by anything that ends the program. A server's own helpers (a
// shell, npx, a browser) would live on, re-parented to init, with whatever secrets their
// environment holds. The keeper reads a socket whose only other end is ours; the kernel
// closes that end when the program ends, and the keeper then sends SIGKILL to
// every group it was told about and exits.
//
// Guarantees:
// - Started on first use, through the child-process helper (its own group, default signal
//   dispositions, none of our descriptors but its socket). It ignores SIGINT, SIGTERM, SIGHUP
//   and SIGQUIT, which a terminal or a session manager sends to the program's group.
// - `spawn_child` tells the keeper about every child that gets a group of its own, right
//   after the start; a reaped child's group is forgotten, so a group number the system hands
//   out again later is never hit.
// - When the keeper itself dies, the next call starts a new one and tells it every group
//   still watched.
//
// Not guaranteed: a child started and not yet announced when the program is killed (the
// moment between the start and the announcement), a process that left its group (setsid).
#pragma once

#include <sys/types.h>

#include <optional>

namespace dorv {

// Adds a process group (its leader's pid) to those ended with the program.
void keeper_watch_group(pid_t pgid);
// Takes a group out again (its leader was reaped). Unknown groups are ignored.
void keeper_forget_group(pid_t pgid);
// The running keeper's pid, starting one when none runs; nullopt when it cannot start.
std::optional<pid_t> keeper_pid();

}  // namespace dorv
