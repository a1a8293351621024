// Lock files: an exclusive advisory lock on a file, taken without ever blocking indefinitely.
//
// Guards documents that two writers can touch at once (cookbook admissions, the native secret
// vault, each agent journal). The lock file carries no content; only its lock matters, and it
// is never removed.
//
// Guarantees:
// - An attempt tries at once, then every `step` (20 ms) until `wait` (500 ms) has passed on
//   the monotonic clock; it returns within about wait + step. The try that finds the wait
//   over is the last one.
// - The lock belongs to the open file, not to a thread or process (flock semantics): a second
//   attempt in the same process is refused like any other holder, and a holder's death
//   releases it, so a crash never leaves a stale lock.
// - A symbolic link at the lock path is refused (`OpenFailed`); its target is neither created
//   nor locked.
// - The handle releases the lock when it is destroyed; there is no other unlock.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

namespace dorv::edge {

// Owns the open descriptor of a lock file; while it lives, the lock is held.
class JournalLock {
 public:
  explicit JournalLock(int fd) : fd_(fd) {}
  JournalLock(JournalLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  JournalLock& operator=(JournalLock&& other) noexcept;
  JournalLock(const JournalLock&) = delete;
  JournalLock& operator=(const JournalLock&) = delete;
  ~JournalLock();

  // The locked descriptor, for reading or writing the lock file's own content; it stays
  // owned by the handle.
  int fd() const { return fd_; }

 private:
  int fd_;
};

// The lock was taken.
struct Locked {
  JournalLock lock;
};

// The lock was not taken: `error` is empty when another holder kept it for the whole wait,
// and holds the system error when the locking call itself failed.
struct Busy {
  std::optional<std::error_code> error;
};

// The lock file could not be opened (or is a symbolic link).
struct OpenFailed {
  std::error_code error;
};

using JournalLockOutcome = std::variant<Locked, Busy, OpenFailed>;

struct JournalLockTiming {
  std::chrono::nanoseconds wait = std::chrono::milliseconds(500);
  std::chrono::nanoseconds step = std::chrono::milliseconds(20);
  // What the wait is measured on and how a step is waited out: the system's steady clock and
  // a real sleep. A test puts a clock of its own in both, moved on by each step, to judge the
  // tries by the time they were made at rather than by how long the machine took.
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  std::function<void(std::chrono::nanoseconds)> pause = [](std::chrono::nanoseconds step) {
    std::this_thread::sleep_for(step);
  };
};

// Opens (creating with mode 0600, never truncating) and locks `path`. Blocks the calling
// thread for at most about timing.wait + timing.step; call it from the blocking pool.
JournalLockOutcome journal_lock_acquire(const std::filesystem::path& path,
                                        JournalLockTiming timing = {});

}  // namespace dorv::edge
