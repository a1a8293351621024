#include "dorv/stt/linear_resampler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <numeric>
#include <utility>

#include "dorv/stt/sherpa_onnx_c_api.hpp"

namespace dorv::stt {

namespace {

constexpr int kOutputRate = 16000;
constexpr int kZeros = 6;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return -floor_div(-a, b); }

}  // namespace

Status check_source_rate(int source_rate) {
  if (source_rate < kMinSourceRate || source_rate > kMaxSourceRate)
    return Err(fmt::format("unsupported source sample rate: {}", source_rate));
  return {};
}

// The filter of one source rate. Time repeats every "unit": `input_unit` input samples and
// `output_unit` output samples. Output sample s = u x output_unit + p (phase p) is the sum
// over i of weights[p][i] x input[u x input_unit + first[p] + i]; samples outside the signal
// are zeros.
struct LinearResampler16k::Filter {
  int input_unit = 0;
  int output_unit = 0;
  std::vector<int> first;
  std::vector<std::vector<float>> weights;
  // Per phase and tap: the row (position within the input unit) and the unit shift of its sample.
  std::vector<std::vector<std::pair<int, int>>> taps;
  int min_first = 0;  // smallest first[p]
  int max_end = 0;    // largest first[p] + taps
  // The library's output count, in ticks of 1 / lcm(rate, 16000).
  std::int64_t ticks_per_input = 0;
  std::int64_t ticks_per_output = 0;
  std::int64_t window_ticks = 0;

  // Output samples available after `total_input` input samples; `flush` when the signal ends there.
  std::int64_t output_count(std::int64_t total_input, bool flush) const {
    std::int64_t ticks = total_input * ticks_per_input;
    if (!flush) ticks -= window_ticks;
    if (ticks <= 0) return 0;
    std::int64_t last = ticks / ticks_per_output;
    if (last * ticks_per_output == ticks) --last;
    return last + 1;
  }
};

