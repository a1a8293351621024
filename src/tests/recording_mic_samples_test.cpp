// The microphone's sample path without a device: configuration choice, mix-down with its
// conversions, and the resampler's worked cases.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

#include "recording/mic_samples.hpp"

namespace app = dorv::app;
using app::alsa::InputConfig;
using app::alsa::SampleFormat;

namespace {

TEST(RecordingMicSamples, ConfigurationChoice) {
  struct Case {
    const char* what;
    std::vector<InputConfig> configs;
    std::optional<InputConfig> chosen;
    std::uint32_t rate;
  };
  const InputConfig wide_i16_stereo{8000, 48000, 2, SampleFormat::I16};
  const InputConfig high_mono_f32{44100, 96000, 1, SampleFormat::F32};
  const InputConfig wide_f32_stereo{8000, 48000, 2, SampleFormat::F32};
  const InputConfig wide_i16_mono{8000, 48000, 1, SampleFormat::I16};
  const InputConfig low_u8{8000, 8000, 1, SampleFormat::U8};
  const InputConfig high_u16{22050, 44100, 1, SampleFormat::U16};
  const std::vector<Case> cases = {
      {"16 kHz range beats a higher maximum and fewer channels", {high_mono_f32, wide_i16_stereo}, wide_i16_stereo, 16000},
      {"float beats i16 when both hold 16 kHz", {wide_i16_mono, wide_f32_stereo}, wide_f32_stereo, 16000},
      {"mono beats stereo in the same format", {wide_i16_stereo, wide_i16_mono}, wide_i16_mono, 16000},
      {"without 16 kHz the format decides and the maximum rate is used", {low_u8, high_u16}, high_u16, 44100},
      {"a slow device is opened at its maximum", {low_u8}, low_u8, 8000},
      {"none left", {}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto chosen = app::choose_input_config(c.configs);
    EXPECT_EQ(chosen, c.chosen) << c.what;
    if (chosen) {
      EXPECT_EQ(app::capture_rate(*chosen), c.rate) << c.what;
    }
  }
}

TEST(RecordingMicSamples, MixDownAndConversions) {
  const std::vector<std::int16_t> i16 = {20000, -20000, -32768, -32767, 7, 8, 99};  // last: partial frame
  EXPECT_EQ(app::mix_down(i16.data(), i16.size(), SampleFormat::I16, 2, false),
            (std::vector<std::int16_t>{0, -32767, 7}));
  EXPECT_EQ(app::mix_down(i16.data(), i16.size(), SampleFormat::I16, 2, true), (std::vector<std::int16_t>{0, 0, 0}));
  EXPECT_EQ(app::mix_down(i16.data(), 3, SampleFormat::I16, 0, false),  // 0 channels count as 1
            (std::vector<std::int16_t>{20000, -20000, -32768}));
  const std::vector<float> f32 = {1.0f, -1.0f, 2.0f, -2.0f, 0.5f, -0.00001f};
  EXPECT_EQ(app::mix_down(f32.data(), f32.size(), SampleFormat::F32, 1, false),
            (std::vector<std::int16_t>{32767, -32768, 32767, -32768, 16384, 0}));
  const std::vector<std::uint16_t> u16 = {0, 65535, 32768};
  EXPECT_EQ(app::mix_down(u16.data(), u16.size(), SampleFormat::U16, 1, false),
            (std::vector<std::int16_t>{-32768, 32767, 0}));
  const std::vector<std::uint8_t> u8 = {0, 255, 128, 129};
  EXPECT_EQ(app::mix_down(u8.data(), u8.size(), SampleFormat::U8, 1, false),
            (std::vector<std::int16_t>{-32768, 32512, 0, 256}));
}

std::vector<std::int16_t> resample(std::uint32_t rate, const std::vector<std::int16_t>& input) {
  app::MicResampler resampler(rate);
  std::vector<std::int16_t> out;
  for (auto v : input) resampler.deliver(v, [&](std::int16_t s) { out.push_back(s); });
  return out;
}

TEST(RecordingMicSamples, ResamplerWorkedExamples) {
  // 48 kHz: the rounded mean of each three frames, the first written with the third frame.
  EXPECT_EQ(resample(48000, {1, 2, 4, 10, 10, 11, -1, -2, 0}), (std::vector<std::int16_t>{2, 10, -1}));
  EXPECT_EQ(resample(48000, {1, 2}), (std::vector<std::int16_t>{}));
  // 44.1 kHz: outputs due after 3, 6, 9, 12, 14 frames.
  std::vector<std::int16_t> ramp;
  for (int i = 0; i < 14; ++i) ramp.push_back(static_cast<std::int16_t>(i * 10));
  EXPECT_EQ(resample(44100, ramp), (std::vector<std::int16_t>{10, 40, 70, 100, 125}));
  // 8 kHz: nothing for frame 0, then the previous frame and the midpoint.
  EXPECT_EQ(resample(8000, {100, 201, -5}), (std::vector<std::int16_t>{100, 151, 201, 98}));
  // Halves away from zero when box-averaging pairs.
  EXPECT_EQ(resample(32000, {-1, 0, 1, 0, 2, 3}), (std::vector<std::int16_t>{-1, 1, 3}));
}

TEST(RecordingMicSamples, ResamplerOutputDoesNotDependOnBufferSplits) {
  std::mt19937 random(7);
  std::uniform_int_distribution<int> sample(-32768, 32767);
  std::vector<std::int16_t> signal(20000);
  for (auto& s : signal) s = static_cast<std::int16_t>(sample(random));
  for (std::uint32_t rate : {48000u, 44100u, 8000u, 16000u}) {
    // One resampler fed through mix_down in buffers of different sizes.
    auto run = [&](std::size_t buffer) {
      app::MicResampler resampler(rate);
      std::vector<std::int16_t> out;
      for (std::size_t at = 0; at < signal.size(); at += buffer) {
        const auto count = std::min(buffer, signal.size() - at);
        for (auto v : app::mix_down(signal.data() + at, count, SampleFormat::I16, 1, false)) {
          resampler.deliver(v, [&](std::int16_t s) { out.push_back(s); });
        }
      }
      return out;
    };
    const auto whole = run(signal.size());
    EXPECT_EQ(run(1), whole) << rate;
    EXPECT_EQ(run(7), whole) << rate;
    EXPECT_EQ(run(960), whole) << rate;
  }
}

// The per-buffer path against the rule written plainly with the library's rounding: box
// averages of a faster device and interpolations of a slower one, halves away from zero,
// over loud random input and over runs of ties (sums of odd pairs, midpoints), up to boxes
// of hundreds of frames.
TEST(RecordingMicSamples, BufferPathMatchesThePlainRule) {
  auto plain = [](std::uint32_t rate, const std::vector<std::int16_t>& input) {
    const double ratio = static_cast<double>(rate) / 16000.0;
    std::vector<std::int16_t> out;
    if (ratio > 1.0) {
      double threshold = ratio;
      std::int64_t sum = 0, count = 0;
      for (std::size_t n = 0; n < input.size(); ++n) {
        sum += input[n];
        ++count;
        if (static_cast<double>(n + 1) >= threshold) {
          out.push_back(static_cast<std::int16_t>(std::round(static_cast<double>(sum) / static_cast<double>(count))));
          sum = count = 0;
          threshold += ratio;
        }
      }
    } else {
      double position = 0.0;
      for (std::size_t n = 1; n < input.size(); ++n) {
        const float previous = input[n - 1], cur = input[n];
        while (static_cast<double>(n) > position) {
          const float frac = static_cast<float>(position - static_cast<double>(n - 1));
          out.push_back(static_cast<std::int16_t>(std::round(frac * (cur - previous) + previous)));
          position += ratio;
        }
      }
    }
    return out;
  };
  std::mt19937 random(11);
  std::uniform_int_distribution<int> loud(-32768, 32767);
  std::uniform_int_distribution<int> small(-3, 3);
  for (bool ties : {false, true}) {
    std::vector<std::int16_t> signal(30001);
    for (auto& s : signal) s = static_cast<std::int16_t>(ties ? small(random) : loud(random));
    // 384 kHz and 4.08 MHz: boxes of 24 and 255 frames, the largest whose means are taken in
    // float; 4.096 MHz: 256 frames, taken in double.
    for (std::uint32_t rate : {48000u, 44100u, 32000u, 22050u, 8000u, 11025u, 384000u, 4080000u, 4096000u}) {
      const auto expected = plain(rate, signal);
      // Buffers that end inside a box or an interpolation step, and ones that span many.
      for (std::size_t buffer : {1u, 2u, 7u, 1024u, 30001u}) {
        app::MicResampler resampler(rate);
        std::vector<std::int16_t> out;
        for (std::size_t at = 0; at < signal.size(); at += buffer) {
          const auto count = std::min<std::size_t>(buffer, signal.size() - at);
          resampler.deliver_all({signal.data() + at, count}, out);
        }
        EXPECT_EQ(out, expected) << rate << (ties ? " ties" : " loud") << ", buffers of " << buffer;
      }
    }
  }
}

}  // namespace
