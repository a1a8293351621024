// Retiring an agent's process group, and inspecting one.
// - Retirement: an agent (python) that leads a group of 1, 10 or 100 processes, leaves when its
//   input ends and whose helpers leave on SIGTERM; time from `wait_group_retired` to its
//   outcome, median of 5. Goal: within 100 ms + the 50 ms poll of the last exit.
// - The /proc scan (`kill_process_group_scan`) of a group whose only member is a zombie, so the
//   whole table is walked, on this machine's process table and with 1,000 more processes:
//   microseconds per entry should stay flat (linear in the entries).
// Usage: bench_acp_retire
#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/process_group.hpp"
#include "dorv/edge/acp/retirement.hpp"

using namespace dorv;
using namespace dorv::edge::acp;
using Clock = std::chrono::steady_clock;

namespace {

std::size_t proc_entries() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc")) ++n;
  return n + 2;  // "." and ".."
}

std::size_t group_size(pid_t group) {
  std::size_t n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (::getpgid(std::stoi(name)) == group) ++n;
  }
  return n;
}

// Milliseconds from the call to the outcome for a group of `members` processes.
double retire_once(std::size_t members) {
  const std::string script = fmt::format(
      "import os, sys, time\n"
      "for _ in range({}):\n"
      "  if os.fork() == 0:\n"
      "    time.sleep(600)\n"
      "    os._exit(0)\n"
      "sys.stdin.read()\n",
      members - 1);
  auto runtime = std::make_shared<AgentRuntime>("bench");
  auto started = start_agent_child(runtime, ChildCommand{.program = "/usr/bin/python3", .args = {"-c", script}}, {}, nullptr);
  if (!started) throw std::runtime_error(started.error());
  while (group_size(runtime->process_group) < members) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  const auto begin = Clock::now();
  auto retire = [&]() -> rt::Task<bool> { co_return co_await wait_group_retired("bench", runtime); };
  const bool retired = rt::block_on(retire());
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
  if (!retired) std::fprintf(stderr, "retirement not confirmed: %s\n", runtime->cleanup->current().text.c_str());
  return ms;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Microseconds for one whole walk of /proc, median of 21.
double scan_us(pid_t zombie_group) {
  std::vector<double> times;
  for (int i = 0; i < 21; ++i) {
    const auto begin = Clock::now();
    auto live = kill_process_group_scan(zombie_group);
    times.push_back(std::chrono::duration<double, std::micro>(Clock::now() - begin).count());
    if (!live || *live) throw std::runtime_error("the zombie's group must scan as empty");
  }
  return median(times);
}

}  // namespace

int main() {
  ::signal(SIGPIPE, SIG_IGN);
  for (std::size_t members : {1u, 10u, 100u}) {
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) times.push_back(retire_once(members));
    std::printf("acp retire: group of %3zu processes, call -> outcome median %.1f ms (goal <= 150 ms)\n", members,
                median(times));
  }

  auto zombie = spawn_child(ChildCommand{.program = "/bin/true"});
  if (!zombie) throw std::runtime_error(zombie.error());
  while (!zombie->peek_exit()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  const std::size_t base_entries = proc_entries();
  const double base = scan_us(zombie->pid());
  std::vector<Child> crowd;
  for (int i = 0; i < 1000; ++i) {
    auto sleeper = spawn_child(ChildCommand{.program = "/bin/sleep", .args = {"600"}});
    if (sleeper) crowd.push_back(std::move(*sleeper));
  }
  const std::size_t more_entries = proc_entries();
  const double more = scan_us(zombie->pid());
  std::printf("acp /proc scan: %zu entries %.0f us (%.2f us/entry); %zu entries %.0f us (%.2f us/entry)\n",
              base_entries, base, base / base_entries, more_entries, more, more / more_entries);
  crowd.clear();  // killed and reaped
  zombie->wait();
  return 0;
}
