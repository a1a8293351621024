// The reaper: every child the keeper (child_keeper.hpp) starts runs under one of its own, a
// small process between the keeper and the child, so that when the child ends, or is stopped,
// everything it started ends too, while the program runs on.
//
// Why: a helper that calls setsid() or setpgid(0,0) and ignores SIGTERM is reached by no
// group kill, and once its parent has ended it re-parents to the nearest subreaper above it.
// With the keeper as that subreaper the helpers of every child would pile up under it until
// the program ended, each holding its child's environment. The reaper is a child subreaper
// itself and the parent of exactly one child, so what is below it came from that child.
//
// What it does:
// - It is a fork of the keeper (no exec: nothing to load, nothing of the request copied
//   further), keeping only the child's descriptors and its report socket, in the keeper's
//   group, so no signal meant for the child's group reaches it.
// - It starts the child as the keeper would have (`spawn_process`, the group asked for) and
//   reports its pid. It reaps every orphan that re-parents to it as it ends.
// - When the child ends it reports the child's wait status and leaves the child unreaped, so
//   its pid, and so the group id it leads, stays reserved: it re-parents to the keeper when the
//   reaper exits, and the keeper reaps it when the program asks.
// - Then it ends everything left below it: SIGTERM, `kKeeperGrace`, SIGKILL until none is
//   left, reaped. It does the same, child included, when the keeper ends (its report socket
//   hangs up), so no child outlives a keeper that was killed.
#pragma once

#include <dorv/common/child_spawn.hpp>

#include <sys/types.h>

#include <expected>
#include <span>

namespace dorv {

struct ReapedChild {
  pid_t child = -1;
  pid_t reaper = -1;
  // Our end of the reaper's report socket: the child's wait status arrives on it when the
  // child ends, and end of file once the reaper is gone.
  int report = -1;
};

// Starts `launch` under a reaper of its own (a fork of the calling process, the keeper).
// `request` holds the bytes the launch points into: the reaper wipes its copy once the child
// has started. The child, or the errno of the start.
std::expected<ReapedChild, int> start_reaped(const ProcessLaunch& launch, std::span<char> request);

// What a reaper said: its child's raw wait status, nothing yet, or the end (it is gone).
struct ReaperReport {
  enum class Kind { Status, Nothing, End } kind = Kind::Nothing;
  int status = 0;
};
// Reads the next report without waiting.
ReaperReport read_reaper_report(int report);

}  // namespace dorv
