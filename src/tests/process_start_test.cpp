#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <string>
#include <optional>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "lib/run.hpp"

namespace dorv::app {
namespace {

TEST(ProcessStart, DmabufSettingOnlyFillsAnAbsentVariable) {
  struct Case {
    std::optional<const char*> before;
    const char* after;
  } cases[] = {{std::nullopt, "1"}, {"0", "0"}, {"", ""}, {"1", "1"}};
  // The process's own value is put back however the test ends.
  const char* ours = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
  dorv::testing::ScopedEnv kept("WEBKIT_DISABLE_DMABUF_RENDERER", ours ? std::optional<std::string>(ours) : std::nullopt);
  for (const auto& c : cases) {
    if (c.before) setenv("WEBKIT_DISABLE_DMABUF_RENDERER", *c.before, 1);
    else unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    disable_dmabuf_renderer_unless_set();
    const char* value = std::getenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.after);
  }
}

// In a child: close the standard descriptors, prepare the process, and report through the
// exit status whether each is open on /dev/null and whether SIGPIPE no longer kills.
TEST(ProcessStart, ClosedStandardDescriptorsAreReopenedOnDevNull) {
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(0);
    close(1);
    close(2);
    prepare_process();
    struct stat null_stat{}, fd_stat{};
    stat("/dev/null", &null_stat);
    int status = 0;
    for (int fd = 0; fd <= 2; ++fd) {
      if (fstat(fd, &fd_stat) != 0 || fd_stat.st_rdev != null_stat.st_rdev) status |= 1 << fd;
    }
    int pipe_fds[2];
    if (pipe(pipe_fds) == 0) {
      close(pipe_fds[0]);
      if (write(pipe_fds[1], "x", 1) != -1 || errno != EPIPE) status |= 8;  // survived, EPIPE
    }
    _exit(status);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status)) << "child killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Run as root, the children below take an ordinary user's identity: root may read any
// process's memory, a user only that of its own dumpable processes.
void become_ordinary_user() {
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) _exit(90);
}

// A child that (maybe) prepares itself and waits; its dumpable flag comes back through `flag`.
pid_t start_target(bool prepared, char& flag) {
  int ready[2];
  if (pipe(ready) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(ready[0]);
    become_ordinary_user();
    // A change of user clears the flag; the control case sets it back.
    if (!prepared) prctl(PR_SET_DUMPABLE, 1, 0, 0, 0);
    if (prepared) prepare_process();
    char dumpable = static_cast<char>('0' + prctl(PR_GET_DUMPABLE, 0, 0, 0, 0));
    (void)!write(ready[1], &dumpable, 1);
    pause();
    _exit(0);
  }
  close(ready[1]);
  if (read(ready[0], &flag, 1) != 1) flag = '?';
  close(ready[0]);
  return pid;
}

// Whether another process of the same user can open the target's memory.
bool memory_readable_by_same_user(pid_t target) {
  pid_t pid = fork();
  if (pid == 0) {
    become_ordinary_user();
    int mem = open(("/proc/" + std::to_string(target) + "/mem").c_str(), O_RDONLY);
    _exit(mem >= 0 ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// After preparing, the process is not dumpable: no core file, and another process of the
// user cannot open its memory, which it can for an unprepared one.
TEST(ProcessStart, MemoryIsClosedToOtherProcessesAndCoreDumps) {
  char plain_flag = '?';
  char prepared_flag = '?';
  pid_t plain = start_target(false, plain_flag);
  pid_t prepared = start_target(true, prepared_flag);
  ASSERT_GT(plain, 0);
  ASSERT_GT(prepared, 0);
  EXPECT_EQ(plain_flag, '1');
  EXPECT_EQ(prepared_flag, '0');
  EXPECT_TRUE(memory_readable_by_same_user(plain)) << "the control case must be readable";
  EXPECT_FALSE(memory_readable_by_same_user(prepared));
  for (pid_t pid : {plain, prepared}) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
}

// No process the program starts writes a core file: the limit is 0 before anything starts,
// and inherited. A developer's DORV_CORE_DUMPS=1 leaves it alone. Each case runs in a child
// that first allows cores (soft limit up to the hard one), as a user's shell may, then
// prepares itself and starts a shell that reports its limit and crashes.
TEST(ProcessStart, NoChildWritesACoreFile) {
  rlimit ours{};
  ASSERT_EQ(getrlimit(RLIMIT_CORE, &ours), 0);
  if (ours.rlim_max == 0) GTEST_SKIP() << "cores are off for this user already";
  struct Case {
    bool prepared;
    const char* opt_in;  // DORV_CORE_DUMPS, nullptr: unset
    bool cores_allowed;
  } cases[] = {{true, nullptr, false}, {true, "0", false}, {true, "1", true}, {false, nullptr, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.prepared ? "prepared" : "not prepared") + ", DORV_CORE_DUMPS=" +
                 (c.opt_in ? c.opt_in : "(unset)"));
    dorv::testing::TempDir dir("dorv-core");
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(report[0]);
      rlimit allow = ours;
      allow.rlim_cur = allow.rlim_max;
      setrlimit(RLIMIT_CORE, &allow);
      if (c.opt_in) setenv("DORV_CORE_DUMPS", c.opt_in, 1);
      else unsetenv("DORV_CORE_DUMPS");
      if (c.prepared) prepare_process();
      ChildCommand crash;
      crash.program = "/bin/sh";
      crash.args = {"-c", "ulimit -c; kill -SEGV $$"};
      crash.cwd = dir.path();
      crash.stdout_mode = Stdio::Pipe;
      auto run = run_child(crash);
      std::string text = run ? run->out : "start failed";
      if (run && run->status.raw & 0x80) text += "dumped";
      (void)!write(report[1], text.data(), text.size());
      _exit(0);
    }
    close(report[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = read(report[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    close(report[0]);
    waitpid(pid, nullptr, 0);
    if (c.cores_allowed) {
      EXPECT_NE(text.substr(0, 2), "0\n") << text;
    } else {
      EXPECT_EQ(text, "0\n") << "the child's core limit, and no core written";
      std::error_code ec;
      EXPECT_TRUE(std::filesystem::is_empty(dir.path(), ec)) << "a core file was written";
    }
  }
}

}  // namespace
}  // namespace dorv::app
