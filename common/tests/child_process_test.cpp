#include <dorv/common/child_keeper.hpp>
#include <dorv/common/child_process.hpp>
#include <dorv/common/runtime.hpp>
#include <dorv/common/testing/eventually.hpp>
#include <dorv/common/testing/scoped.hpp>

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/sched.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace dorv {
namespace {

using namespace std::chrono_literals;

ChildCommand shell(std::string script) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", std::move(script)};
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  return command;
}

// A killed grandchild is a zombie until whoever adopted it reaps it: that counts as gone.
bool process_exists(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// Not a speed check: a killed process goes at once; the bound only ends a test that would
// otherwise hang, however loaded the machine.
bool wait_gone(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + 60s;
  while (process_exists(pid)) {
    if (std::chrono::steady_clock::now() >= give_up) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(ChildProcess, CollectsOutputAndStatus) {
  auto run = run_child(shell("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "out");
  EXPECT_EQ(run->err, "err");
  EXPECT_TRUE(run->status.exited());
  EXPECT_EQ(run->status.code(), 3);
  EXPECT_EQ(run->status.describe(), "exit status 3");
  EXPECT_FALSE(run->timed_out);
}

TEST(ChildProcess, StartErrorsNameTheProgram) {
  struct Case {
    std::string program;
    std::string search_path;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"no-such-program-xyz", "/usr/bin:/bin", "no-such-program-xyz: No such file or directory"},
      {"/no/such/file", "", "/no/such/file: No such file or directory"},
      // A relative PATH entry would depend on our working folder: never searched.
      {"sh", "bin:.", "sh: No such file or directory"},
  };
  testing::TempDir dir;
  auto plain = dir.path() / "not-executable";
  std::ofstream(plain) << "#!/bin/sh\n";
  ::chmod(plain.c_str(), 0644);
  cases.push_back({plain.string(), "", plain.string() + ": Permission denied"});
  for (const auto& c : cases) {
    ChildCommand command;
    command.program = c.program;
    command.search_path = c.search_path;
    auto child = spawn_child(command);
    ASSERT_FALSE(child) << c.program;
    EXPECT_EQ(child.error(), c.expected);
  }
}

TEST(ChildProcess, LooksTheProgramUpInTheChildsPath) {
  testing::TempDir dir;
  auto tool = dir.path() / "dorv-fake-tool";
  std::ofstream(tool) << "#!/bin/sh\necho \"found $PATH\"\n";
  ::chmod(tool.c_str(), 0755);

  ChildCommand command;
  command.program = "dorv-fake-tool";
  command.env = std::vector<std::string>{"PATH=/nonexistent:" + dir.path().string() + ":/usr/bin:/bin"};
  command.stdout_mode = Stdio::Pipe;
  auto run = run_child(command);
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out, "found /nonexistent:" + dir.path().string() + ":/usr/bin:/bin\n");
}

TEST(ChildProcess, EnvironmentWorkingFolderAndSignalsAreTheChilds) {
  testing::TempDir dir;
  // As the program does; the child must not inherit it. Put back for the tests after.
  struct sigaction ignore {}, before {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &before);
  struct Restore {
    struct sigaction& before;
    ~Restore() { ::sigaction(SIGPIPE, &before, nullptr); }
  } restore{before};
  auto command = shell("pwd; echo \"$ONLY\"; echo \"${HOME:-none}\"; grep SigIgn /proc/self/status | cut -f2");
  command.cwd = dir.path();
  command.env = std::vector<std::string>{"ONLY=value"};
  auto run = run_child(command);
  ASSERT_TRUE(run) << run.error();
  std::string expected = dir.path().string() + "\nvalue\nnone\n";
  ASSERT_EQ(run->out.substr(0, expected.size()), expected);
  unsigned long long ignored = std::stoull(run->out.substr(expected.size()), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE must not stay ignored in the child";
}

TEST(ChildProcess, OnlyTheAskedDescriptorsReachTheChild) {
  // A descriptor of ours without close-on-exec must not leak into the child.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 0);
  auto secret = make_pipe();
  ASSERT_TRUE(secret);
  ::write(secret->write.get(), "private", 7);
  secret->write.reset();

  auto command = shell("ls /proc/self/fd | sort -n | tr '\\n' ' '; cat <&5");
  command.extra_fds = {{secret->read.get(), 5}};
  auto run = run_child(command);
  ::close(leaky);
  ASSERT_TRUE(run) << run.error();
  // 0-2, the extra descriptor 5, and the one `ls` opens for /proc/self/fd itself (3).
  EXPECT_EQ(run->out, "0 1 2 3 5 private");
}

TEST(ChildProcess, ExtraDescriptorCanReplaceStandardError) {
  auto channel = make_pipe();
  ASSERT_TRUE(channel);
  auto command = shell("echo on-two >&2");
  command.extra_fds = {{channel->write.get(), 2}};
  auto run = run_child(command);
  ASSERT_TRUE(run) << run.error();
  channel->write.reset();
  char buffer[64] = {};
  ssize_t n = ::read(channel->read.get(), buffer, sizeof buffer);
  EXPECT_EQ(std::string(buffer, n > 0 ? n : 0), "on-two\n");
  EXPECT_EQ(run->err, "");
}

TEST(ChildProcess, TimeLimitKillsTheWholeGroup) {
  testing::TempDir dir;
  auto pidfile = dir.path() / "grandchild";
  auto command = shell("sleep 30 & echo $! > " + pidfile.string() + "; wait");
  // The limit must strike once the shell has started its grandchild: on a loaded machine it may
  // not have got that far, and then the run is made again with a limit twice as long.
  pid_t grandchild = 0;
  for (auto limit = 300ms; grandchild == 0 && limit <= 300ms * 64; limit *= 2) {
    std::filesystem::remove(pidfile);
    auto run = run_child(command, RunLimits{limit, 1024});
    ASSERT_TRUE(run) << run.error();
    EXPECT_TRUE(run->timed_out);
    EXPECT_TRUE(run->status.signaled());
    std::ifstream(pidfile) >> grandchild;
  }
  ASSERT_GT(grandchild, 0) << "the shell never started its grandchild";
  EXPECT_TRUE(wait_gone(grandchild)) << "the group kill must reach the background sleep";
}

TEST(ChildProcess, OutputPastTheCapIsDroppedNotBuffered) {
  // The limit is no part of the check: generous, so that a loaded machine never meets it.
  auto run = run_child(shell("head -c 100000 /dev/zero"), RunLimits{10min, 1000});
  ASSERT_TRUE(run) << run.error();
  EXPECT_EQ(run->out.size(), 1000u);
  EXPECT_TRUE(run->out_truncated);
  EXPECT_TRUE(run->status.success());
}

TEST(ChildProcess, DroppingARunningChildKillsAndReapsIt) {
  pid_t pid = -1;
  {
    ChildCommand command;
    command.program = "/bin/sleep";
    command.args = {"30"};
    auto child = spawn_child(command);
    ASSERT_TRUE(child) << child.error();
    pid = child->pid();
    EXPECT_EQ(::getpgid(pid), pid) << "own process group";
  }
  // Reaped by the destructor: the pid is no child of ours any more.
  EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

TEST(ChildProcess, WaitForAndAsyncWait) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "read line; exit 7"};
  command.stdin_mode = Stdio::Pipe;
  auto child = spawn_child(command);
  ASSERT_TRUE(child) << child.error();
  EXPECT_FALSE(child->wait_for(50ms)) << "still waiting for its input";

  // The input comes a moment later, from another thread, so that the wait is under way (no
  // verdict hangs on how long that moment is). Joined however the wait ends.
  std::jthread waiter([&] {
    std::this_thread::sleep_for(50ms);
    ::write(child->stdin_pipe().get(), "go\n", 3);
  });
  auto status = rt::block_on([&]() -> rt::Task<ExitStatus> { co_return co_await child->async_wait(); }());
  waiter.join();
  EXPECT_EQ(status.code(), 7);
  EXPECT_TRUE(child->reaped());
  child->kill();  // after reaping: a no-op, never a signal to a recycled pid
}

TEST(ChildProcess, KillAndReapEndsAChildIgnoringTerm) {
  ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", "trap '' TERM; echo ready; sleep 30"};
  command.stdout_mode = Stdio::Pipe;
  auto child = spawn_child(command);
  ASSERT_TRUE(child) << child.error();
  char ready[6] = {};
  ASSERT_EQ(::read(child->stdout_pipe().get(), ready, sizeof ready), 6);
  // It ignores SIGTERM (its state says so, rather than a wait that sees it outlive one).
  unsigned long long ignored = 0;
  std::ifstream status_file("/proc/" + std::to_string(child->pid()) + "/status");
  for (std::string line; std::getline(status_file, line);) {
    if (line.starts_with("SigIgn:")) ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  EXPECT_NE(ignored & (1ull << (SIGTERM - 1)), 0u);
  child->kill(SIGTERM);
  auto status = child->kill_and_reap();
  EXPECT_EQ(status.signal(), SIGKILL);
  EXPECT_EQ(status.describe(), "signal 9");
}

// Whether `pid` has `sig` waiting in its process-wide pending set (/proc/<pid>/status ShdPnd).
// A signal sent to a process or its group is queued there by the kill itself, so once the send
// returns this answers whether it was sent.
bool pending_for_process(pid_t pid, int sig) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("ShdPnd:")) return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (sig - 1))) != 0;
  }
  return false;
}