namespace {

using Filter = LinearResampler16k::Filter;

// The filter's shape (which input samples each phase reads) follows from the rates by exact
// arithmetic; its weights are the library's own, read as its answer to unit impulses.
Result<std::shared_ptr<const Filter>> read_filter(int source_rate) {
  DORV_TRY(check_source_rate(source_rate));
  const float cutoff = static_cast<float>(std::min(source_rate, kOutputRate)) * 0.495f;
  const SherpaOnnxLinearResampler* library =
      SherpaOnnxCreateLinearResampler(source_rate, kOutputRate, cutoff, kZeros);
  if (!library) return Err(fmt::format("unsupported source sample rate: {}", source_rate));
  struct Destroy {
    const SherpaOnnxLinearResampler* r;
    ~Destroy() { SherpaOnnxDestroyLinearResampler(r); }
  } destroy{library};

  auto filter = std::make_shared<Filter>();
  const int common = std::gcd(source_rate, kOutputRate);
  filter->input_unit = source_rate / common;
  filter->output_unit = kOutputRate / common;
  const std::int64_t tick_rate = std::int64_t{source_rate} / common * kOutputRate;
  filter->ticks_per_input = tick_rate / source_rate;
  filter->ticks_per_output = tick_rate / kOutputRate;
  const double window_width = kZeros / (2.0 * cutoff);
  // The library floors this product in single precision.
  filter->window_ticks = static_cast<std::int64_t>(
      std::floor(static_cast<float>(window_width) * static_cast<float>(tick_rate)));

  const int phases = filter->output_unit;
  filter->first.resize(phases);
  filter->weights.resize(phases);
  filter->taps.resize(phases);
  std::size_t widest = 0;
  for (int p = 0; p < phases; ++p) {
    const double output_t = p / static_cast<double>(kOutputRate);
    const auto lowest = static_cast<int>(std::ceil((output_t - window_width) * source_rate));
    const auto highest = static_cast<int>(std::floor((output_t + window_width) * source_rate));
    filter->first[p] = lowest;
    filter->weights[p].assign(static_cast<std::size_t>(std::max(highest - lowest + 1, 0)), 0.0f);
    for (int i = lowest; i <= highest; ++i)
      filter->taps[p].emplace_back(static_cast<int>(i - floor_div(i, filter->input_unit) * filter->input_unit),
                                   static_cast<int>(floor_div(i, filter->input_unit)));
    widest = std::max(widest, filter->weights[p].size());
    filter->min_first = p == 0 ? lowest : std::min(filter->min_first, lowest);
    filter->max_end = p == 0 ? highest + 1 : std::max(filter->max_end, highest + 1);
  }

  // Impulses `spacing` apart, one comb per offset: every output of the unit `probe_unit` (whose
  // taps all lie inside the input) sees at most one impulse, so it equals that tap's weight
  // (the other products are zeros and add nothing).
  const auto spacing = static_cast<std::int64_t>(widest) + 1;
  const std::int64_t probe_unit = ceil_div(std::max(0, -filter->min_first), filter->input_unit);
  const std::int64_t length = probe_unit * filter->input_unit + filter->max_end + filter->input_unit;
  std::vector<float> comb(static_cast<std::size_t>(length));
  for (std::int64_t offset = 0; offset < spacing; ++offset) {
    std::fill(comb.begin(), comb.end(), 0.0f);
    for (std::int64_t k = offset; k < length; k += spacing) comb[static_cast<std::size_t>(k)] = 1.0f;
    const SherpaOnnxResampleOut* answer =
        SherpaOnnxLinearResamplerResample(library, comb.data(), static_cast<std::int32_t>(length), 1);
    if (!answer || !answer->samples) {
      SherpaOnnxLinearResamplerResampleFree(answer);
      return Err(fmt::format("unsupported source sample rate: {}", source_rate));
    }
    for (int p = 0; p < phases; ++p) {
      const std::int64_t s = probe_unit * filter->output_unit + p;
      const std::int64_t start = probe_unit * filter->input_unit + filter->first[p];
      const std::int64_t tap = ((offset - start) % spacing + spacing) % spacing;
      if (tap < static_cast<std::int64_t>(filter->weights[p].size()) && s < answer->n)
        filter->weights[p][static_cast<std::size_t>(tap)] = answer->samples[s];
    }
    SherpaOnnxLinearResamplerResampleFree(answer);
  }
  return std::shared_ptr<const Filter>(std::move(filter));
}

// Filters are read once per rate for the process (a few rates in practice; a stream that
// keeps changing rates cannot grow the cache past its bound).
Result<std::shared_ptr<const Filter>> filter_for(int source_rate) {
  static std::mutex mutex;
  static std::map<int, std::shared_ptr<const Filter>> cache;
  {
    std::lock_guard lock(mutex);
    if (auto it = cache.find(source_rate); it != cache.end()) return it->second;
  }
  auto filter = DORV_TRY(read_filter(source_rate));
  std::lock_guard lock(mutex);
  if (cache.size() >= 16) cache.clear();
  cache.emplace(source_rate, filter);
  return filter;
}

// Sixteen output samples side by side; each lane is its own sum, in tap order.
constexpr std::size_t kLanes = 16;
typedef float Float8 __attribute__((vector_size(32)));

// The outputs of one phase for units [from, to): output u goes to out[(u - from) x step].
// `rows` holds the input split by position in the unit (see compute), each row with kLanes
// samples to spare, so the last lanes are summed like the others and dropped. Built twice:
// for processors with AVX2 (eight lanes a step) and for any x86-64; the sums are the same.
__attribute__((target_clones("avx2", "default"))) void sum_phase(
    const float* rows, std::size_t row_stride, std::int64_t row_first, const float* weights,
    const std::pair<int, int>* taps, std::size_t tap_count, std::int64_t from, std::int64_t to,
    float* out, std::int64_t step) {
  for (std::int64_t u = from; u < to; u += static_cast<std::int64_t>(kLanes)) {
    Float8 low = {}, high = {};
    for (std::size_t i = 0; i < tap_count; ++i) {
      const float* x = rows + static_cast<std::size_t>(taps[i].first) * row_stride +
                       static_cast<std::size_t>(u + taps[i].second - row_first);
      Float8 a, b;
      std::memcpy(&a, x, sizeof a);
      std::memcpy(&b, x + 8, sizeof b);
      const float w = weights[i];
      low += a * w;
      high += b * w;
    }
    alignas(32) float sum[kLanes];
    std::memcpy(sum, &low, sizeof low);
    std::memcpy(sum + 8, &high, sizeof high);
    const auto lanes = static_cast<std::size_t>(std::min<std::int64_t>(kLanes, to - u));
    float* at = out + (u - from) * step;
    for (std::size_t k = 0; k < lanes; ++k) at[static_cast<std::int64_t>(k) * step] = sum[k];
  }
}

}  // namespace

