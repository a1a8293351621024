// Another holder of a lock file, for tests of what happens while it is held: a second open
// of the file in this process, or a real second process (whose death releases the lock, as
// a crashed holder's does).
#pragma once

#include <sys/types.h>

#include <filesystem>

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

}  // namespace dorv::edge::lock_testing
