// What starting a child costs: a child started through the keeper (every child of the program
// that must end with it) beside one the program starts itself (a launcher, which may outlive
// it: the way every child started before the keeper was their parent) and beside bare
// posix_spawn + waitpid. Each start runs /bin/true to its end, so a row is the round trip a
// short tool run pays. Also the keeper's own first start and its memory.
//   bench_spawn [starts=2000] [rounds=5]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "bench_helpers.hpp"
#include "dorv/common/child_keeper.hpp"

extern char** environ;

namespace {

using dorv::bench::Clock;

double bare_start() {
  char program[] = "/bin/true";
  char* argv[] = {program, nullptr};
  pid_t pid;
  const auto start = Clock::now();
  if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) std::exit(2);
  int status;
  ::waitpid(pid, &status, 0);
  return dorv::bench::seconds_of(start);
}

double child_start(bool through_keeper) {
  dorv::ChildCommand command;
  command.program = "/bin/true";
  command.outlives_program = !through_keeper;
  const auto start = Clock::now();
  auto child = dorv::spawn_child(command);
  if (!child) std::exit(3);
  child->wait();
  return dorv::bench::seconds_of(start);
}

// The median per start over `starts`, then the median of the rounds, in microseconds.
template <class F>
double microseconds_per_start(int starts, int rounds, F start) {
  std::vector<double> medians;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> samples;
    for (int i = 0; i < starts; ++i) samples.push_back(start());
    medians.push_back(dorv::bench::median(samples));
  }
  return dorv::bench::median(medians) * 1e6;
}

long keeper_rss_kib(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::atol(line.c_str() + 6);
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  const int starts = argc > 1 ? std::atoi(argv[1]) : 2000;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  const auto first = Clock::now();
  auto keeper = dorv::keeper_pid();
  const double keeper_start_ms = dorv::bench::seconds_of(first) * 1e3;
  if (!keeper) {
    std::fprintf(stderr, "no keeper\n");
    return 1;
  }
  std::printf("spawn: keeper's first start %.1f ms, its RSS %ld KiB\n", keeper_start_ms, keeper_rss_kib(*keeper));
  const double bare = microseconds_per_start(starts, rounds, bare_start);
  const double direct = microseconds_per_start(starts, rounds, [] { return child_start(false); });
  const double kept = microseconds_per_start(starts, rounds, [] { return child_start(true); });
  std::printf("spawn: /bin/true start-to-reaped, median of %d rounds of %d\n", rounds, starts);
  std::printf("  bare posix_spawn + waitpid   %8.1f us\n", bare);
  std::printf("  spawn_child, started by us   %8.1f us\n", direct);
  std::printf("  spawn_child, via the keeper  %8.1f us\n", kept);
  return 0;
}
