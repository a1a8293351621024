// A private Xvfb server for tests that need a display of a given size and depth.
// The server picks a free display number itself (-displayfd), so tests never race for one.
#pragma once

#include <sys/types.h>

#include <string>

namespace dorv::test {

class PrivateXvfb {
 public:
  // Starts "Xvfb -screen 0 {width}x{height}x{depth}"; `ok()` says whether it came up.
  PrivateXvfb(int width, int height, int depth);
  ~PrivateXvfb();
  PrivateXvfb(const PrivateXvfb&) = delete;
  PrivateXvfb& operator=(const PrivateXvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  // ":N"
  const std::string& display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

}  // namespace dorv::test
