#include <dorv/common/child_spawn.hpp>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace dorv {
namespace {

// posix_spawn's attribute and action objects, and our staged descriptor copies, released on
// every path.
struct SpawnPlan {
  SpawnPlan() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnPlan() {
    ::posix_spawnattr_destroy(&attr);
    ::posix_spawn_file_actions_destroy(&actions);
    for (int fd : staged) ::close(fd);
  }
  SpawnPlan(const SpawnPlan&) = delete;
  SpawnPlan& operator=(const SpawnPlan&) = delete;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  std::vector<int> staged;
};

}  // namespace

std::expected<pid_t, int> spawn_process(const ProcessLaunch& launch) {
  SpawnPlan plan;
  int highest_target = 2;
  for (const auto& [ours, theirs] : launch.fds) highest_target = std::max(highest_target, theirs);
  auto targeted = [&](int target) {
    return std::any_of(launch.fds.begin(), launch.fds.end(), [&](const auto& entry) { return entry.second == target; });
  };
  // Every descriptor the child receives is first copied above every target number, so no
  // dup2 of the sequence overwrites a source that a later one still needs.
  for (const auto& [ours, theirs] : launch.fds) {
    int copy = ::fcntl(ours, F_DUPFD_CLOEXEC, highest_target + 1);
    if (copy < 0) return std::unexpected(errno);
    plan.staged.push_back(copy);
    ::posix_spawn_file_actions_adddup2(&plan.actions, copy, theirs);
  }
  // Everything else of ours stays behind, even descriptors some library opened without
  // close-on-exec: those up to the highest target one by one, the rest at once.
  for (int fd = 0; fd < highest_target; ++fd) {
    if (!targeted(fd) && ::fcntl(fd, F_GETFD) >= 0) ::posix_spawn_file_actions_addclose(&plan.actions, fd);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&plan.actions, highest_target + 1);
  if (launch.cwd) ::posix_spawn_file_actions_addchdir_np(&plan.actions, launch.cwd);

  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::posix_spawnattr_setsigdefault(&plan.attr, &all);
  ::posix_spawnattr_setsigmask(&plan.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (launch.group >= 0) {
    flags |= POSIX_SPAWN_SETPGROUP;
    ::posix_spawnattr_setpgroup(&plan.attr, launch.group);
  }
  ::posix_spawnattr_setflags(&plan.attr, flags);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, launch.program, &plan.actions, &plan.attr, launch.argv, launch.envp);
  if (rc != 0) return std::unexpected(rc);
  return pid;
}

}  // namespace dorv
