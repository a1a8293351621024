// sherpa-onnx's linear resampler to 16 kHz (a windowed-sinc filter with 6 zeros and the cutoff
// min(rate, 16000) x 0.495), computed here so that it costs a fraction of the library's call.
//
// The output is the library's, bit for bit: the filter weights are read from the library
// itself (its output for unit impulses), and every output sample is the same sum as the
// library's, term by term from the first tap, each product rounded before it is added. What
// differs is only the schedule: sixteen output samples of one filter phase are summed side by
// side (independent sums, so no order changes), instead of one long chain at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::stt {

// The source rates converted at all. Outside them a file's header is lying or broken: the
// filter for 2147483647 Hz would need a table of over 100 GB, and 1 Hz would turn a few
// kilobytes into hours of signal.
inline constexpr int kMinSourceRate = 4000;
inline constexpr int kMaxSourceRate = 384000;

// Error "unsupported source sample rate: {rate}" for a rate outside [4000, 384000] Hz.
Status check_source_rate(int source_rate);

class LinearResampler16k {
 public:
  // Error "unsupported source sample rate: {rate}" for a rate outside the bounds above, or
  // one the library refuses.
  static Result<LinearResampler16k> create(int source_rate);

  // Appends the output for the next `input` to `out`. `flush` after the last piece: the
  // signal ends there (zeros after it), and the resampler starts over for the next input.
  // Any split of the input gives the output of one call.
  void resample(std::span<const float> input, bool flush, std::vector<float>& out);

  struct Filter;

 private:
  explicit LinearResampler16k(std::shared_ptr<const Filter> filter);
  void start_over();
  void compute(std::int64_t first_output, std::int64_t end_output, float* out);

  std::shared_ptr<const Filter> filter_;
  // Input not yet used up: global sample index `buffer_start_` onwards (a multiple of the
  // filter's input unit; negative at the start, where the signal is zeros).
  std::vector<float> buffer_;
  std::int64_t buffer_start_ = 0;
  std::int64_t total_input_ = 0;
  std::int64_t next_output_ = 0;
  // The buffer split by position within the input unit (row r holds samples r, r + unit, ...),
  // so the samples one tap needs for consecutive units are contiguous.
  std::vector<float> rows_;
};

}  // namespace dorv::stt
