/*
 * Gives the lock handle sole ownership of its descriptor, and implements acquisition: open or
 * create the file, then retry a non-blocking `flock` until the deadline.
 */
#include "dorv/edge/journal_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

namespace dorv::edge {

JournalLock& JournalLock::operator=(JournalLock&& other) noexcept {
  if (this != &other) {
    // The descriptor this handle held is closed before it takes the other's, which releases its
    // old lock. A self-move keeps everything as it was.
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

JournalLock::~JournalLock() {
  if (fd_ >= 0) ::close(fd_);
}

JournalLockOutcome journal_lock_acquire(const std::filesystem::path& path, JournalLockTiming timing) {
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return OpenFailed{std::error_code(errno, std::system_category())};

  const auto deadline = timing.clock() + timing.wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Locked{JournalLock(fd)};
    const int e = errno;
    // An interrupted call is retried at once, without checking the deadline or pausing.
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return Busy{std::error_code(e, std::system_category())};
    }
    // The deadline is checked only after a failed try, so the try made at or past the deadline is
    // the last one.
    if (timing.clock() >= deadline) {
      ::close(fd);
      return Busy{};
    }
    timing.pause(timing.step);
  }
}

}  // namespace dorv::edge
