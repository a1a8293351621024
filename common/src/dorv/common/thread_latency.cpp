#include "dorv/common/thread_latency.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <thread>

namespace dorv {
namespace {

// The kernel's `struct sched_attr` (glibc has no wrapper for sched_setattr).
struct SchedAttr {
  std::uint32_t size;
  std::uint32_t sched_policy;
  std::uint64_t sched_flags;
  std::int32_t sched_nice;
  std::uint32_t sched_priority;
  std::uint64_t sched_runtime;  // for the normal policy: the slice asked for, in ns
  std::uint64_t sched_deadline;
  std::uint64_t sched_period;
  std::uint32_t sched_util_min;
  std::uint32_t sched_util_max;
};

// The shortest slice the kernel grants (0.1 ms): the link's work per wake-up is far less.
constexpr std::uint64_t kShortSliceNs = 100'000;

// Unused CPU time a poller needs around it: its own CPU and half of another, so that it does
// not poll on a machine where one other busy thread would be left waiting for it.
constexpr double kSpareCpusToPoll = 1.5;

constexpr auto kLoadEvery = std::chrono::milliseconds(10);
// /proc/stat counts in clock ticks (4-10 ms): a tenth of a second gives a fair share.
constexpr auto kTimesEvery = std::chrono::milliseconds(100);

// The first line of a small /proc file, or nothing.
bool read_head(const char* path, char* text, std::size_t size) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, text, size - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

bool read_load(CpuReading& reading) {
  char text[128];
  if (!read_head("/proc/loadavg", text, sizeof text)) return false;
  double five = 0, fifteen = 0;
  unsigned total = 0;
  return std::sscanf(text, "%lf %lf %lf %u/%u", &reading.last_minute, &five, &fifteen, &reading.ready, &total) == 5;
}

// The "cpu" line of /proc/stat: user nice system idle iowait irq softirq steal (guest time is
// already inside user and nice). Waiting on I/O is idle for this purpose.
std::optional<CpuReading::Times> read_times() {
  char text[256];
  if (!read_head("/proc/stat", text, sizeof text)) return std::nullopt;
  std::uint64_t v[8] = {};
  if (std::sscanf(text, "cpu %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64 " %" SCNu64
                        " %" SCNu64,
                  &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6], &v[7]) != 8) {
    return std::nullopt;
  }
  CpuReading::Times times;
  times.idle = v[3] + v[4];
  for (std::uint64_t part : v) times.total += part;
  return times;
}

double own_cpu_seconds() {
  timespec spent{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &spent);
  return static_cast<double>(spent.tv_sec) + static_cast<double>(spent.tv_nsec) / 1e9;
}

}  // namespace

std::optional<CpuReading> read_cpu_reading(bool with_times) {
  CpuReading reading;
  if (!read_load(reading)) return std::nullopt;
  if (with_times) {
    reading.times = read_times();
    reading.own_cpu_seconds = own_cpu_seconds();
  }
  return reading;
}

void ask_for_short_time_slices() {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = 0;  // SCHED_OTHER: the thread keeps its policy and nice value
  attr.sched_runtime = kShortSliceNs;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

SpareCpu::SpareCpu() : cpus_(std::max(1u, std::thread::hardware_concurrency())) {}

bool SpareCpu::now() {
  const auto at = Clock::now();
  if (at - checked_ < kLoadEvery) return spare_;
  checked_ = at;
  const bool with_times = at - times_checked_ >= kTimesEvery;
  if (with_times) times_checked_ = at;
  const auto reading = read_cpu_reading(with_times);
  if (!reading) return spare_ = false;
  return judge(*reading, cpus_);
}

bool SpareCpu::judge(const CpuReading& reading, unsigned cpus) {
  if (reading.times) {
    if (last_times_ && reading.times->total > last_times_->total && reading.times->idle >= last_times_->idle) {
      const double ticks = static_cast<double>(reading.times->total - last_times_->total);
      const double idle_cpus = cpus * static_cast<double>(reading.times->idle - last_times_->idle) / ticks;
      // The interval's length in seconds, from the ticks of all CPUs and the tick rate.
      const double seconds = ticks / cpus / static_cast<double>(::sysconf(_SC_CLK_TCK));
      const double own_cpus = std::max(0.0, reading.own_cpu_seconds - last_own_cpu_seconds_) / seconds;
      unused_cpus_ = std::min<double>(cpus, idle_cpus + own_cpus);
    }
    last_times_ = reading.times;
    last_own_cpu_seconds_ = reading.own_cpu_seconds;
  }
  const bool lately = unused_cpus_ ? *unused_cpus_ >= kSpareCpusToPoll : reading.last_minute + 1 < cpus;
  return spare_ = reading.ready < cpus && lately;
}

}  // namespace dorv
