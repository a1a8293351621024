// The program's microphone starter end to end: real ALSA through its PulseAudio plugin on a
// PulseAudio server of the test's own, fed with a tone.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <vector>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/wav.hpp"
#include "recording/mic_capture.hpp"
#include "recording_helpers.hpp"

namespace app = dorv::app;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Power of `hz` in 16 kHz samples (Goertzel).
double power_at(const std::vector<std::int16_t>& samples, double hz) {
  const double coefficient = 2 * std::cos(2 * M_PI * hz / 16000);
  double s1 = 0, s2 = 0;
  for (auto sample : samples) {
    const double s0 = sample + coefficient * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  return s1 * s1 + s2 * s2 - coefficient * s1 * s2;
}

std::vector<std::int16_t> read_all(const fs::path& path) {
  std::vector<std::int16_t> out;
  auto reader = dorv::wav::Reader::open(path);
  EXPECT_TRUE(reader) << reader.error();
  if (!reader) return out;
  EXPECT_EQ(reader->format().sample_rate, 16000u);
  EXPECT_EQ(reader->format().channels, 1);
  std::vector<std::int16_t> chunk(4096);
  while (true) {
    auto got = reader->read(chunk);
    if (!got || *got == 0) break;
    out.insert(out.end(), chunk.begin(), chunk.begin() + static_cast<long>(*got));
  }
  return out;
}

struct Session {
  app::Receiver<app::MicReady> ready;
  app::Sender<app::MicStopRequest> stop;
  std::shared_ptr<app::MuteFlags> mute = std::make_shared<app::MuteFlags>();

  dorv::Result<std::uint32_t> start(const fs::path& path, std::optional<std::string> device) {
    auto [ready_sender, ready_receiver] = app::make_channel<app::MicReady>();
    auto [stop_sender, stop_receiver] = app::make_channel<app::MicStopRequest>();
    ready = std::move(ready_receiver);
    stop = std::move(stop_sender);
    auto started = app::start_mic_capture({std::move(ready_sender), std::move(stop_receiver), path, device, mute});
    if (!started) return dorv::Err(started.error());
    auto answer = ready.recv();
    if (!answer) return dorv::Err("closed");
    return *answer;
  }
  app::MicReply finish() {
    auto [reply_sender, reply_receiver] = app::make_channel<app::MicReply>();
    stop.send(app::MicStopRequest{std::move(reply_sender)});
    auto reply = reply_receiver.recv();
    return reply ? *reply : app::MicReply(dorv::Err("no reply"));
  }
};

TEST(RecordingMicPulse, RecordsTheDefaultMicrophoneTheSilenceDeviceAndMutedSpans) {
  dorv::test::PrivatePulse pulse;
  ASSERT_TRUE(pulse.ok());
  ASSERT_TRUE(pulse.add_mic_feed());
  dorv::testing::TempDir dir;
  // A PCM on the silent source, listed under an id the capture can be asked for.
  fs::create_directories(dir.path() / "alsa");
  std::ofstream(dir.path() / "alsa" / "asoundrc")
      << "pcm.dorv_test_silence {\n type pulse\n device \"dorv_silence\"\n hint { show on description \"Silence\" }\n}\n";
  // ALSA reads this file, not the configuration an earlier test of the process had it read.
  dorv::test::ScopedAlsaConfiguration config(dir.path());

  pulse.play_tone(1000, 60, 0.5, "dorv_mic_feed");
  pulse.play_tone(440, 60, 0.5, "dorv_null");
  ASSERT_TRUE(pulse.wait_until_playing("dorv_mic_feed"));
  ASSERT_TRUE(pulse.wait_until_playing("dorv_null"));

  Session mic;
  const fs::path mic_file = dir.path() / "a.mic.wav";
  auto ready = mic.start(mic_file, std::nullopt);
  const auto start_returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(ready) << ready.error();
  EXPECT_EQ(*ready, 16000u);
  // Live until the window checked below (a quarter to one and a quarter seconds in) is on
  // disk, then muted until a second more is: what the capture has taken lies between what is
  // on disk and that plus its file's buffer.
  ASSERT_TRUE(dorv::test::wait_for_samples_on_disk(mic_file, 20000 + dorv::test::kCaptureBufferSamples));
  const std::size_t before_mute = dorv::test::sample_count_on_disk(mic_file);
  mic.mute->mic = true;
  ASSERT_TRUE(dorv::test::wait_for_samples_on_disk(mic_file, before_mute + 16000));
  const auto stop_called = std::chrono::steady_clock::now();
  auto duration = mic.finish();
  ASSERT_TRUE(duration) << duration.error();
  // From the start, not from the first buffer: at least the time from the start's answer to
  // the stop.
  EXPECT_GE(*duration, std::chrono::duration<double>(stop_called - start_returned).count());
  auto samples = read_all(mic_file);
  ASSERT_GT(samples.size(), 16000u * 2);
  const std::vector<std::int16_t> live(samples.begin() + 4000, samples.begin() + 20000);
  EXPECT_GT(power_at(live, 1000), 100 * power_at(live, 440));
  const std::vector<std::int16_t> tail(samples.end() - 8000, samples.end());  // the last half second: muted
  EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), static_cast<long>(tail.size()));

  Session silence;
  ready = silence.start(dir.path() / "b.mic.wav", "Alsa:dorv_test_silence");
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_TRUE(dorv::test::wait_for_samples_on_disk(dir.path() / "b.mic.wav", 4097));
  ASSERT_TRUE(silence.finish());
  samples = read_all(dir.path() / "b.mic.wav");
  EXPECT_GT(samples.size(), 4096u);
  EXPECT_EQ(std::count(samples.begin(), samples.end(), 0), static_cast<long>(samples.size()));
}

}  // namespace
