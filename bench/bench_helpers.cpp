/*
 * Implements the benchmark helpers: elapsed seconds on a steady clock, a median found by sorting a
 * copy, KiB counters read from /proc/self/status, and a server child that announces itself.
 * start_announced_server pipes only standard output, reads up to the first newline and parses it.
 * It returns the child together with that JSON, so callers can read fields such as port and ca.
 */
#include "bench_helpers.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <utility>

namespace dorv::bench {

double seconds_of(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

long status_kib(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    // For "VmRSS:   12345 kB", the text after "VmRSS:" goes to stol, which skips the spaces and
    // stops before " kB", giving 12345.
    if (line.starts_with(key + ":")) return std::stol(line.substr(key.size() + 1));
  }
  return -1;
}

Result<AnnouncedServer> start_announced_server(const std::string& program, std::vector<std::string> args) {
  ChildCommand command;
  command.program = program;
  command.args = std::move(args);
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Inherit;
  auto child = spawn_child(command);
  if (!child) return Err("server: " + child.error());
  std::string line;
  // Reads one byte at a time so nothing past the newline is taken from the pipe. End of file also
  // ends the line.
  for (char c = 0; ::read(child->stdout_pipe().get(), &c, 1) == 1 && c != '\n';) line.push_back(c);
  auto hello = Json::parse(line, nullptr, false);
  // An empty line, left by a child that closed its output, fails here too.
  if (!hello.is_object()) return Err("server did not start: " + line);
  return AnnouncedServer{std::move(*child), std::move(hello)};
}

}  // namespace dorv::bench
