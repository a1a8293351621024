/*
 * Provides lock holders and a stepped clock for lock tests. FdHolder locks through its own
 * descriptor in this process. ProcessHolder forks a child that locks and reports over a pipe;
 * release kills and reaps the child, freeing the lock. SteppedClock swaps a timing's clock and
 * pause for a virtual time advanced by each pause.
 */
#include "lock_holder_helpers.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace dorv::edge::lock_testing {

FdHolder::FdHolder(const std::filesystem::path& path) {
  fd_ = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
  EXPECT_EQ(::flock(fd_, LOCK_EX | LOCK_NB), 0);
}

void FdHolder::release() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

ProcessHolder::ProcessHolder(const std::filesystem::path& path) {
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  pid_ = ::fork();
  if (pid_ == 0) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT, 0600);
    if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(2);
    (void)!::write(ready[1], "x", 1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  // Blocks until the child reports holding the lock; a child that exits early closes the pipe, so
  // read returns 0 and the expectation fails.
  EXPECT_EQ(::read(ready[0], &byte, 1), 1);
  ::close(ready[0]);
}

void ProcessHolder::release() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

JournalLockTiming SteppedClock::timing(JournalLockTiming timing) {
  timing.clock = [this] { return now; };
  // Each pause advances `now` by its step before `on_pause` sees the pause count, e.g. 1 after the
  // first pause.
  timing.pause = [this](std::chrono::nanoseconds step) {
    pauses.push_back(step);
    now += step;
    if (on_pause) on_pause(pauses.size());
  };
  return timing;
}

std::chrono::nanoseconds SteppedClock::paused() const {
  std::chrono::nanoseconds total{0};
  for (auto pause : pauses) total += pause;
  return total;
}

}  // namespace dorv::edge::lock_testing
