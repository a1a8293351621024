// The microphone's sample path, free of any device: which configuration to open, and how each
// buffer becomes 16 kHz mono 16-bit samples (mix-down, conversion, mute, resampling).
//
// Output sample k stands at input position k × ratio from the session's first frame: a faster
// device is box-averaged over the frames consumed since the previous output, a slower one is
// linearly interpolated. The float steps are written for bit-exact results; this file is built
// without floating-point contraction (src/CMakeLists.txt) so no compiler fuses them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "dorv/common/result.hpp"
#include "recording/alsa.hpp"

namespace dorv::app {

inline constexpr std::uint32_t kMicRate = 16000;

// The preferred configuration: a range holding 16 kHz first, then f32 < i16 < u16 < u8, then
// fewer channels; ties keep the listed order. Nothing when the list is empty.
std::optional<alsa::InputConfig> choose_input_config(const std::vector<alsa::InputConfig>& configs);
// The rate to open a chosen configuration at: 16 kHz when its range holds it, else its maximum.
std::uint32_t capture_rate(const alsa::InputConfig& config);

enum class MicMode : std::uint8_t { Native, ResamplingWithoutPrevious, ResamplingWithPrevious };

// The resampler's position; see the header comment.
struct MicResampler {
  explicit MicResampler(std::uint32_t device_rate);
  // Delivers one mixed sample; `write` is called for each output sample (0, 1 or more).
  void deliver(std::int16_t v, const std::function<void(std::int16_t)>& write);
  // The same for a whole buffer, appending the output samples to `out`.
  void deliver_all(std::span<const std::int16_t> samples, std::vector<std::int16_t>& out);

  double ratio;
  double up_position = 0.0;
  std::int64_t frame_counter = -1;
  std::int64_t accumulator = 0;
  double down_threshold;
  float previous = 0.0f;
  std::uint32_t gathered = 0;
  MicMode mode;
  // Scratch of `deliver_all`, kept between buffers.
  std::vector<std::int64_t> running_sums;
  std::vector<std::int64_t> box_sums;
  std::vector<std::int32_t> box_counts;
};

// One buffer of interleaved samples mixed to one sample per frame (a trailing partial frame is
// ignored; 0 channels count as 1). Muted frames mix to 0.
std::vector<std::int16_t> mix_down(const void* data, std::size_t samples, alsa::SampleFormat format,
                                   std::uint16_t channels, bool muted);
// The same into `out` (cleared first), so a stream can keep one buffer.
void mix_down_into(const void* data, std::size_t samples, alsa::SampleFormat format, std::uint16_t channels,
                   bool muted, std::vector<std::int16_t>& out);
// One sample converted to signed 16-bit.
std::int16_t to_i16(float value);
std::int16_t to_i16(std::int16_t value);
std::int16_t to_i16(std::uint16_t value);
std::int16_t to_i16(std::uint8_t value);

}  // namespace dorv::app
