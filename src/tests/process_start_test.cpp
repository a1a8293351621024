#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>

#include "lib/run.hpp"

namespace dorv::app {
namespace {

TEST(ProcessStart, DmabufSettingOnlyFillsAnAbsentVariable) {
  struct Case {
    std::optional<const char*> before;
    const char* after;
  } cases[] = {{std::nullopt, "1"}, {"0", "0"}, {"", ""}, {"1", "1"}};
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

}  // namespace
}  // namespace dorv::app
