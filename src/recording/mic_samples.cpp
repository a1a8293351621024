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

// One sample per frame: the frames' channels converted and averaged (the division truncates
// toward zero). A fixed channel count lets the compiler turn the division into shifts.
template <class T, std::uint16_t kChannels>
void mix_frames(const unsigned char* bytes, std::size_t frames, std::uint16_t channels, std::int16_t* out) {
  const std::uint16_t count = kChannels != 0 ? kChannels : channels;
  for (std::size_t frame = 0; frame < frames; ++frame) {
    std::int32_t sum = 0;
    for (std::uint16_t c = 0; c < count; ++c) {
      T sample;
      std::memcpy(&sample, bytes + (frame * count + c) * sizeof(T), sizeof(T));
      sum += to_i16(sample);
    }
    out[frame] = static_cast<std::int16_t>(std::clamp<std::int32_t>(sum / count, -32768, 32767));
  }
}

template <class T>
void mix_typed(const void* data, std::size_t frames, std::uint16_t channels, std::int16_t* out) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  switch (channels) {
    case 1: mix_frames<T, 1>(bytes, frames, channels, out); break;
    case 2: mix_frames<T, 2>(bytes, frames, channels, out); break;
    default: mix_frames<T, 0>(bytes, frames, channels, out); break;
  }
}

// std::round (halves away from zero) of a value well inside the 32-bit range, without the
// library call it costs per sample: the truncation and the fraction left are exact.
template <class F>
std::int32_t round_half_away(F x) {
  const auto whole = static_cast<std::int32_t>(x);
  const F rest = x - static_cast<F>(whole);
  // Without branches: which way a sample rounds is as good as random.
  return whole + static_cast<std::int32_t>(rest >= F(0.5)) - static_cast<std::int32_t>(rest <= F(-0.5));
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
  out.resize(frames);  // every element is written below: no clearing first
  if (muted) {
    std::fill(out.begin(), out.end(), std::int16_t{0});
    return;
  }
  switch (format) {
    case alsa::SampleFormat::F32: mix_typed<float>(data, frames, c, out.data()); break;
    case alsa::SampleFormat::I16: mix_typed<std::int16_t>(data, frames, c, out.data()); break;
    case alsa::SampleFormat::U16: mix_typed<std::uint16_t>(data, frames, c, out.data()); break;
    case alsa::SampleFormat::U8: mix_typed<std::uint8_t>(data, frames, c, out.data()); break;
  }
}

MicResampler::MicResampler(std::uint32_t device_rate)
    : ratio(static_cast<double>(device_rate) / static_cast<double>(kMicRate)),
      down_threshold(ratio),
      mode(device_rate == kMicRate ? MicMode::Native : MicMode::ResamplingWithoutPrevious) {}

