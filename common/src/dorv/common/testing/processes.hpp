// For tests: whether a process still runs, and which processes carry a mark, from /proc.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::testing {

// True while `pid` exists and is not a zombie (an ended process not yet reaped counts as gone).
inline bool process_alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name may hold anything, parentheses too: the state follows the last ")".
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

// The live processes (zombies left out) whose environment holds the entry `entry`
// ("NAME=value"). A process is started with its environment, so a test that marks what it
// starts this way finds every process of it, however little of its own code has run.
inline std::vector<pid_t> processes_with_environment_entry(std::string_view entry) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (!proc) return found;
  while (dirent* item = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(item->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    // Read plainly: a process may end while it is read.
    const int fd = ::open((std::string("/proc/") + item->d_name + "/environ").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    std::string environ;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) environ.append(buffer, static_cast<std::size_t>(n));
    ::close(fd);
    for (std::size_t at = 0; at < environ.size();) {
      std::size_t stop = environ.find('\0', at);
      if (stop == std::string::npos) stop = environ.size();
      if (std::string_view(environ).substr(at, stop - at) == entry) {
        if (process_alive(static_cast<pid_t>(pid))) found.push_back(static_cast<pid_t>(pid));
        break;
      }
      at = stop + 1;
    }
  }
  ::closedir(proc);
  return found;
}

}  // namespace dorv::testing
