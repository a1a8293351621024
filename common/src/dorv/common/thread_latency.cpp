#include "dorv/common/thread_latency.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <optional>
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

struct Demand {
  double last_minute = 0;  // the load average over the last minute
  unsigned ready = 0;      // threads ready to run now, the fourth field's "R" of "R/T"
};

// The machine's demand for CPU from /proc/loadavg; nullopt when unreadable.
std::optional<Demand> cpu_demand() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return std::nullopt;
  text[got] = '\0';
  Demand demand;
  double five = 0, fifteen = 0;
  unsigned total = 0;
  if (std::sscanf(text, "%lf %lf %lf %u/%u", &demand.last_minute, &five, &fifteen, &demand.ready, &total) != 5) {
    return std::nullopt;
  }
  return demand;
}

}  // namespace

void ask_for_short_time_slices() {
  SchedAttr attr{};
  attr.size = sizeof attr;
  attr.sched_policy = 0;  // SCHED_OTHER: the thread keeps its policy and nice value
  attr.sched_runtime = kShortSliceNs;
  (void)::syscall(SYS_sched_setattr, 0, &attr, 0);
}

bool SpareCpu::now() {
  const auto at = std::chrono::steady_clock::now();
  if (at - checked_ >= std::chrono::milliseconds(10)) {
    checked_ = at;
    // Both now and lately: a machine busy with short jobs (a build) has moments with a CPU
    // free, but a poller started in one is soon running against the next job.
    const unsigned cpus = std::thread::hardware_concurrency();
    const auto demand = cpu_demand();
    spare_ = demand && demand->ready < cpus && demand->last_minute + 1 < cpus;
  }
  return spare_;
}

}  // namespace dorv