namespace {

// Up to this ratio the boxes' means are taken in float (see `shrink_run`): a box holds at most
// ratio + 1 frames, far fewer than the 512 where float would start to differ.
constexpr double kFloatMeanMaxRatio = 255.0;

// The output of a full box: the rounded mean of the frames gathered.
inline std::int16_t box_mean(std::int64_t sum, std::int64_t count) {
  const double mean = static_cast<double>(sum) / static_cast<double>(count);
  return static_cast<std::int16_t>(std::clamp(round_half_away(mean), -32768, 32767));
}

// One input sample through a faster device's box average (ratio > 1).
template <class Write>
void shrink_one(MicResampler& r, std::int16_t v, Write&& write) {
  const std::int64_t n = ++r.frame_counter;
  r.accumulator += v;
  r.gathered += 1;
  if (static_cast<double>(n + 1) >= r.down_threshold) {
    write(box_mean(r.accumulator, r.gathered));
    r.accumulator = 0;
    r.gathered = 0;
    r.down_threshold += r.ratio;
  }
}

// A whole buffer through the box average in two passes, with the same outputs as `shrink_one`
// frame by frame (counts stay far below 2^53, where doubles are exact):
// - where each box closes: an output is due once the frames consumed, as a float, reach
//   `down_threshold`, that is at the first whole count at or above it (and a box takes at least
//   one frame). This pass is the only serial one, since the threshold must be summed output by
//   output exactly as it is frame by frame; a box's sum is the difference of two running sums.
// - the boxes' means: independent of each other, so the division and rounding of one output
//   overlap the next (and the compiler may do several at once).
void shrink_run(MicResampler& r, std::span<const std::int16_t> samples, std::vector<std::int16_t>& out) {
  const std::size_t size = samples.size();
  auto& sums = r.running_sums;
  sums.resize(size + 1);
  std::int64_t running = 0;
  sums[0] = 0;
  for (std::size_t i = 0; i < size; ++i) {
    running += samples[i];
    sums[i + 1] = running;
  }
  // Frames are counted from the session's start; `first` is the count before this buffer.
  const std::int64_t first = r.frame_counter + 1;
  const std::int64_t last = first + static_cast<std::int64_t>(size);
  auto& box_sums = r.box_sums;
  auto& box_counts = r.box_counts;
  // Every box closed here takes at least one of this buffer's frames.
  box_sums.resize(size);
  box_counts.resize(size);
  double threshold = r.down_threshold;
  std::int64_t opened = first;  // where the open box's frames in this buffer start
  std::int64_t carried_sum = r.accumulator;
  std::int64_t carried_count = r.gathered;
  std::size_t boxes = 0;
  for (;;) {
    auto due = static_cast<std::int64_t>(threshold);
    due += static_cast<double>(due) < threshold;
    const std::int64_t closes = std::max(due, opened + 1);
    if (closes > last) break;
    const auto from = static_cast<std::size_t>(opened - first), to = static_cast<std::size_t>(closes - first);
    box_sums[boxes] = carried_sum + sums[to] - sums[from];
    box_counts[boxes] = static_cast<std::int32_t>(carried_count + static_cast<std::int64_t>(to - from));
    carried_sum = 0;
    carried_count = 0;
    ++boxes;
    opened = closes;
    threshold += r.ratio;
  }
  const std::size_t base = out.size();
  out.resize(base + boxes);
  std::int16_t* written = out.data() + base;
  const std::int64_t* box_sum = box_sums.data();
  const std::int32_t* box_count = box_counts.data();
  if (r.ratio <= kFloatMeanMaxRatio) {
    // Four means at a time: with fewer than 512 frames in a box (sums below 2^24, exact), a
    // float quotient rounds to the same whole sample as the double one. A quotient of exact
    // integers is correctly rounded and whole and half values are exact floats, so it can land
    // on the other side of one only from within half a float step of it (2^-10 below 32768);
    // a true mean is at least 1/(2 x count) > 2^-10 from a whole or half value unless it is one.
    for (std::size_t k = 0; k < boxes; ++k) {
      const auto sum = static_cast<std::int32_t>(box_sum[k]);  // below 2^24: see above
      const float mean = static_cast<float>(sum) / static_cast<float>(box_count[k]);
      written[k] = static_cast<std::int16_t>(std::clamp(round_half_away(mean), -32768, 32767));
    }
  } else {
    for (std::size_t k = 0; k < boxes; ++k) written[k] = box_mean(box_sum[k], box_count[k]);
  }

  const auto from = static_cast<std::size_t>(opened - first);
  r.down_threshold = threshold;
  r.frame_counter = last - 1;
  r.accumulator = carried_sum + sums[size] - sums[from];
  r.gathered = static_cast<std::uint32_t>(carried_count + static_cast<std::int64_t>(size - from));
}

// One input sample through a slower device's linear interpolation (ratio < 1).
template <class Write>
void grow_one(MicResampler& r, std::int16_t v, Write&& write) {
  const std::int64_t n = ++r.frame_counter;
  const float cur = static_cast<float>(v);
  if (r.mode == MicMode::ResamplingWithPrevious) {
    while (static_cast<double>(n) > r.up_position) {
      const float frac = static_cast<float>(r.up_position - static_cast<double>(n - 1));
      const float out = frac * (cur - r.previous) + r.previous;
      write(static_cast<std::int16_t>(std::clamp(round_half_away(out), -32768, 32767)));
      r.up_position += r.ratio;
    }
  }
  r.previous = cur;
  r.mode = MicMode::ResamplingWithPrevious;
}

// One input sample through the resampler; templates so the per-buffer path calls `write`
// directly (this is the inner loop of every recording) and the single-sample one keeps its
// std::function.
template <class Write>
void resample_one(MicResampler& r, std::int16_t v, Write&& write) {
  if (r.mode == MicMode::Native) {
    write(v);
  } else if (r.ratio > 1.0) {
    shrink_one(r, v, write);
  } else {
    grow_one(r, v, write);
  }
}

}  // namespace

void MicResampler::deliver(std::int16_t v, const std::function<void(std::int16_t)>& write) {
  resample_one(*this, v, write);
}

void MicResampler::deliver_all(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out) {
  if (mode == MicMode::Native) {
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  }
  // About one output per `ratio` inputs; the mode is decided once per buffer.
  out.reserve(out.size() + static_cast<std::size_t>(static_cast<double>(samples.size()) / ratio) + 2);
  if (ratio > 1.0) {
    shrink_run(*this, samples, out);
  } else {
    auto append = [&out](std::int16_t s) { out.push_back(s); };
    for (std::int16_t v : samples) grow_one(*this, v, append);
  }
}

}  // namespace dorv::app
