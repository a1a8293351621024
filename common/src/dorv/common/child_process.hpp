// Child processes: the one way the program starts another program.
//
// Guarantees:
// - A child runs in its own process group unless asked otherwise, so a kill reaches the
//   helpers it starts itself (a shell, npx, node …) as well.
// - A child is always reaped: `wait`, `try_wait`, `wait_for` and `async_wait` reap it, and a
//   `Child` that is dropped while its process still runs kills the group with SIGKILL and
//   reaps it before the destructor returns. No zombie outlives its `Child`.
// - The child starts with default signal dispositions and an empty signal mask (the program
//   ignores SIGPIPE; its children must not inherit that), with descriptors 0-2 as asked and
//   every other descriptor of ours closed, except the extra descriptors asked for.
// - The program is looked up by hand in the PATH the caller gives (or the child's own PATH),
//   never in ours by accident: a program started from a desktop menu has a poor PATH.
//
// - Every child ends with the program, however the program ends, and so does everything it
//   starts, whatever group or session that moved to: children are started through the child
//   keeper (child_keeper.hpp), unless the command says it outlives the program. Each runs
//   under a reaper of its own there (child_reaper.hpp): once the child has ended, or has been
//   killed, everything it started is ended too (SIGTERM, `kKeeperGrace`, SIGKILL).
//
// Not guaranteed: `kill` reaches the child's group and the child, not at once a helper that
// left the group (setsid); that one is ended by the child's reaper once the child has gone.
//
// Why our own spawner and not Boost.Process v2 (which the architecture guide first named): in
// Boost 1.81 its fd-binding initializer is broken, and every child here needs the same four
// things (its own group, default signals, chosen descriptors only, PATH looked up by hand).
// posix_spawn does all four in one call with SETPGROUP, SETSIGDEF, SETSIGMASK and file
// actions, and a pidfd gives the executor something to wait on without a SIGCHLD handler.
#pragma once

#include <dorv/common/result.hpp>
#include <dorv/common/secret_string.hpp>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/any_io_executor.hpp>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv {

// An owned file descriptor (closed on destruction; -1 when empty).
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// A pipe whose both ends are close-on-exec.
struct Pipe {
  UniqueFd read;
  UniqueFd write;
};
Result<Pipe> make_pipe();

enum class Stdio {
  Null,     // /dev/null
  Pipe,     // a pipe to the parent (stdin: we write; stdout/stderr: we read)
  Inherit,  // the parent's own descriptor
};

struct ChildCommand {
  // A path, or a bare name looked up in `search_path` (else the PATH of `env`, else ours).
  std::string program;
  std::vector<std::string> args;  // argv[1..]
  std::optional<std::string> argv0;  // default: `program` as given
  // The child's whole environment as "KEY=VALUE" entries; nullopt inherits ours.
  std::optional<std::vector<std::string>> env;
  // Entries holding secrets, added after those of `env` (or ours): they reach the child's
  // environment block without a plain copy, and are wiped when the command is dropped.
  std::vector<SecretString> secret_env;
  std::optional<std::string> search_path;
  std::optional<std::filesystem::path> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Null;
  Stdio stderr_mode = Stdio::Null;
  // Descriptors of ours that the child gets as the given numbers: {our fd, child fd}. We keep
  // ownership of ours. A child fd of 0-2 replaces the mode above.
  std::vector<std::pair<int, int>> extra_fds;
  bool new_process_group = true;
  // The program starts it itself instead of through the keeper, so it and what it starts may
  // outlive the program: a launcher of the user's programs, a supervisor meant to run on.
  bool outlives_program = false;
};

// How a child ended, from its wait status.
struct ExitStatus {
  int raw = 0;
  bool exited() const;
  int code() const;         // exit code when exited(), else -1
  bool signaled() const;
  int signal() const;       // terminating signal when signaled(), else 0
  bool success() const { return exited() && code() == 0; }
  // "exit status 3" or "signal 9", the way our messages name an ending.
  std::string describe() const;
};

// How a wait for a child's exit with a deadline ended: the exit, the deadline, or the wait's own
// failure (the system's text; the child is left as it was).
struct TimedExitWait {
  enum class Kind { Exited, TimedOut, Failed } kind = Kind::TimedOut;
  ExitStatus status;  // when exited
  std::string error;  // when failed
};

