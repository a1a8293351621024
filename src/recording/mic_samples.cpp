#include "recording/mic_samples.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace dorv::app {
namespace {

int format_rank(alsa::SampleFormat format) {
  switch (format) {
    case alsa::SampleFormat::F32: return 0;
    case alsa::SampleFormat::I16: return 1;
    case alsa::SampleFormat::U16: return 2;
    case alsa::SampleFormat::U8: return 3;
  }
  return 4;
}

bool holds_mic_rate(const alsa::InputConfig& config) {
  return config.min_rate <= kMicRate && kMicRate <= config.max_rate;
}

std::int16_t clamp_i16(double value) {
  return static_cast<std::int16_t>(std::clamp(value, -32768.0, 32767.0));
}

template <class T>
void mix_typed(const void* data, std::size_t frames, std::uint16_t channels, std::vector<std::int16_t>& out) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  for (std::size_t frame = 0; frame < frames; ++frame) {
    std::int32_t sum = 0;
    for (std::uint16_t c = 0; c < channels; ++c) {
      T sample;
      std::memcpy(&sample, bytes + (frame * channels + c) * sizeof(T), sizeof(T));
      sum += to_i16(sample);
    }
    out.push_back(static_cast<std::int16_t>(std::clamp<std::int32_t>(sum / channels, -32768, 32767)));
  }
}

}  // namespace

std::optional<alsa::InputConfig> choose_input_config(const std::vector<alsa::InputConfig>& configs) {
  if (configs.empty()) return std::nullopt;
  auto sorted = configs;
  std::stable_sort(sorted.begin(), sorted.end(), [](const alsa::InputConfig& a, const alsa::InputConfig& b) {
    if (holds_mic_rate(a) != holds_mic_rate(b)) return holds_mic_rate(a);
    if (format_rank(a.format) != format_rank(b.format)) return format_rank(a.format) < format_rank(b.format);
    return a.channels < b.channels;
  });
  return sorted.front();
}

std::uint32_t capture_rate(const alsa::InputConfig& config) {
  return holds_mic_rate(config) ? kMicRate : config.max_rate;
}

std::int16_t to_i16(float value) {
  float scaled = value * 32768.0f;
  scaled = std::clamp(scaled, -32768.0f, 32767.0f);
  return static_cast<std::int16_t>(std::trunc(scaled));
}
std::int16_t to_i16(std::int16_t value) { return value; }
std::int16_t to_i16(std::uint16_t value) { return static_cast<std::int16_t>(static_cast<std::int32_t>(value) - 32768); }
std::int16_t to_i16(std::uint8_t value) {
  return static_cast<std::int16_t>((static_cast<std::int32_t>(value) - 128) * 256);
}

std::vector<std::int16_t> mix_down(const void* data, std::size_t samples, alsa::SampleFormat format,
                                   std::uint16_t channels, bool muted) {
  std::vector<std::int16_t> out;
  mix_down_into(data, samples, format, channels, muted, out);
  return out;
}

void mix_down_into(const void* data, std::size_t samples, alsa::SampleFormat format, std::uint16_t channels,
                   bool muted, std::vector<std::int16_t>& out) {
  const std::uint16_t c = channels == 0 ? 1 : channels;
  const std::size_t frames = samples / c;
  out.clear();
  out.reserve(frames);
  if (muted) {
    out.assign(frames, 0);
    return;
  }
  switch (format) {
    case alsa::SampleFormat::F32: mix_typed<float>(data, frames, c, out); break;
    case alsa::SampleFormat::I16: mix_typed<std::int16_t>(data, frames, c, out); break;
    case alsa::SampleFormat::U16: mix_typed<std::uint16_t>(data, frames, c, out); break;
    case alsa::SampleFormat::U8: mix_typed<std::uint8_t>(data, frames, c, out); break;
  }
}

MicResampler::MicResampler(std::uint32_t device_rate)
    : ratio(static_cast<double>(device_rate) / static_cast<double>(kMicRate)),
      down_threshold(ratio),
      mode(device_rate == kMicRate ? MicMode::Native : MicMode::ResamplingWithoutPrevious) {}

namespace {

// One input sample through the resampler; a template so the per-buffer path calls `write`
// directly (this is the inner loop of every recording) and the single-sample one keeps its
// std::function.
template <class Write>
void resample_one(MicResampler& r, std::int16_t v, Write&& write) {
  if (r.mode == MicMode::Native) {
    write(v);
    return;
  }
  const std::int64_t n = ++r.frame_counter;
  if (r.ratio > 1.0) {
    r.accumulator += v;
    r.gathered += 1;
    if (static_cast<double>(n + 1) >= r.down_threshold) {
      const double mean = static_cast<double>(r.accumulator) / static_cast<double>(r.gathered);
      write(clamp_i16(std::round(mean)));  // std::round: halves away from zero
      r.accumulator = 0;
      r.gathered = 0;
      r.down_threshold += r.ratio;
    }
    return;
  }
  const float cur = static_cast<float>(v);
  if (r.mode == MicMode::ResamplingWithPrevious) {
    while (static_cast<double>(n) > r.up_position) {
      const float frac = static_cast<float>(r.up_position - static_cast<double>(n - 1));
      const float out = frac * (cur - r.previous) + r.previous;
      write(static_cast<std::int16_t>(std::clamp(std::round(out), -32768.0f, 32767.0f)));
      r.up_position += r.ratio;
    }
  }
  r.previous = cur;
  r.mode = MicMode::ResamplingWithPrevious;
}

}  // namespace

void MicResampler::deliver(std::int16_t v, const std::function<void(std::int16_t)>& write) {
  resample_one(*this, v, write);
}

void MicResampler::deliver_all(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out) {
  for (std::int16_t v : samples) resample_one(*this, v, [&out](std::int16_t s) { out.push_back(s); });
}

}  // namespace dorv::app
