// When the link loop may poll: judged on what the machine's CPUs did over the last interval,
// with the caller's own time counted as unused, and on how many threads are ready right now.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dorv/common/thread_latency.hpp"

namespace dorv {
namespace {

constexpr unsigned kCpus = 8;

// A reading one second after `previous` on kCpus CPUs, with `idle_cpus` CPUs' worth of idle
// time in that second and `own_cpus` of the caller's own.
struct Second {
  double idle_cpus;
  double own_cpus;
};

struct Machine {
  std::uint64_t ticks_per_second = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  CpuReading::Times times{0, 0};
  double own = 0;

  CpuReading next(Second second, unsigned ready, double last_minute) {
    times.total += kCpus * ticks_per_second;
    times.idle += static_cast<std::uint64_t>(second.idle_cpus * static_cast<double>(ticks_per_second));
    own += second.own_cpus;
    CpuReading reading;
    reading.last_minute = last_minute;
    reading.ready = ready;
    reading.times = times;
    reading.own_cpu_seconds = own;
    return reading;
  }
};

TEST(SpareCpu, BeforeAFirstIntervalTheMinutesLoadAverageDecides) {
  for (auto [last_minute, spare] : std::vector<std::pair<double, bool>>{{0.3, true}, {6.5, true}, {7.2, false}}) {
    SpareCpu judge;
    Machine machine;
    EXPECT_EQ(judge.judge(machine.next({0, 0}, 1, last_minute), kCpus), spare) << last_minute;
  }
}

// Each case: a first reading, then one second of the given use; the minute's load average says
// the opposite of the interval where the two differ, so the interval is seen to decide.
TEST(SpareCpu, TheLastIntervalDecidesOverTheMinutesAverage) {
  struct Case {
    std::string name;
    Second second;
    unsigned ready;
    double last_minute;
    bool spare;
  };
  const std::vector<Case> cases = {
      {"a heavy minute just ended, the machine idle since", {7.5, 0.1}, 1, 9.0, true},
      {"every CPU taken by others, the load only just started", {0, 0.05}, 2, 0.5, false},
      {"one free CPU is all the poller has: nobody waits, but no margin either", {1, 0}, 2, 0.5, false},
      {"the caller's own polling counts as unused", {1.0, 1.0}, 7, 7.5, true},
      {"others take all but the caller's CPU", {0, 1.0}, 8, 0.5, false},
      {"idle lately, but more threads ready right now than CPUs", {6, 0.1}, 9, 0.5, false},
      {"half the CPUs busy", {3.5, 0.5}, 5, 5.0, true},
  };
  for (const auto& c : cases) {
    SpareCpu judge;
    Machine machine;
    judge.judge(machine.next({kCpus, 0}, 1, c.last_minute), kCpus);
    EXPECT_EQ(judge.judge(machine.next(c.second, c.ready, c.last_minute), kCpus), c.spare) << c.name;
  }
}

TEST(SpareCpu, AReadingWithoutTimesKeepsTheLastIntervalsJudgement) {
  SpareCpu judge;
  Machine machine;
  judge.judge(machine.next({kCpus, 0}, 1, 9.0), kCpus);
  ASSERT_TRUE(judge.judge(machine.next({7.5, 0.1}, 1, 9.0), kCpus));

  CpuReading load_only;
  load_only.last_minute = 9.0;
  load_only.ready = 2;
  EXPECT_TRUE(judge.judge(load_only, kCpus)) << "the minute's average came back instead of the interval";
  load_only.ready = kCpus;
  EXPECT_FALSE(judge.judge(load_only, kCpus)) << "threads ready now still count";

  // The next interval is judged from the last reading that had times, not from the start.
  EXPECT_FALSE(judge.judge(machine.next({0, 0}, 2, 0.5), kCpus));
}

// The readings come from this machine's /proc: a parser that no longer matches them would
// leave the judgement on the minute's load average for good, without failing anything else.
TEST(SpareCpu, ReadsThisMachinesLoadAndCpuTimes) {
  const auto first = read_cpu_reading(true);
  ASSERT_TRUE(first) << "/proc/loadavg unread";
  EXPECT_GE(first->ready, 1u) << "the reading thread itself is running";
  EXPECT_GE(first->last_minute, 0.0);
  ASSERT_TRUE(first->times) << "/proc/stat unread";
  EXPECT_GT(first->times->total, 0u);
  EXPECT_LE(first->times->idle, first->times->total);

  // A tenth of a second of this thread's work shows in both clocks.
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (std::chrono::steady_clock::now() < until) {
  }
  const auto second = read_cpu_reading(true);
  ASSERT_TRUE(second && second->times);
  EXPECT_GT(second->times->total, first->times->total);
  EXPECT_GT(second->own_cpu_seconds, first->own_cpu_seconds);
  EXPECT_FALSE(read_cpu_reading(false)->times) << "times are read only when asked for";

  SpareCpu spare;
  // Within its rate limit a second look answers as the first did.
  const bool judged = spare.now();
  EXPECT_EQ(spare.now(), judged);
}

}  // namespace
}  // namespace dorv
