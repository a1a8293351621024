#include <dorv/common/child_reaper.hpp>

#include <dorv/common/child_keeper.hpp>
#include <dorv/common/process_tree.hpp>
#include <dorv/common/secret_string.hpp>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace dorv {
namespace {

bool send_report(int report, std::int32_t value) {
  ssize_t sent;
  do {
    sent = ::send(report, &value, sizeof value, MSG_NOSIGNAL);
  } while (sent < 0 && errno == EINTR);
  return sent == static_cast<ssize_t>(sizeof value);
}

// Whether the keeper's end of the report socket is closed: the keeper is gone.
bool keeper_gone(int report) {
  pollfd watched{report, 0, 0};
  return ::poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR));
}

// Closes every descriptor of ours but those in `keep` (the fork copied the keeper's: its
// socket to the program, its pipe, other reapers' report sockets).
void close_all_except(std::vector<int> keep) {
  std::sort(keep.begin(), keep.end());
  std::vector<int> open;
  if (DIR* fds = ::opendir("/proc/self/fd")) {
    const int listing = ::dirfd(fds);
    while (dirent* entry = ::readdir(fds)) {
      char* end = nullptr;
      long fd = std::strtol(entry->d_name, &end, 10);
      if (*end == '\0' && end != entry->d_name && fd != listing) open.push_back(static_cast<int>(fd));
    }
    ::closedir(fds);
  } else {
    for (int fd = 0; fd < 4096; ++fd) open.push_back(fd);
  }
  for (int fd : open) {
    if (!std::binary_search(keep.begin(), keep.end(), fd)) ::close(fd);
  }
}

// Reaps every child of ours that ended, except `kept` (left for the keeper).
void reap_all_but(pid_t kept) {
  for (pid_t pid : own_children()) {
    if (pid == kept) continue;
    int status;
    while (::waitpid(pid, &status, WNOHANG) < 0 && errno == EINTR) {
    }
  }
}

// Watches the child until it ends (its status is reported) or the keeper does, reaping
// orphans meanwhile.
void watch(pid_t child, int report, int events) {
  for (;;) {
    pollfd watched[2] = {{report, 0, 0}, {events, POLLIN, 0}};
    const bool notified = events >= 0;
    if (::poll(watched, notified ? 2 : 1, notified ? -1 : 100) < 0 && errno != EINTR) return;
    if (notified && (watched[1].revents & POLLIN)) drain_child_ends(events);
    reap_all_but(child);
    siginfo_t info{};
    int rc;
    while ((rc = ::waitid(P_PID, static_cast<id_t>(child), &info, WEXITED | WNOHANG | WNOWAIT)) < 0 && errno == EINTR) {
    }
    if (rc < 0) return;
    if (info.si_pid == child) {
      send_report(report, raw_wait_status(info));
      return;
    }
    if (watched[0].revents & (POLLHUP | POLLERR)) return;
  }
}

[[noreturn]] void run_reaper(const ProcessLaunch& launch, int report, std::span<char> request) {
  ::prctl(PR_SET_NAME, "dorv-reaper", 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);  // not inherited across fork
  std::vector<int> keep = {report};
  for (const auto& [ours, theirs] : launch.fds) keep.push_back(ours);
  close_all_except(keep);

  // SIGCHLD is still blocked (see `start_reaped`): the keeper's handler would write to a
  // descriptor number that is not its pipe here, until the reaper's own replaces it.
  const int events = notice_child_ends();

  // A keeper that died before the start leaves nothing to start for.
  if (keeper_gone(report)) {
    wipe_bytes(request.data(), request.size());
    ::_exit(0);
  }
  auto started = spawn_process(launch);
  wipe_bytes(request.data(), request.size());
  for (const auto& [ours, theirs] : launch.fds) ::close(ours);
  const bool told = send_report(report, started ? *started : -started.error());
  if (!started) ::_exit(0);
  const pid_t child = *started;
  if (told) watch(child, report, events);
  end_everything_below(kKeeperGrace, [](int) { return false; }, [child] { reap_all_but(child); });
  ::_exit(0);
}

}  // namespace

std::expected<ReapedChild, int> start_reaped(const ProcessLaunch& launch, std::span<char> request) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return std::unexpected(errno);
  sigset_t child_signal, before;
  sigemptyset(&child_signal);
  sigaddset(&child_signal, SIGCHLD);
  ::pthread_sigmask(SIG_BLOCK, &child_signal, &before);
  const pid_t reaper = ::fork();
  if (reaper == 0) {
    ::close(ends[0]);
    run_reaper(launch, ends[1], request);
  }
  const int fork_error = errno;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(ends[1]);
  if (reaper < 0) {
    ::close(ends[0]);
    return std::unexpected(fork_error);
  }
  // The reaper answers once the child has started (exec included) or failed to.
  std::int32_t first = 0;
  ssize_t got;
  do {
    got = ::recv(ends[0], &first, sizeof first, 0);
  } while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(sizeof first) || first == 0) {
    ::close(ends[0]);
    return std::unexpected(ECHILD);  // the reaper died before it could say
  }
  if (first < 0) {
    ::close(ends[0]);
    return std::unexpected(-first);
  }
  return ReapedChild{first, reaper, ends[0]};
}

ReaperReport read_reaper_report(int report) {
  std::int32_t status = 0;
  ssize_t got;
  do {
    got = ::recv(report, &status, sizeof status, MSG_DONTWAIT);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof status)) return {ReaperReport::Kind::Status, status};
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {};
  return {ReaperReport::Kind::End, 0};
}

}  // namespace dorv