// A process of ours given the number `pid`, leading a group of its own with SIGUSR1 blocked
// (so a signal sent to it waits where `pending_for_process` sees it): another program's job
// that happened to get a freed number. Killed and reaped when dropped.
class Stranger {
 public:
  explicit Stranger(pid_t wanted) {
    auto ready = make_pipe();
    if (!ready) return;
    clone_args args{};
    args.exit_signal = SIGCHLD;
    pid_t tid = wanted;
    args.set_tid = reinterpret_cast<std::uint64_t>(&tid);
    args.set_tid_size = 1;
    long made = ::syscall(SYS_clone3, &args, sizeof args);
    if (made == 0) {
      // Only async-signal-safe calls here: the test program has threads.
      sigset_t usr1;
      sigemptyset(&usr1);
      sigaddset(&usr1, SIGUSR1);
      ::sigprocmask(SIG_BLOCK, &usr1, nullptr);
      ::setpgid(0, 0);
      (void)!::write(ready->write.get(), "r", 1);
      while (true) ::pause();
    }
    if (made < 0) {
      error_ = errno;
      return;
    }
    pid_ = static_cast<pid_t>(made);
    ready->write.reset();
    char byte = 0;
    (void)!::read(ready->read.get(), &byte, 1);
  }
  ~Stranger() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  Stranger(const Stranger&) = delete;
  Stranger& operator=(const Stranger&) = delete;

