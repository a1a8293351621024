// For tests that tell a thread asleep from a spinning one on a machine of any load: how long
// threads have wanted a processor, their time on one plus their time queued for one (the
// kernel's schedstat, in /proc). A thread asleep in poll or on a condition adds neither; a
// spinning one adds the whole wall time of the span, where its processor time alone would
// shrink to its share of a loaded machine.
#pragma once

#include <dirent.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <string>

namespace dorv::testing {

// Seconds the thread of `schedstat` (a /proc/…/schedstat file) has been on or queued for a
// processor; null when it cannot be read.
inline std::optional<double> runnable_seconds(const std::string& schedstat) {
  std::ifstream in(schedstat);
  unsigned long long on_cpu_ns = 0, queued_ns = 0;
  if (!(in >> on_cpu_ns >> queued_ns)) return std::nullopt;
  return static_cast<double>(on_cpu_ns + queued_ns) / 1e9;
}

// The calling thread's.
inline std::optional<double> thread_runnable_seconds() { return runnable_seconds("/proc/thread-self/schedstat"); }

// Each thread of this process, by thread id.
inline std::map<long, double> runnable_seconds_by_thread() {
  std::map<long, double> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return threads;
  while (dirent* entry = ::readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || tid <= 0) continue;
    auto seconds = runnable_seconds("/proc/self/task/" + std::string(entry->d_name) + "/schedstat");
    if (seconds) threads[tid] = *seconds;
  }
  ::closedir(tasks);
  return threads;
}

// The most any one thread wanted a processor between the readings `before` and `after` (a
// thread started in between counts from its start).
inline double most_runnable_seconds(const std::map<long, double>& before, const std::map<long, double>& after) {
  double most = 0;
  for (const auto& [tid, seconds] : after) {
    auto earlier = before.find(tid);
    const double added = seconds - (earlier == before.end() ? 0.0 : earlier->second);
    if (added > most) most = added;
  }
  return most;
}

}  // namespace dorv::testing
