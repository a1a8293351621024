#include <dorv/common/child_process.hpp>

#include <dorv/common/child_keeper.hpp>
#include <dorv/common/child_spawn.hpp>
#include <dorv/common/process_tree.hpp>
#include <dorv/common/runtime.hpp>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

extern char** environ;

namespace dorv {

namespace fs = std::filesystem;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

std::string error_text(int error_number) { return std::system_category().message(error_number); }

// A pidfd lets a thread (poll) or the executor (readiness) wait for the exit without a
// SIGCHLD handler, which GLib and the program's other parts would fight over.
UniqueFd open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    return UniqueFd(fd);
  }
#endif
  return UniqueFd();
}

// pidfd_send_signal's flag for the group the process leads (Linux 6.9); older kernels refuse
// any flag with EINVAL.
constexpr unsigned kSignalProcessGroup = 1u << 2;

// Signals the process a pidfd holds (or its group, with kSignalProcessGroup); 0, or -1 with
// errno (ESRCH once it was reaped).
int send_through_pidfd(int pidfd, int sig, unsigned flags) {
#ifdef SYS_pidfd_send_signal
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, flags));
#else
  (void)pidfd, (void)sig, (void)flags;
  errno = ENOSYS;
  return -1;
#endif
}

// waitpid without WNOHANG, retried on EINTR. The raw status, or nullopt when the process is
// not ours to reap any more (which would be a bug elsewhere: someone else reaped it).
std::optional<int> reap_blocking(pid_t pid) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, 0);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    return std::nullopt;
  }
}

std::optional<int> reap_now(pid_t pid) {
  int status = 0;
  while (true) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 0;  // ECHILD: already gone; report a plain end rather than hang
    return std::nullopt;
  }
}

bool is_executable_file(const fs::path& candidate) {
  struct stat st {};
  if (::stat(candidate.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0;
}

template <class Entries>
std::optional<std::string_view> env_value(const Entries& env, std::string_view key) {
  for (const auto& text : env) {
    std::string_view entry(text.data(), text.size());
    if (entry.size() > key.size() && entry.starts_with(key) && entry[key.size()] == '=') {
      return entry.substr(key.size() + 1);
    }
  }
  return std::nullopt;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) reset(other.release());
  return *this;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Err(error_text(errno));
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

bool ExitStatus::exited() const { return WIFEXITED(raw); }
int ExitStatus::code() const { return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1; }
bool ExitStatus::signaled() const { return WIFSIGNALED(raw); }
int ExitStatus::signal() const { return WIFSIGNALED(raw) ? WTERMSIG(raw) : 0; }
std::string ExitStatus::describe() const {
  if (exited()) return fmt::format("exit status {}", code());
  if (signaled()) return fmt::format("signal {}", signal());
  return fmt::format("wait status {}", raw);
}

std::optional<fs::path> find_program(std::string_view name, std::string_view path) {
  if (name.empty()) return std::nullopt;
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view entry = path.substr(start, end - start);
    if (!entry.empty() && entry.front() == '/') {
      fs::path candidate = fs::path(entry) / name;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      keeper_(other.keeper_),
      own_group_(other.own_group_),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      status_(std::exchange(other.status_, std::nullopt)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !status_) kill_and_reap();
    pid_ = std::exchange(other.pid_, -1);
    keeper_ = other.keeper_;
    own_group_ = other.own_group_;
    pidfd_ = std::move(other.pidfd_);
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
    status_ = std::exchange(other.status_, std::nullopt);
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0 && !status_) kill_and_reap();
}

void Child::finish(int raw_status) {
  status_ = ExitStatus{raw_status};
  pidfd_.reset();
  // Once the leader is reaped its number may be handed out again: the keeper must not end a
  // stranger's group with it.
  if (keeper_ != 0 && own_group_) keeper_forget_group(pid_);
}

bool Child::pidfd_says_running() const {
  if (!pidfd_) return false;
  pollfd p{pidfd_.get(), POLLIN, 0};
  return ::poll(&p, 1, 0) == 0;
}

std::optional<ExitStatus> Child::poll_exit(bool reap) {
  if (keeper_ == 0) {
    if (reap) {
      if (auto raw = reap_now(pid_)) finish(*raw);
      return status_;
    }
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
      if (errno != EINTR) return poll_exit(true);  // not waitable any more: ask the reaping way
    }
    if (info.si_pid == 0) return std::nullopt;
    return ExitStatus{raw_wait_status(info)};
  }
  // The keeper is asked only once the process has ended, where a pidfd tells.
  if (pidfd_says_running()) return std::nullopt;
  KeeperExit answer = keeper_wait(KeeperChild{pid_, keeper_}, reap);
  switch (answer.kind) {
    case KeeperExit::Kind::Running:
      return std::nullopt;
    case KeeperExit::Kind::Exited:
      if (reap) finish(answer.raw);
      return ExitStatus{answer.raw};
    case KeeperExit::Kind::Unknown:
      break;
  }
  // Its keeper died, and with it the status: an ended process counts as a plain end, as one
  // that someone else reaped does.
  const bool ended = pidfd_ ? !pidfd_says_running() : ::kill(pid_, 0) != 0;
  if (!ended) return std::nullopt;
  finish(0);
  return status_;
}

std::optional<ExitStatus> Child::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  return poll_exit(true);
}