  pid_t pid() const { return pid_; }
  int error() const { return error_; }

 private:
  pid_t pid_ = -1;
  int error_ = 0;
};

// A child of a keeper that is killed is ended and reaped by its own reaper, unasked; its number
// is free. If another program's process then gets it and leads a group, a kill of the old child
// must reach neither that process nor its group.
TEST(ChildProcess, AKillAfterTheKeepersDeathNeverReachesWhoeverGotTheNumber) {
  const auto keeper = keeper_pid();
  if (!keeper) GTEST_SKIP() << "no keeper runs here";
  ChildCommand command;
  command.program = "/bin/sleep";
  command.args = {"3600"};
  auto child = spawn_child(command);
  ASSERT_TRUE(child) << child.error();
  const pid_t number = child->pid();
  // Our own look at the process, opened while its keeper still holds it unreaped.
  UniqueFd watch(static_cast<int>(::syscall(SYS_pidfd_open, number, 0)));
  ASSERT_TRUE(watch) << std::strerror(errno);

  ::kill(*keeper, SIGKILL);
  // Its reaper ends it and reaps it: the process is gone, its number free.
  ASSERT_TRUE(dorv::testing::eventually([&] {
    return ::syscall(SYS_pidfd_send_signal, watch.get(), 0, nullptr, 0) != 0 && errno == ESRCH;
  })) << "the child of the killed keeper was never reaped";

  Stranger stranger(number);
  if (stranger.pid() != number) {
    GTEST_SKIP() << "cannot start a process under a chosen number here (" << std::strerror(stranger.error())
                 << "): that needs CAP_CHECKPOINT_RESTORE";
  }
  ASSERT_EQ(::getpgid(number), number);
  child->kill(SIGUSR1);
  EXPECT_FALSE(pending_for_process(number, SIGUSR1)) << "the kill reached the process that got the number";
}

}  // namespace
}  // namespace dorv