class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Kills the group and reaps the process when it has not been reaped.
  ~Child();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for (empty otherwise). Take them with std::move.
  UniqueFd& stdin_pipe() { return stdin_; }
  UniqueFd& stdout_pipe() { return stdout_; }
  UniqueFd& stderr_pipe() { return stderr_; }

  bool reaped() const { return status_.has_value(); }
  std::optional<ExitStatus> status() const { return status_; }

  // Reaps without waiting: the status when the process has ended.
  std::optional<ExitStatus> try_wait();
  // Blocks until the process ends.
  ExitStatus wait();
  // Blocks at most `limit`; nullopt when it still runs.
  std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
  // Waits without blocking a thread (a pidfd watched by the executor). The Child must outlive
  // the wait. Cancellation (e.g. a deadline in a parallel group) leaves the child running.
  boost::asio::awaitable<ExitStatus> async_wait();

  // Sends `sig` to the child's group (or the child alone without a group of its own).
  // Does nothing once reaped, so a recycled pid is never hit; nor once its keeper has died and
  // the child's reaper reaped it unasked (the signal goes through the pidfd, by the process and
  // not its number, wherever the kernel allows).
  void kill(int sig = 9);
  // SIGKILL to the group, then reap: the child is gone when this returns.
  ExitStatus kill_and_reap();
  // Lets the child run on (a launcher waiting for what it opened): a background thread reaps
  // it whenever it ends, and this object forgets it.
  void reap_in_background() &&;

  // How the process ended once it has, without reaping it: until it is reaped its pid (and so
  // the id of the group it leads) cannot be reused, so its group may still be signalled safely.
  // nullopt while it runs. Reaping stays with the calls above.
  std::optional<ExitStatus> peek_exit();
  // Waits for the exit without reaping (see `peek_exit`); cancellable like `async_wait`.
  boost::asio::awaitable<ExitStatus> async_wait_exit_unreaped();
  // Waits for the exit until `deadline` (none: without a limit), reaping the child or leaving it
  // unreaped as `reaping` says. The race between the exit and the deadline runs on a strand of
  // its own, so it may be awaited from any executor; the Child must outlive the wait.
  enum class Reaping { Reap, LeaveUnreaped };
  boost::asio::awaitable<TimedExitWait> async_wait_until(std::optional<std::chrono::steady_clock::time_point> deadline,
                                                         Reaping reaping);

 private:
  friend Result<Child> spawn_child(const ChildCommand& command);
  Child() = default;
  void finish(int raw_status);

  // Whether it ended: the keeper's answer, or ours when we are the parent.
  std::optional<ExitStatus> poll_exit(bool reap);
  bool pidfd_says_running() const;

  pid_t pid_ = -1;
  std::uint64_t keeper_ = 0;  // the keeper that is its parent; 0: we are
  bool own_group_ = true;
  UniqueFd pidfd_;
  UniqueFd stdin_, stdout_, stderr_;
  std::optional<ExitStatus> status_;
};

// Starts a child. Errors: "{program}: {system error text}", as exec would say it: "No such
// file or directory" for a bare name found nowhere in the PATH, "Permission denied" …
Result<Child> spawn_child(const ChildCommand& command);

// The first executable regular file named `name` in the colon-separated `path` (empty entries
// skipped, as a relative entry would depend on our working folder).
std::optional<std::filesystem::path> find_program(std::string_view name, std::string_view path);

// Runs a child to its end on the calling (blocking) thread, collecting its output.
struct RunLimits {
  std::chrono::milliseconds timeout{30'000};
  std::size_t output_cap = 16 * 1024 * 1024;  // per stream; more is read and dropped
};
struct RunOutput {
  ExitStatus status;
  std::string out;
  std::string err;
  bool timed_out = false;      // killed (with its group) at the time limit
  bool out_truncated = false;  // stdout went past the cap
  bool err_truncated = false;
};
// Pipes are made for stdout and stderr when their modes are Pipe. Stdin is whatever the command
// says (Null unless asked). On the time limit the group is killed and the child reaped.
Result<RunOutput> run_child(const ChildCommand& command, RunLimits limits = {});

}  // namespace dorv