ExitStatus Child::wait() {
  if (status_) return *status_;
  if (keeper_ == 0) {
    finish(reap_blocking(pid_).value_or(0));
    return *status_;
  }
  auto pause = std::chrono::milliseconds(1);
  while (!try_wait()) {
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      if (::poll(&p, 1, -1) > 0 && try_wait()) break;
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  return *status_;
}

std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
  if (auto done = try_wait()) return done;
  const auto deadline = Clock::now() + limit;
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return try_wait();
    if (pidfd_) {
      pollfd p{pidfd_.get(), POLLIN, 0};
      int timeout = static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30));
      if (::poll(&p, 1, timeout) < 0 && errno != EINTR) return try_wait();
    } else {
      ::usleep(static_cast<useconds_t>(std::min(pause, left).count() * 1000));
      pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
    if (auto done = try_wait()) return done;
  }
}

asio::awaitable<ExitStatus> Child::async_wait() {
  if (status_) co_return *status_;
  auto executor = co_await asio::this_coro::executor;
  if (pidfd_) {
    // The descriptor object closes what it holds, so it watches a duplicate of ours.
    int watched = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
    if (watched >= 0) {
      asio::posix::stream_descriptor readiness(executor, watched);
      co_await readiness.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
  }
  asio::steady_timer timer(executor);
  auto pause = std::chrono::milliseconds(1);
  while (!try_wait()) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
  co_return *status_;
}

std::optional<ExitStatus> Child::peek_exit() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  return poll_exit(false);
}

asio::awaitable<ExitStatus> Child::async_wait_exit_unreaped() {
  if (auto done = peek_exit()) co_return *done;
  auto executor = co_await asio::this_coro::executor;
  if (pidfd_) {
    int watched = ::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 3);
    if (watched >= 0) {
      asio::posix::stream_descriptor readiness(executor, watched);
      co_await readiness.async_wait(asio::posix::descriptor_base::wait_read, asio::use_awaitable);
    }
  }
  asio::steady_timer timer(executor);
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    if (auto done = peek_exit()) co_return *done;
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

namespace {

// The exit side of a timed wait: a failed wait is an answer of its own, so it ends the race
// instead of losing it to the deadline.
asio::awaitable<TimedExitWait> exit_side(Child& child, Child::Reaping reaping) {
  try {
    ExitStatus status;
    if (reaping == Child::Reaping::Reap) {
      status = co_await child.async_wait();
    } else {
      status = co_await child.async_wait_exit_unreaped();
    }
    co_return TimedExitWait{TimedExitWait::Kind::Exited, status, {}};
  } catch (const boost::system::system_error& e) {
    if (e.code() == asio::error::operation_aborted) throw;  // cancelled: the deadline won
    co_return TimedExitWait{TimedExitWait::Kind::Failed, {}, e.code().message()};
  }
}

asio::awaitable<TimedExitWait> race_exit_and_deadline(Child& child, Clock::time_point deadline,
                                                      Child::Reaping reaping) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer limit(co_await asio::this_coro::executor, deadline);
  auto first = co_await (exit_side(child, reaping) || limit.async_wait(asio::use_awaitable));
  if (first.index() == 0) co_return std::get<0>(std::move(first));
  co_return TimedExitWait{};
}

}  // namespace

asio::awaitable<TimedExitWait> Child::async_wait_until(std::optional<Clock::time_point> deadline, Reaping reaping) {
  const auto done = reaping == Reaping::Reap ? try_wait() : peek_exit();
  if (done) co_return TimedExitWait{TimedExitWait::Kind::Exited, *done, {}};
  if (!deadline) co_return co_await exit_side(*this, reaping);
  // `||` cancels the loser from the winner's thread; on the multi-threaded runtime the two
  // sides could otherwise run on two threads at once and the loser's cancellation meet its
  // own start. On a strand they take turns.
  auto executor = co_await asio::this_coro::executor;
  auto raced = rt::run_on(asio::make_strand(executor), race_exit_and_deadline(*this, *deadline, reaping));
  co_return co_await std::move(raced);
}

