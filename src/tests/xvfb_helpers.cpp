/*
 * PrivateXvfb starts an Xvfb server in a child process with the given screen geometry and learns
 * its display number through the -displayfd pipe, then stores it as ":N" in display_. If the pipe,
 * fork, exec or read fails, display_ is not set. The destructor sends SIGTERM and reaps the child.
 */
#include "xvfb_helpers.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

namespace dorv::test {

PrivateXvfb::PrivateXvfb(int width, int height, int depth) {
  int fds[2];
  if (::pipe(fds) != 0) return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x" +
                       std::to_string(depth);
  std::string fd_text = std::to_string(fds[1]);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::close(fds[0]);
    // The server's standard output and error go to /dev/null.
    int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
      ::dup2(null_fd, 1);
      ::dup2(null_fd, 2);
    }
    ::execlp("Xvfb", "Xvfb", "-displayfd", fd_text.c_str(), "-screen", "0", screen.c_str(),
             "-nolisten", "tcp", "-noreset", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(fds[1]);
  if (pid_ < 0) {
    ::close(fds[0]);
    return;
  }
  // Xvfb writes its display number and a newline once it accepts clients.
  std::string number;
  for (;;) {
    pollfd p{fds[0], POLLIN, 0};
    // Waits up to 20 seconds for each byte; a timeout or error ends the read.
    if (::poll(&p, 1, 20000) <= 0) break;
    char c;
    ssize_t n = ::read(fds[0], &c, 1);
    if (n <= 0 || c == '\n') break;
    number.push_back(c);
  }
  ::close(fds[0]);
  // An empty number, from a failed exec or a timeout, leaves display_ unset.
  if (!number.empty()) display_ = ":" + number;
}

PrivateXvfb::~PrivateXvfb() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // waitpid reaps the child so no zombie process is left behind.
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

}  // namespace dorv::test
