// The keeper: one small process, started on first use, that starts the program's children on
// its behalf and ends every one of them, and everything they started, once the program has
// ended, however it ended (an orderly exit, a crash, SIGKILL).
//
// Why: a parent-death signal reaches only the direct child, a group kill only those that stay
// in the group, and a helper that calls setsid() or setpgid(0,0) and ignores SIGTERM (Node's
// detached spawn does exactly that) is reached by neither: it would live on, re-parented to
// init, with whatever secrets its environment holds. An orphan is re-parented to its nearest
// ancestor that is a subreaper, so the one that ends them must be an ancestor of them all:
// the keeper is a child subreaper (PR_SET_CHILD_SUBREAPER), and every child it starts runs
// under a reaper of its own (child_reaper.hpp), a subreaper too, between the keeper and the
// child. So nothing a child starts leaves the keeper's tree, and what a child started ends
// when that child ends or is stopped, not only with the program.
//
// How it learns that the program ended: it reads a socket whose only other end is ours; the
// kernel closes that end when the program ends. Then it sends SIGTERM to every process below
// it, gives them `kKeeperGrace` to go, sends SIGKILL to what is left (and to what appears
// meanwhile), reaps everything and exits.
//
// Guarantees:
// - The keeper is this program's own executable run again (/proc/self/exe, recognised before
//   main), with none of our descriptors but its socket, in a group of its own, not dumpable.
//   It ignores SIGINT, SIGTERM, SIGHUP and SIGQUIT, which a terminal or a session manager
//   sends to the program's group.
// - A child it starts looks to the program as one the program started itself: its pid and
//   group, a pidfd, pipes, kill and reap (`child_process.hpp` routes waits through here). The
//   child is reaped only when the program asks, so its pid (and group id) stays reserved
//   until the program let it go; its exit status is the child's own, reported by its reaper.
// - When the keeper itself dies while the program lives (it is killed: it never ends first
//   on its own), every reaper sees its report socket hang up and ends its child and all below
//   it (SIGTERM, `kKeeperGrace`, SIGKILL), so no child outlives the program because of it.
//   The program notices the keeper's end at once (a thread waits for it) and logs it once,
//   whether that thread or a request that found the keeper gone noticed it first. A new
//   keeper (started by that request, else by the thread) is told every group still watched
//   and serves the next start; a start is refused (EAGAIN) only when three keepers in a row
//   die under it. A child of the dead keeper reads as ended, its status lost.
//
// Not guaranteed: a process that leaves the keeper's tree other than by re-parenting (a new
// PID namespace, a service that the child asked to start something); the helpers of a child
// whose reaper alone was killed (they re-parent to the keeper and end with the program).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace dorv {

// How long the processes left behind get between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kKeeperGrace{3000};

// A start asked of the keeper: what `spawn_process` (child_spawn.hpp) takes.
struct KeeperSpawn {
  const char* program = nullptr;  // absolute
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // absolute, or nullptr: the program's current folder
  bool own_group = true;      // else the program's group
  std::vector<std::pair<int, int>> fds;  // {our descriptor, the child's number}
};

struct KeeperChild {
  pid_t pid = -1;
  std::uint64_t keeper = 0;  // which keeper started it (a new one starts after a death)
};

// Starts a child through the keeper. nullopt when no keeper can run (the caller starts the
// child itself); else the child or the errno of the start.
std::optional<std::expected<KeeperChild, int>> keeper_spawn(const KeeperSpawn& spawn);

// How a child of the keeper stands. Unknown: the keeper that started it is gone, so its exit
// status is lost.
struct KeeperExit {
  enum class Kind { Running, Exited, Unknown } kind = Kind::Running;
  int raw = 0;
};
// Reaps (or only looks, with `reap` false) without waiting.
KeeperExit keeper_wait(const KeeperChild& child, bool reap);
// The keeper reaps the child whenever it ends; the program forgets it.
void keeper_release(const KeeperChild& child);
// The child leading `pgid` was reaped: the group is no longer ours to end.
void keeper_forget_group(pid_t pgid);

// The running keeper's pid, starting one when none runs; nullopt when it cannot start.
std::optional<pid_t> keeper_pid();

// How many keepers' ends the threads that wait for them have dealt with (whether they logged
// them or not). Once it counts a keeper's end, nothing more about that end is to come: tests
// judge "logged once" after it.
std::uint64_t keeper_ends_seen();

// A seam for tests: runs on the program's side in the middle of every request to the keeper
// (a start, a look at a child, a group to watch …), once the request is written and before its
// answer, if any, is read, with that keeper's pid. A test ends the keeper there to see what a
// death in the middle of a start leaves. It runs under the lock that orders the requests, from
// whichever thread asks (the one that replaces a dead keeper too), so it must not call into the
// keeper. The program's own hook does nothing.
using KeeperExchangeHook = std::function<void(pid_t keeper)>;
// Installs `hook` (an empty one puts the program's own back) and answers the one it replaces.
KeeperExchangeHook set_keeper_exchange_hook(KeeperExchangeHook hook);

}  // namespace dorv
