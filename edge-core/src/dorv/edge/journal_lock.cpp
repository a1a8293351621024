#include "dorv/edge/journal_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

namespace dorv::edge {

JournalLock& JournalLock::operator=(JournalLock&& other) noexcept {
  if (this != &other) {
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

  const auto deadline = std::chrono::steady_clock::now() + timing.wait;
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Locked{JournalLock(fd)};
    const int e = errno;
    if (e == EINTR) continue;
    if (e != EWOULDBLOCK) {
      ::close(fd);
      return Busy{std::error_code(e, std::system_category())};
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Busy{};
    }
    std::this_thread::sleep_for(timing.step);
  }
}

}  // namespace dorv::edge
