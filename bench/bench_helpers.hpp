// Shared by the benchmarks: wall time and medians, our own process's memory from /proc, and a
// loopback server run as a child process that announces itself with one JSON line.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::bench {

using Clock = std::chrono::steady_clock;

// Seconds since `start`.
double seconds_of(Clock::time_point start);

// The middle value (the upper one of an even count).
double median(std::vector<double> values);

// A line of /proc/self/status in KiB ("VmHWM", "VmRSS"); -1 when it is not there.
long status_kib(const std::string& key);

// A server a benchmark talks to: the child (killed with its group when this ends) and the
// JSON object it printed as its first line (its port, its CA file, ...).
struct AnnouncedServer {
  Child child;
  Json hello;
};

// Starts `program args...` with its standard error passed through and reads its first line.
// Fails with "server: <why>" when it cannot start, "server did not start: <line>" when that
// line is not a JSON object.
Result<AnnouncedServer> start_announced_server(const std::string& program, std::vector<std::string> args);

}  // namespace dorv::bench
