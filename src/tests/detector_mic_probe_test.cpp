// The microphone probe against a PulseAudio server of the test's own: which recording streams
// count, our own capture told apart, and no server or a stalled one answering unavailable
// within the deadline without spinning.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "detector/mic_probe.hpp"
#include "detector_helpers.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/runnable_time.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "recording/alsa.hpp"
#include "recording_helpers.hpp"

namespace app = dorv::app;
using app::MicCapture;
using namespace std::chrono_literals;

namespace {

class MicProbe : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok());
    ASSERT_TRUE(pulse.add_mic_feed());
    // The remapped microphone records its master's monitor: a stream of the server's own.
    baseline = dorv::test::source_output_count();
    ASSERT_GE(baseline, 0);
  }
  // Waits until the server lists `count` recording streams besides its own.
  void expect_streams(int count) {
    EXPECT_TRUE(dorv::test::wait_until([&] { return dorv::test::source_output_count() == baseline + count; }))
        << "expected " << count << " recording streams";
  }
  dorv::test::PrivatePulse pulse;
  int baseline = 0;
};

TEST_F(MicProbe, WhichStreamsCount) {
  const std::string own = app::mic_probe_client_name();
  struct Stream {
    std::string source;
    std::optional<std::string> name;
  };
  struct Case {
    std::string what;
    std::vector<Stream> streams;
    bool loopback = false;  // a capture stream of a module, without "application.name"
    MicCapture expected;
  };
  const std::vector<Case> cases = {
      {"nothing records", {}, false, {false, false}},
      {"another application on a microphone", {{"dorv_silence", "Zoom"}}, false, {true, true}},
      {"a capture of the default source", {{"", "Recorder"}}, false, {true, true}},
      {"a capture of what the speakers play", {{"dorv_null.monitor", "OBS"}}, false, {false, false}},
      {"a capture stream without an application name", {}, true, {false, false}},
      {"our own capture through PipeWire's ALSA layer", {{"dorv_silence", "PipeWire ALSA [" + own + "]"}}, false, {true, false}},
      {"our own capture through the ALSA plug-in", {{"dorv_silence", "ALSA plug-in [" + own + "]"}}, false, {true, false}},
      {"another program's ALSA plug-in", {{"dorv_silence", "ALSA plug-in [arecord]"}}, false, {true, true}},
      {"ours and another", {{"dorv_silence", "ALSA plug-in [" + own + "]"}, {"dorv_mic", "Teams"}}, false, {true, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::unique_ptr<dorv::test::RecordingStream>> streams;
    for (const auto& s : c.streams) {
      streams.push_back(std::make_unique<dorv::test::RecordingStream>(s.source, s.name));
      ASSERT_TRUE(streams.back()->ok());
    }
    if (c.loopback) {
      ASSERT_TRUE(dorv::test::pactl({"load-module", "module-loopback", "source=dorv_silence", "sink=dorv_null"}));
    }
    expect_streams(static_cast<int>(c.streams.size()) + (c.loopback ? 1 : 0));
    EXPECT_EQ(app::probe_mic_capture(), c.expected);
    if (c.loopback) {
      ASSERT_TRUE(dorv::test::pactl({"unload-module", "module-loopback"}));
    }
    streams.clear();
    expect_streams(0);
  }
}

TEST_F(MicProbe, OurOwnMicrophoneThroughTheAlsaPluginIsNotAnother) {
  auto stream = app::alsa::InputStream::build(
      "default", {1, 16000, app::alsa::SampleFormat::I16}, [](const void*, std::size_t) {}, [](const std::string&) {});
  ASSERT_TRUE(stream) << stream.error();
  ASSERT_TRUE((*stream)->play());
  expect_streams(1);
  EXPECT_EQ(app::probe_mic_capture(), (MicCapture{true, false}));
}

TEST(MicProbeWithoutServer, NoServerIsUnavailable) {
  dorv::testing::TempDir dir;
  dorv::testing::ScopedEnv server("PULSE_SERVER", "unix:" + (dir.path() / "missing").string());
  EXPECT_EQ(app::probe_mic_capture(), std::nullopt);
}

TEST(MicProbeWithoutServer, AStalledServerIsUnavailableAtTheDeadlineWithoutSpinning) {
  dorv::test::StalledSoundServer stalled;
  dorv::testing::ScopedEnv server("PULSE_SERVER", stalled.server());
  const auto deadline = 400ms;
  struct Run {
    std::optional<app::MicCapture> answer;
    std::chrono::steady_clock::duration waited{};
    std::optional<double> runnable_before, runnable_after;  // seconds on or queued for a processor
  };
  // On a thread of its own, so that a probe that waits for ever fails here instead of hanging.
  auto probe = std::async(std::launch::async, [&] {
    Run run;
    run.runnable_before = dorv::testing::thread_runnable_seconds();
    const auto started = std::chrono::steady_clock::now();
    run.answer = app::probe_mic_capture(deadline);
    run.waited = std::chrono::steady_clock::now() - started;
    run.runnable_after = dorv::testing::thread_runnable_seconds();
    return run;
  });
  dorv::testing::wait_or_end_program(probe, "the microphone probe against a stalled server");
  const Run run = probe.get();
  EXPECT_EQ(run.answer, std::nullopt);
  EXPECT_GE(run.waited, deadline);
  // The probe's wall time is its time asleep plus its time on or queued for a processor; a
  // loaded machine stretches only the second. So its time asleep says how long it waited for
  // the server, whatever the load: up to its deadline, and not on (a probe that slept until the
  // sound library's own 30 s reply timeout, or a few seconds past the deadline, sleeps that
  // long here too) …
  ASSERT_TRUE(run.runnable_before && run.runnable_after) << "/proc/thread-self/schedstat is not readable";
  const double runnable = *run.runnable_after - *run.runnable_before;
  const double asleep = std::chrono::duration<double>(run.waited).count() - runnable;
  constexpr double kMargin = 0.25;  // seconds: start-up and the kernel's timer slack, many times over
  EXPECT_LT(asleep, std::chrono::duration<double>(deadline).count() + kMargin)
      << "the probe slept " << asleep << " s of its " << std::chrono::duration<double>(run.waited).count() << " s";
  // … asleep in poll: a spinning loop would want a processor the whole wait.
  EXPECT_LT(runnable, 0.5 * std::chrono::duration<double>(deadline).count()) << runnable << " s on or queued for a processor";
}

}  // namespace
