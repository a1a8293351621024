#include "dorv/common/thread_latency.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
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

// Threads ready to run, from the fourth field of /proc/loadavg ("R/T"); 0 when unreadable.
unsigned ready_threads() {
  const int fd = ::open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[128];
  const ssize_t got = ::read(fd, text, sizeof text - 1);
  ::close(fd);
  if (got <= 0) return 0;
  text[got] = '\0';
  double one = 0, five = 0, fifteen = 0;
  unsigned ready = 0, total = 0;
  if (std::sscanf(text, "%lf %lf %lf %u/%u", &one, &five, &fifteen, &ready, &total) != 5) return 0;
  return ready;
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
    const unsigned ready = ready_threads();
    spare_ = ready > 0 && ready < std::thread::hardware_concurrency();
  }
  return spare_;
}

}  // namespace dorv
