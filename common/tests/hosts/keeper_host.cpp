// A stand-in for the program in the keeper's tests: starts two children through the child
// helper, prints their pids on one line, and waits to be killed.
//
// Usage: dorv_keeper_host [--kill-keeper] SCRIPT
//   Each child is `/bin/sh -c SCRIPT`. With --kill-keeper the keeper is killed between the two
//   starts, so the second start has to bring up a new keeper that learns both groups.
#include <dorv/common/child_keeper.hpp>
#include <dorv/common/child_process.hpp>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

int main(int argc, char** argv) {
  bool kill_keeper = argc == 3 && std::strcmp(argv[1], "--kill-keeper") == 0;
  const char* script = argv[argc - 1];
  dorv::ChildCommand command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  auto first = dorv::spawn_child(command);
  if (!first) return 2;
  if (kill_keeper) {
    auto keeper = dorv::keeper_pid();
    if (!keeper) return 3;
    ::kill(*keeper, SIGKILL);
    while (::kill(*keeper, 0) == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  auto second = dorv::spawn_child(command);
  if (!second) return 4;
  std::printf("%d %d\n", static_cast<int>(first->pid()), static_cast<int>(second->pid()));
  std::fflush(stdout);
  for (;;) ::pause();
}
