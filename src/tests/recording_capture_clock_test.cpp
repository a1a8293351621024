// The capture clock on made-up timings: where silence goes, and where it must not.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <vector>

#include "recording/capture_clock.hpp"

namespace app = dorv::app;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t kRate = 16000;
constexpr std::int64_t kGap = 1600;

// The file as the clock writes it: samples of value `v` for data, 0 for silence.
struct File {
  std::vector<std::int16_t> samples;
  app::CaptureClock clock;
  explicit File(app::CaptureClock::TimePoint origin)
      : clock(origin, kRate, kGap,
              [this](std::span<const std::int16_t> s) {
                samples.insert(samples.end(), s.begin(), s.end());
                return dorv::Status{};
              },
              [this](std::int64_t n) {
                samples.insert(samples.end(), static_cast<std::size_t>(n), 0);
                return dorv::Status{};
              }) {}
  // 20 ms buffers of `value` whose first samples were captured from `from` on, each reported
  // `late` after its true capture time.
  void run(app::CaptureClock::TimePoint from, int buffers, std::int16_t value,
           std::chrono::milliseconds late = 0ms, std::chrono::milliseconds late_first = 0ms) {
    const std::vector<std::int16_t> buffer(320, value);
    for (int i = 0; i < buffers; ++i) {
      const auto reported = from + i * 20ms + (i == 0 ? late_first : late);
      ASSERT_TRUE(clock.deliver(reported, buffer));
    }
  }
  // The index of the first sample of `value`.
  long first_of(std::int16_t value) const {
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i] == value) return static_cast<long>(i);
    }
    return -1;
  }
};

const auto origin = std::chrono::steady_clock::time_point{} + 1000s;

TEST(RecordingCaptureClock, TheLeadIsTheEarliestEstimateOverTheFirstHalfSecond) {
  // The first buffer is reported 60 ms late (a thread woken late under load), the rest 2 ms.
  File file(origin);
  file.run(origin + 300ms, 50, 7, 2ms, 60ms);
  ASSERT_TRUE(file.clock.settle());
  EXPECT_NEAR(file.first_of(7), 300 * 16, 2 * 16 + 1);
  EXPECT_EQ(file.samples.size(), static_cast<std::size_t>(file.first_of(7)) + 50 * 320);
}

TEST(RecordingCaptureClock, AGapIsPaddedWhereItOccurred) {
  File file(origin);
  file.run(origin, 100, 1);                 // 2 s
  file.run(origin + 3000ms, 100, 2, 3ms);   // a second missing (a suspended output), then 2 s
  ASSERT_TRUE(file.clock.settle());
  EXPECT_NEAR(file.first_of(2), 3000 * 16, 3 * 16 + 1);
  // The silence lies between the two runs, not at the end.
  EXPECT_EQ(file.samples[2000 * 16 + 100], 0);
  EXPECT_EQ(file.samples.back(), 2);
}

TEST(RecordingCaptureClock, AGapInsideAHeldWindowIsPaddedWhereItOccurred) {
  // A late wake-up opens a window (its first buffer reported 300 ms late), and the output is
  // suspended for a second 200 ms into it: the window must not join the two runs.
  File file(origin);
  file.run(origin, 100, 1);                          // 2 s
  file.run(origin + 2000ms, 10, 2, 0ms, 300ms);      // 200 ms, held
  file.run(origin + 3200ms, 100, 3, 2ms);            // a second missing, then 2 s
  ASSERT_TRUE(file.clock.settle());
  EXPECT_EQ(file.first_of(2), 2000 * 16);
  EXPECT_NEAR(file.first_of(3), 3200 * 16, 2 * 16 + 1);
  EXPECT_EQ(file.samples[2700 * 16], 0);
  EXPECT_EQ(file.samples.back(), 3);
}

TEST(RecordingCaptureClock, ALateWakeUpInsideAHeldWindowGetsNoSilence) {
  // Two late wake-ups 200 ms apart, the data continuous throughout.
  File file(origin);
  file.run(origin, 100, 1);
  file.run(origin + 2000ms, 10, 2, 0ms, 300ms);
  file.run(origin + 2200ms, 100, 3, 0ms, 300ms);
  ASSERT_TRUE(file.clock.settle());
  EXPECT_EQ(file.first_of(2), 2000 * 16);
  EXPECT_EQ(file.first_of(3), 2200 * 16);
  EXPECT_EQ(file.samples.size(), 210u * 320);
}

TEST(RecordingCaptureClock, DataLateButContinuousGetNoSilence) {
  // Table: how the data come after 2 s of steady delivery.
  struct Case {
    const char* what;
    std::chrono::milliseconds late;       // of every later buffer
    std::chrono::milliseconds late_first;  // of the first one only
  };
  for (const Case& c : {Case{"a stalled thread reads a 300 ms backlog", 0ms, 300ms},
                        Case{"the reported times jitter by 80 ms", 80ms, 80ms},
                        Case{"a late wake-up within the gap limit", 0ms, 90ms}}) {
    SCOPED_TRACE(c.what);
    File file(origin);
    file.run(origin, 100, 1);
    // Continuous: the samples follow on at once; only their reported times are late.
    file.run(origin + 2000ms, 100, 2, c.late, c.late_first);
    ASSERT_TRUE(file.clock.settle());
    EXPECT_EQ(file.first_of(2), 2000 * 16);
    EXPECT_EQ(file.samples.size(), 200u * 320);
  }
}

TEST(RecordingCaptureClock, DataCapturedBeforeTheOriginAreLeftOut) {
  File file(origin);
  file.run(origin - 40ms, 50, 5);
  ASSERT_TRUE(file.clock.settle());
  EXPECT_EQ(file.first_of(5), 0);
  EXPECT_EQ(file.samples.size(), 50u * 320 - 40 * 16);
}

TEST(RecordingCaptureClock, ASessionShorterThanTheWindowIsWrittenAtTheStop) {
  File file(origin);
  file.run(origin + 100ms, 5, 3);
  EXPECT_TRUE(file.samples.empty());  // held
  ASSERT_TRUE(file.clock.settle());
  EXPECT_EQ(file.first_of(3), 100 * 16);
  EXPECT_EQ(file.clock.written(), static_cast<std::int64_t>(file.samples.size()));
}

}  // namespace