void Child::kill(int sig) {
  if (pid_ <= 0 || status_) return;
  // The group first, so helpers the child started go too; then the child itself, in case it
  // moved to a group of its own.
  if (keeper_ == 0) {
    // We are its parent: until we reap it, its pid and the group it leads are ours.
    if (own_group_) ::kill(-pid_, sig);
    ::kill(pid_, sig);
    return;
  }
  // A child of the keeper keeps its pid only while that keeper lives: once the keeper is gone
  // its reaper ends and reaps it, and the number may go to an unrelated process (or group) at
  // any moment. So the signal goes by the process itself, through the pidfd, never by number
  // once the keeper may have gone.
  if (pidfd_) {
    if (own_group_) {
      // The group the child leads, found by the child's own pid object: a later process given
      // the same number is never a member. Empty once the child and its helpers are gone.
      const int sent = send_through_pidfd(pidfd_.get(), sig, kSignalProcessGroup);
      if (sent != 0 && errno == EINVAL && keeper_wait(KeeperChild{pid_, keeper_}, false).kind != KeeperExit::Kind::Unknown) {
        // A kernel without group signals through a pidfd (before 6.9): the number still
        // names our group while the keeper that holds the child unreaped answers. (A keeper
        // killed between that answer and this signal is the one window left there.) Without
        // it the reaper ends the group.
        ::kill(-pid_, sig);
      }
    }
    send_through_pidfd(pidfd_.get(), sig, 0);
    return;
  }
  // No pidfd (a kernel before 5.3): by number, only while the keeper answers for the child.
  if (keeper_wait(KeeperChild{pid_, keeper_}, false).kind == KeeperExit::Kind::Unknown) return;
  if (own_group_) ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

void Child::reap_in_background() && {
  if (pid_ <= 0 || status_) return;
  pid_t pid = std::exchange(pid_, -1);
  if (keeper_ != 0) return keeper_release(KeeperChild{pid, keeper_});
  std::thread([pid] { reap_blocking(pid); }).detach();
}

ExitStatus Child::kill_and_reap() {
  if (status_) return *status_;
  kill(SIGKILL);
  return wait();
}

Result<Child> spawn_child(const ChildCommand& command) {
  if (command.program.empty()) return Err("no program to start");

  // Where the program is: a path as given (made absolute, as a working folder may be set),
  // or a bare name looked up in the PATH the child will have.
  fs::path program;
  if (command.program.find('/') != std::string::npos) {
    program = fs::absolute(command.program);
  } else {
    std::optional<std::string_view> path;
    if (command.search_path) {
      path = *command.search_path;
    } else {
      if (command.env) {
        path = env_value(*command.env, "PATH");
      } else if (const char* ours = std::getenv("PATH")) {
        path = ours;
      }
      if (!path) path = env_value(command.secret_env, "PATH");
    }
    auto found = find_program(command.program, path.value_or(""));
    if (!found) return Err(fmt::format("{}: {}", command.program, error_text(ENOENT)));
    program = *found;
  }

  Child child;
  // Every descriptor the child gets, as {ours, its number}; what we opened for it is closed
  // once it started.
  std::vector<std::pair<int, int>> fds;
  std::vector<UniqueFd> for_the_child;
  auto covered = [&](int target) {
    return std::any_of(command.extra_fds.begin(), command.extra_fds.end(),
                       [&](const auto& entry) { return entry.second == target; });
  };
  UniqueFd* parent_ends[3] = {&child.stdin_, &child.stdout_, &child.stderr_};
  const Stdio modes[3] = {command.stdin_mode, command.stdout_mode, command.stderr_mode};
  for (int target = 0; target < 3; ++target) {
    if (covered(target)) continue;
    switch (modes[target]) {
      case Stdio::Null: {
        UniqueFd null(::open("/dev/null", (target == 0 ? O_RDONLY : O_WRONLY) | O_CLOEXEC));
        if (!null) return Err(fmt::format("{}: {}", command.program, error_text(errno)));
        fds.emplace_back(null.get(), target);
        for_the_child.push_back(std::move(null));
        break;
      }
      case Stdio::Inherit:
        if (::fcntl(target, F_GETFD) >= 0) fds.emplace_back(target, target);
        break;
      case Stdio::Pipe: {
        auto pipe = make_pipe();
        if (!pipe) return Err(fmt::format("{}: {}", command.program, pipe.error()));
        UniqueFd& child_end = target == 0 ? pipe->read : pipe->write;
        fds.emplace_back(child_end.get(), target);
        for_the_child.push_back(std::move(child_end));
        *parent_ends[target] = std::move(target == 0 ? pipe->write : pipe->read);
        break;
      }
    }
  }
  fds.insert(fds.end(), command.extra_fds.begin(), command.extra_fds.end());

  // Pointers into the command's own texts: nothing is copied, so a secret entry has no
  // second home.
  std::string argv0 = command.argv0.value_or(command.program);
  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(argv0.data());
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (command.env) {
    for (const auto& entry : *command.env) envp.push_back(const_cast<char*>(entry.c_str()));
  } else {
    for (char** entry = environ; entry && *entry; ++entry) envp.push_back(*entry);
  }
  for (const auto& entry : command.secret_env) envp.push_back(const_cast<char*>(entry.c_str()));
  envp.push_back(nullptr);
  std::string cwd = command.cwd ? fs::absolute(*command.cwd).string() : std::string();
  const char* cwd_text = command.cwd ? cwd.c_str() : nullptr;

  std::expected<pid_t, int> started = std::unexpected(0);
  bool through_keeper = false;
  if (!command.outlives_program) {
    KeeperSpawn request{program.c_str(), argv.data(), envp.data(), cwd_text, command.new_process_group, fds};
    if (auto kept = keeper_spawn(request)) {
      through_keeper = true;
      if (*kept) {
        started = kept->value().pid;
        child.keeper_ = kept->value().keeper;
      } else {
        started = std::unexpected(kept->error());
      }
    }
  }
  if (!through_keeper) {
    // Outliving the program, or no keeper could run (it said why, once).
    ProcessLaunch launch{program.c_str(), argv.data(), envp.data(), cwd_text, command.new_process_group ? 0 : -1, fds};
    started = spawn_process(launch);
  }
  if (!started) return Err(fmt::format("{}: {}", command.program, error_text(started.error())));

  child.pid_ = *started;
  child.own_group_ = command.new_process_group;
  child.pidfd_ = open_pidfd(child.pid_);
  return child;
}

Result<RunOutput> run_child(const ChildCommand& command, RunLimits limits) {
  auto started = spawn_child(command);
  if (!started) return Err(started.error());
  Child& child = *started;
  const auto deadline = Clock::now() + limits.timeout;

  RunOutput result;
  struct Stream {
    UniqueFd* fd;
    std::string* text;
    bool* truncated;
  };
  Stream streams[2] = {{&child.stdout_pipe(), &result.out, &result.out_truncated},
                       {&child.stderr_pipe(), &result.err, &result.err_truncated}};
  for (auto& s : streams) {
    if (*s.fd) ::fcntl(s.fd->get(), F_SETFL, ::fcntl(s.fd->get(), F_GETFL) | O_NONBLOCK);
  }

  char buffer[65536];
  while (true) {
    child.try_wait();
    bool open_streams = std::any_of(std::begin(streams), std::end(streams), [](const Stream& s) { return bool(*s.fd); });
    if (child.reaped() && !open_streams) break;

    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      if (!child.reaped()) {
        child.kill_and_reap();
        result.timed_out = true;
      }
      // A helper of the child that still holds the output open is left to its end of file.
      break;
    }

    pollfd fds[3];
    nfds_t count = 0;
    for (auto& s : streams) {
      if (*s.fd) fds[count++] = pollfd{s.fd->get(), POLLIN, 0};
    }
    int wait_ms = static_cast<int>(std::min<long long>(left.count() + 1, 50));
    ::poll(fds, count, wait_ms);

    for (auto& s : streams) {
      if (!*s.fd) continue;
      while (true) {
        ssize_t n = ::read(s.fd->get(), buffer, sizeof buffer);
        if (n > 0) {
          size_t room = limits.output_cap - std::min(limits.output_cap, s.text->size());
          s.text->append(buffer, std::min<size_t>(room, static_cast<size_t>(n)));
          if (static_cast<size_t>(n) > room) *s.truncated = true;
          continue;
        }
        if (n == 0) s.fd->reset();
        else if (errno == EINTR) continue;
        else if (errno != EAGAIN) s.fd->reset();
        break;
      }
    }
  }
  result.status = *child.status();
  return result;
}

}  // namespace dorv
