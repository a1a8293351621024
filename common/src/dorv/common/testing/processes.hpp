// For tests: whether a process still runs, from /proc.
#pragma once

#include <sys/types.h>

#include <fstream>
#include <string>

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

}  // namespace dorv::testing
