// The one place a process is actually started: posix_spawn with the settings every child of
// ours gets. Shared by the program (children it starts itself) and the child keeper (children
// it starts on the program's behalf), so both start a child the same way.
//
// The child gets default signal dispositions and an empty signal mask, exactly the
// descriptors of `fds` (each ours copied to its number: descriptors 0-2 that are not listed
// are closed, every other descriptor is closed), the working folder `cwd` when given, and
// the process group `group` says.
#pragma once

#include <sys/types.h>

#include <expected>
#include <utility>
#include <vector>

namespace dorv {

struct ProcessLaunch {
  const char* program = nullptr;  // a path
  char* const* argv = nullptr;
  char* const* envp = nullptr;
  const char* cwd = nullptr;  // nullptr: the starter's
  // -1: the starter's group; 0: a group of its own; else the existing group to join.
  pid_t group = 0;
  std::vector<std::pair<int, int>> fds;  // {our descriptor, the child's number}
};

// The child's pid, or the errno of the start (exec's own error included).
std::expected<pid_t, int> spawn_process(const ProcessLaunch& launch);

}  // namespace dorv
