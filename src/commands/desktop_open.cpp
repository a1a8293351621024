#include "commands/desktop_open.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "dorv/common/log.hpp"

extern char** environ;

namespace dorv::app {
namespace {

using Clock = std::chrono::steady_clock;

// A handler query answers at once; anything slower is stuck and is not waited for.
constexpr auto kMimeQueryLimit = std::chrono::seconds(10);
// `xdg-open` reports a missing handler or target within moments. When it is still running
// after this long it has started a program and waits for it to end.
constexpr auto kOpenerReportLimit = std::chrono::seconds(5);

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::commands");
  return log;
}

std::string disallowed_scheme(std::string_view url) {
  return fmt::format("refused to open URL with disallowed scheme: {}", url);
}

std::string not_plain_number(std::string_view url) {
  return fmt::format("refused to open tel: URL that is not a plain number: {}", url);
}

bool ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ascii_digit(char c) { return c >= '0' && c <= '9'; }

struct Child {
  pid_t pid = -1;
  int stdout_fd = -1;  // read end, when captured
};

// Starts `argv` (found on PATH) with standard input on /dev/null, standard error discarded
// and standard output captured or discarded. Signals the program ignores (SIGPIPE) are reset
// for the child. Error: the system's reason.
Result<Child> spawn(const std::vector<std::string>& argv, bool capture_stdout) {
  int pipe_fds[2] = {-1, -1};
  if (capture_stdout && ::pipe2(pipe_fds, O_CLOEXEC) != 0) return Err(std::strerror(errno));

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture_stdout) {
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, empty;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigemptyset(&empty);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (capture_stdout) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (capture_stdout) ::close(pipe_fds[0]);
    return Err(std::strerror(rc));
  }
  return Child{pid, capture_stdout ? pipe_fds[0] : -1};
}

// Waits for `pid` until `deadline`; the wait status, or nothing when it is still running.
std::optional<int> wait_until(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return -1;  // not our child any more: nothing to wait for
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

void kill_and_reap(pid_t pid) {
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The standard output of `argv`, read until the program closes it or the limit passes (then
// the program is killed). The exit status is not looked at. Error: the program cannot start.
Result<std::string> run_for_output(const std::vector<std::string>& argv,
                                   std::chrono::milliseconds limit) {
  Child child = DORV_TRY(spawn(argv, true));
  auto deadline = Clock::now() + limit;
  std::string out;
  bool timed_out = false;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      timed_out = true;
      break;
    }
    pollfd pfd{child.stdout_fd, POLLIN, 0};
    int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    char buffer[4096];
    ssize_t n = ::read(child.stdout_fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
    if (out.size() > (1u << 20)) break;  // a handler name is short; more is not worth reading
  }
  ::close(child.stdout_fd);
  if (timed_out || !wait_until(child.pid, deadline + std::chrono::seconds(1))) {
    kill_and_reap(child.pid);
    if (timed_out) return Err(fmt::format("{} did not answer in time", argv[0]));
  }
  return out;
}

std::string describe_opener_exit(int status) {
  if (WIFSIGNALED(status)) return fmt::format("xdg-open was killed by signal {}", WTERMSIG(status));
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  const char* meaning = "it failed";
  switch (code) {
    case 1:
      meaning = "error in command line syntax";
      break;
    case 2:
      meaning = "the file or URL does not exist";
      break;
    case 3:
      meaning = "a required tool could not be found";
      break;
    case 4:
      meaning = "the action failed";
      break;
  }
  return fmt::format("xdg-open failed: {} (exit status {})", meaning, code);
}

}  // namespace

Result<UrlCheck> check_url(std::string_view url) {
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return Err(disallowed_scheme(url));
  std::string_view scheme = url.substr(0, colon);
  if (!ascii_alpha(scheme[0])) return Err(disallowed_scheme(url));
  for (char c : scheme.substr(1)) {
    if (!ascii_alpha(c) && !ascii_digit(c) && c != '+' && c != '-' && c != '.') {
      return Err(disallowed_scheme(url));
    }
  }
  std::string lower(scheme);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "http" || lower == "https" || lower == "mailto") return UrlCheck::Open;
  if (lower != "tel") return Err(disallowed_scheme(url));

  std::string_view number = url.substr(colon + 1);
  if (number.size() > 40) return Err(not_plain_number(url));
  if (number.starts_with('+')) number.remove_prefix(1);
  bool has_digit = false;
  for (char c : number) {
    if (ascii_digit(c)) {
      has_digit = true;
    } else if (c != ' ' && c != '(' && c != ')' && c != '-' && c != '.') {
      return Err(not_plain_number(url));
    }
  }
  if (!has_digit) return Err(not_plain_number(url));  // also the empty number
  return UrlCheck::OpenIfTelHandled;
}

Status xdg_open(const std::string& target) {
  auto child = spawn({"xdg-open", target}, false);
  if (!child) return Err(fmt::format("xdg-open: {}", child.error()));
  auto status = wait_until(child->pid, Clock::now() + kOpenerReportLimit);
  if (!status) {
    pid_t pid = child->pid;
    std::thread([pid] {
      int ignored = 0;
      while (::waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
      }
    }).detach();
    return {};
  }
  if (*status == -1 || (WIFEXITED(*status) && WEXITSTATUS(*status) == 0)) return {};
  return Err(describe_opener_exit(*status));
}

Status open_url_blocking(const std::string& url) {
  UrlCheck check = DORV_TRY(check_url(url));
  if (check == UrlCheck::OpenIfTelHandled) {
    auto handler =
        run_for_output({"xdg-mime", "query", "default", "x-scheme-handler/tel"}, kMimeQueryLimit);
    if (!handler) {
      // Without the query tool the desktop is asked directly; the opener reports a failure.
      logger()->debug("tel: handler query skipped: {}", handler.error());
    } else {
      std::string_view text = *handler;
      auto first = text.find_first_not_of(" \t\r\n\f\v");
      if (first == std::string_view::npos) {
        return Err("no application handles tel: links on this desktop");
      }
    }
  }
  return xdg_open(url);
}

Status open_path_blocking(const std::string& path) {
  if (path.empty() || path[0] != '/') {
    return Err(fmt::format("refused to open a non-absolute path: {}", path));
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) {
      return Err(fmt::format("refused to open a path that does not exist: {}", path));
    }
    return Err(fmt::format("open_path: {}: {}", path, std::strerror(errno)));
  }
  return xdg_open(path);
}

namespace {

rt::Task<Result<Json>> run_open(Status (*work)(const std::string&), std::string argument,
                                std::string_view command) {
  // The blocking call is built outside the awaited expression and nothing is returned from
  // inside the try block: g++ 12 destroys temporaries of such expressions twice.
  auto call = [work, argument = std::move(argument)] { return work(argument); };
  auto pending = rt::run_blocking(std::move(call));
  std::optional<Status> done;
  std::string failure;
  try {
    done = co_await std::move(pending);
  } catch (const std::exception& e) {
    failure = e.what();
  }
  if (!done) co_return Err(fmt::format("{} task failed: {}", command, failure));
  if (!*done) co_return Err(std::move(*done).error());
  co_return Json(nullptr);
}

}  // namespace

rt::Task<Result<Json>> open_in_default_browser(std::string url) {
  return run_open(open_url_blocking, std::move(url), "open_in_default_browser");
}

rt::Task<Result<Json>> open_path(std::string path) {
  return run_open(open_path_blocking, std::move(path), "open_path");
}

Result<Json> open_screen_recording_settings() {
  return Err("open privacy settings is not available on this platform");
}

}  // namespace dorv::app
