// The signals that ask the program to end (SIGTERM from a session manager or `kill`, SIGINT
// from a terminal's Ctrl-C, SIGHUP when the terminal goes away), turned into a call on the
// main thread, so the program ends the same orderly way as when its own Exit is asked for:
// servers stopped, children ended, files closed. Without this the kernel would end the
// program on the spot and skip all of that.
#pragma once

#include <functional>

namespace dorv::shell {

// Watches SIGTERM, SIGINT and SIGHUP on the default main context while it lives; each arrival
// calls `on_signal` with the signal number on the thread that runs that context. Destroying
// the watch gives the signals their default action back.
class ExitSignalWatch {
 public:
  explicit ExitSignalWatch(std::function<void(int)> on_signal);
  ~ExitSignalWatch();
  ExitSignalWatch(const ExitSignalWatch&) = delete;
  ExitSignalWatch& operator=(const ExitSignalWatch&) = delete;

 private:
  std::function<void(int)> on_signal_;
  unsigned sources_[3] = {0, 0, 0};
};

}  // namespace dorv::shell
