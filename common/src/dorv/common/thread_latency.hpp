// For a thread that waits on the network most of the time and does a little work each time it
// wakes (the service link's loop): what it can ask of the scheduler, and when it is worth
// staying awake instead of sleeping.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace dorv {

// Asks the scheduler to give the calling thread short time slices. A waking thread with a
// short slice gets an early deadline, so on a busy machine it runs at once instead of waiting
// for the running thread's slice to end. Kernels that do not take such requests (before 6.12)
// ignore or refuse it; either way nothing else changes.
void ask_for_short_time_slices();

// What the machine says of its CPUs at one moment, and the caller's own CPU time then.
struct CpuReading {
  double last_minute = 0;  // the load average over the last minute (/proc/loadavg)
  unsigned ready = 0;      // threads ready to run now, the caller included (/proc/loadavg)
  // All CPUs' time so far (/proc/stat, in clock ticks): idle, and in all; absent when this
  // reading did not look (it is read less often than the rest) or could not.
  struct Times {
    std::uint64_t idle = 0;
    std::uint64_t total = 0;
  };
  std::optional<Times> times;
  double own_cpu_seconds = 0;  // the calling thread's CPU time so far
};

// What /proc/loadavg says now; with `with_times`, also the CPUs' time from /proc/stat and the
// calling thread's CPU time. Nothing when /proc/loadavg cannot be read.
std::optional<CpuReading> read_cpu_reading(bool with_times);

// Whether a CPU is spare: fewer threads ready to run (the caller included) than online CPUs,
// and, over the interval since its previous look at the CPUs' time (a tenth of a second at the
// least; longer when the caller slept longer), at least one and a half CPUs' worth of time that
// nobody but the caller used. Polling instead of sleeping only pays while it takes a CPU
// nobody else wants; on a busy machine the poller burns its share, loses its wake-up advantage
// and waits behind others. Both now and lately: a machine busy with short jobs (a build) has
// moments with a CPU free, but a poller started in one is soon running against the next job.
// The caller's own time counts as unused, so that its polling does not talk it out of polling.
// Before there is a first interval to judge by, the last minute's load average stands in.
// For one thread: the link loop's.
class SpareCpu {
 public:
  using Clock = std::chrono::steady_clock;

  SpareCpu();

  // Reads the machine: /proc/loadavg at most every 10 ms, /proc/stat at most every 100 ms.
  bool now();

  // The judgement from one reading on a machine of `cpus` CPUs: what now() does with what it
  // read. A reading with times judges the interval since the previous one with times.
  bool judge(const CpuReading& reading, unsigned cpus);

 private:
  // Online CPUs, counted once: the count is a file read, too slow to repeat on every check.
  unsigned cpus_;
  Clock::time_point checked_{};
  Clock::time_point times_checked_{};
  bool spare_ = false;
  // The previous reading's times and own CPU time, and what the interval since it showed.
  std::optional<CpuReading::Times> last_times_;
  double last_own_cpu_seconds_ = 0;
  std::optional<double> unused_cpus_;
};

}  // namespace dorv
