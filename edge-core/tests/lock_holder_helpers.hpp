// Another holder of a lock file, for tests of what happens while it is held: a second open
// of the file in this process, or a real second process (whose death releases the lock, as
// a crashed holder's does).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <vector>

#include "dorv/edge/journal_lock.hpp"

namespace dorv::edge::lock_testing {

class Holder {
 public:
  virtual ~Holder() = default;
  // Gives the lock up.
  virtual void release() = 0;
};

// Locks `path` (created when missing) through its own descriptor.
class FdHolder : public Holder {
 public:
  explicit FdHolder(const std::filesystem::path& path);
  ~FdHolder() override { release(); }
  void release() override;

 private:
  int fd_ = -1;
};

// A forked child that locks `path` and waits; the constructor returns once it holds it.
class ProcessHolder : public Holder {
 public:
  explicit ProcessHolder(const std::filesystem::path& path);
  ~ProcessHolder() override { release(); }
  void release() override;

 private:
  pid_t pid_ = -1;
};

// A lock attempt's own clock, moved on by each step it waits out: its tries are judged by the
// time they were made at, whatever the machine's load. `on_pause` runs during the n-th step
// (from 1), after the clock moved.
struct SteppedClock {
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::vector<std::chrono::nanoseconds> pauses;
  std::function<void(std::size_t)> on_pause;

  // `timing` with this clock in place of the system's.
  JournalLockTiming timing(JournalLockTiming timing = {});
  std::chrono::nanoseconds paused() const;
};

}  // namespace dorv::edge::lock_testing
