/*
 * Builds 16 kHz test audio from a fixture script's six speech clips and writes it out as samples,
 * PCM bytes or WAV files. speech_clips runs the script once per program and keeps the clips as
 * floats. SpeechComposer appends silence and those clips to one buffer, and next_clip_ carries the
 * clip rotation across calls. tones_signal builds sine tones; pcm16 and write_wav convert floats
 * to 16-bit values with the same rounding and clamping. make_tones_model runs a Python fixture and
 * stops the calling helper on a nonzero exit.
 */
#include "speech_helpers.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/wav.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt::testing {

const std::vector<std::vector<float>>& speech_clips() {
  // A static local, so the script runs only on the first call; every clip is copied into memory
  // before the temporary folder goes out of scope at the end of this lambda.
  static const std::vector<std::vector<float>> clips = [] {
    dorv::testing::TempDir dir("dorv-speech-clips");
    auto made = dorv::testing::run_command(std::string("bash ") + ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures/make_speech_clips.sh '" +
                                           dir.path().string() + "' 2>&1");
    // EXPECT rather than ASSERT lets the lambda still return a vector; a failed script shows up as
    // fewer than six clips.
    EXPECT_EQ(made.status, 0) << made.output;
    std::vector<std::vector<float>> out;
    for (int i = 1; i <= 6; ++i) {
      auto reader = wav::Reader::open(dir.path() / ("clip" + std::to_string(i) + ".wav"));
      EXPECT_TRUE(reader) << (reader ? "" : reader.error());
      // Reading stops at the first clip that fails to open, so the clips kept stay in order with
      // no gaps.
      if (!reader) break;
      std::vector<std::int16_t> pcm(reader->sample_count());
      EXPECT_TRUE(reader->read(pcm));
      std::vector<float> clip(pcm.size());
      // Dividing by 32768 maps -32768 to exactly -1.0 and 32767 to just under 1.0.
      std::transform(pcm.begin(), pcm.end(), clip.begin(), [](std::int16_t s) { return s / 32768.0f; });
      out.push_back(std::move(clip));
    }
    return out;
  }();
  return clips;
}

SpeechComposer& SpeechComposer::silence(float seconds) {
  // Rounded to whole samples: 0.2 s gives 3200 samples.
  samples_.resize(samples_.size() + static_cast<std::size_t>(std::lround(seconds * 16000.0f)), 0.0f);
  return *this;
}

SpeechComposer& SpeechComposer::speak_until(float until, float gap) {
  const auto end = static_cast<std::size_t>(std::lround(until * 16000.0f));
  const auto& clips = speech_clips();
  bool first = true;
  while (samples_.size() < end && !clips.empty()) {
    // The gap goes before every clip except the first of this call, so a call never starts with
    // silence.
    if (!first) silence(gap);
    first = false;
    // next_clip_ outlives the call, so a later speak_until continues with the next clip instead of
    // clip 0.
    const auto& clip = clips[next_clip_++ % clips.size()];
    // The gap alone may already have reached `end`; the clip is then skipped, though next_clip_
    // has already moved on.
    if (samples_.size() >= end) break;
    const std::size_t take = std::min(clip.size(), end - samples_.size());
    samples_.insert(samples_.end(), clip.begin(), clip.begin() + static_cast<std::ptrdiff_t>(take));
  }
  // Together with the next resize this leaves exactly `end` samples: zero-padded when no clips
  // exist, cut back when the buffer was already longer, as with until 2.0 on a 3 s buffer giving
  // 32000 samples.
  samples_.resize(std::max(samples_.size(), end), 0.0f);
  samples_.resize(end);
  return *this;
}

SpeechComposer& SpeechComposer::pad_to(std::size_t count) {
  if (samples_.size() < count) samples_.resize(count, 0.0f);
  return *this;
}

float SpeechComposer::seconds() const { return static_cast<float>(samples_.size()) / 16000.0f; }

MonoSignal SpeechComposer::signal() const { return MonoSignal{samples_, seconds()}; }

void write_wav16k(const std::filesystem::path& path, const std::vector<float>& samples) {
  write_wav(path, samples, 16000);
}

std::vector<float> tones_signal(int rate, float seconds, const std::vector<Tone>& tones) {
  // Each tone overwrites rather than adds to its samples, restarts its phase at its own first
  // sample, and loses any part past the end of the signal.
  std::vector<float> out(static_cast<std::size_t>(std::lround(seconds * static_cast<float>(rate))), 0.0f);
  for (const Tone& tone : tones) {
    const auto first = static_cast<std::size_t>(std::lround(tone.start_s * static_cast<float>(rate)));
    const auto count = static_cast<std::size_t>(std::lround(tone.seconds * static_cast<float>(rate)));
    for (std::size_t i = 0; i < count && first + i < out.size(); ++i)
      out[first + i] = 0.5f * static_cast<float>(std::sin(2.0 * M_PI * tone.hz * static_cast<double>(i) / rate));
  }
  return out;
}

std::string pcm16(const std::vector<float>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (float s : samples) {
    // Example: 1.0 gives 32767, -1.0 gives -32767, and 2.0 is clamped to 32767; the low byte is
    // pushed first.
    const auto v = static_cast<std::int16_t>(std::clamp(std::lround(s * 32767.0f), -32768L, 32767L));
    out.push_back(static_cast<char>(v & 0xff));
    out.push_back(static_cast<char>((v >> 8) & 0xff));
  }
  return out;
}

void make_tones_model(const std::filesystem::path& dir) {
  auto made = dorv::testing::run_command(std::string("/usr/bin/python3 ") + ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures/make_tiny_transducer.py '" +
                                         dir.string() + "' tones 2>&1");
  // ASSERT in a void function returns only from this helper, so a caller that must stop has to
  // check for a fatal failure itself.
  ASSERT_EQ(made.status, 0) << made.output;
}

void write_wav(const std::filesystem::path& path, const std::vector<float>& samples, int rate) {
  auto writer = wav::Writer::create(path, wav::Format{1, static_cast<std::uint32_t>(rate), 16});
  ASSERT_TRUE(writer) << writer.error();
  ASSERT_TRUE(writer->write_header());
  std::vector<std::int16_t> pcm(samples.size());
  std::transform(samples.begin(), samples.end(), pcm.begin(), [](float s) {
    return static_cast<std::int16_t>(std::clamp(std::lround(s * 32767.0f), -32768L, 32767L));
  });
  ASSERT_TRUE(writer->write_samples(pcm));
  ASSERT_TRUE(writer->finalize());
}

}  // namespace dorv::stt::testing