LinearResampler16k::LinearResampler16k(std::shared_ptr<const Filter> filter) : filter_(std::move(filter)) {
  start_over();
}

Result<LinearResampler16k> LinearResampler16k::create(int source_rate) {
  return LinearResampler16k(DORV_TRY(filter_for(source_rate)));
}

void LinearResampler16k::start_over() {
  // Zeros before the signal, from the first unit any output reads.
  buffer_start_ = floor_div(filter_->min_first, filter_->input_unit) * filter_->input_unit;
  buffer_.assign(static_cast<std::size_t>(-std::min<std::int64_t>(buffer_start_, 0)), 0.0f);
  total_input_ = 0;
  next_output_ = 0;
}

void LinearResampler16k::resample(std::span<const float> input, bool flush, std::vector<float>& out) {
  const Filter& f = *filter_;
  buffer_.insert(buffer_.end(), input.begin(), input.end());
  total_input_ += static_cast<std::int64_t>(input.size());
  const std::int64_t end = f.output_count(total_input_, flush);
  if (end > next_output_) {
    const std::size_t old = out.size();
    out.resize(old + static_cast<std::size_t>(end - next_output_));
    compute(next_output_, end, out.data() + old);
    next_output_ = end;
  }
  if (flush) {
    start_over();
    return;
  }
  // Keep only what later outputs read: from the first unit the next output's unit reaches back to.
  const std::int64_t keep_from =
      (floor_div(next_output_, f.output_unit) + floor_div(f.min_first, f.input_unit)) * f.input_unit;
  const auto whole_units = static_cast<std::int64_t>(buffer_.size()) / f.input_unit * f.input_unit;
  const std::int64_t drop = std::clamp<std::int64_t>(keep_from - buffer_start_, 0, whole_units);
  buffer_.erase(buffer_.begin(), buffer_.begin() + drop);
  buffer_start_ += drop;
}

void LinearResampler16k::compute(std::int64_t first_output, std::int64_t end_output, float* out) {
  const Filter& f = *filter_;
  const std::int64_t unit_in = f.input_unit;
  const std::int64_t unit_out = f.output_unit;
  // Units of output touched, and the units of input their taps reach.
  const std::int64_t first_unit = floor_div(first_output, unit_out);
  const std::int64_t end_unit = floor_div(end_output - 1, unit_out) + 1;
  const std::int64_t row_first = first_unit + floor_div(f.min_first, unit_in);
  const std::int64_t row_last = end_unit - 1 + floor_div(f.max_end - 1, unit_in);
  const auto row_length = static_cast<std::size_t>(row_last - row_first + 1);
  // Each row has kLanes samples to spare, so the last lanes of a phase are summed like the
  // others (the sums past the end are dropped).
  const std::size_t row_stride = row_length + kLanes;
  rows_.resize(static_cast<std::size_t>(unit_in) * row_stride);
  const auto buffered = static_cast<std::int64_t>(buffer_.size());
  // Split in blocks of kLanes units, so the stretch of input one block reads stays in the cache.
  for (std::size_t block = 0; block < row_length; block += kLanes) {
    const std::size_t units = std::min(kLanes, row_length - block);
    for (std::int64_t r = 0; r < unit_in; ++r) {
      float* row = rows_.data() + static_cast<std::size_t>(r) * row_stride + block;
      std::int64_t at = (row_first + static_cast<std::int64_t>(block)) * unit_in + r - buffer_start_;
      for (std::size_t m = 0; m < units; ++m, at += unit_in)
        row[m] = at >= 0 && at < buffered ? buffer_[static_cast<std::size_t>(at)] : 0.0f;
    }
  }

  for (std::int64_t p = 0; p < unit_out; ++p) {
    const std::int64_t from = ceil_div(first_output - p, unit_out);
    const std::int64_t to = ceil_div(end_output - p, unit_out);
    if (from >= to) continue;
    const auto& weights = f.weights[static_cast<std::size_t>(p)];
    const auto& taps = f.taps[static_cast<std::size_t>(p)];
    sum_phase(rows_.data(), row_stride, row_first, weights.data(), taps.data(), weights.size(), from, to,
              out + from * unit_out + p - first_output, unit_out);
  }
}

}  // namespace dorv::stt
