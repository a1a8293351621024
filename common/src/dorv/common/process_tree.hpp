// The processes below one of ours, read from /proc, and the one way of ending them all: shared
// by the child keeper and the reaper each of its children runs under (child_reaper.hpp).
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <functional>
#include <vector>

namespace dorv {

// Every live process below `root` (zombies, which can start nothing, left out). From the
// kernel's lists of children where it keeps them, which is quick enough to keep up with a
// process that forks as fast as it can; else from the whole process table.
std::vector<pid_t> live_descendants(pid_t root);

// The calling process's direct children, zombies included.
std::vector<pid_t> own_children();

// Ends every process below the caller: SIGTERM, up to `grace` for them to go, then SIGKILL,
// again and again, to what is left and what appears meanwhile, until none is left. `extra`
// sends a signal to whatever else must go (0 only asks) and answers whether anything was
// there; `reap` reaps the caller's children that ended. The SIGKILL rounds give up after 30 s,
// which only a process stuck in the kernel can make them take.
void end_everything_below(std::chrono::milliseconds grace, const std::function<bool(int)>& extra,
                          const std::function<void()>& reap);

// Makes every SIGCHLD of the calling process write a byte to a pipe, then unblocks SIGCHLD.
// Answers the pipe's read end (non-blocking) to poll, or -1 when no pipe could be had (SIGCHLD
// is then left at its default: the caller looks on a timer). Not a signalfd: libraries loaded
// with the executable may have started threads of their own, and a SIGCHLD one of them takes
// (it cannot be blocked there) would never reach a signalfd, leaving an orphan that ended a
// zombie until the next child happened to end. Called again (in a fork), it replaces the pipe.
int notice_child_ends();

// Empties the pipe `notice_child_ends` gave, after its ends were noticed.
void drain_child_ends(int events);

// The raw wait status that waitpid would have given, from waitid's answer.
int raw_wait_status(const siginfo_t& info);

}  // namespace dorv
