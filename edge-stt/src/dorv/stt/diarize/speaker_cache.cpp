#include "dorv/stt/diarize/speaker_cache.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace dorv::stt {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kLn2 = 0.6931472f;

// A rate applied to the per-slot quota, as a count: rounded down; negative or NaN gives 0, a
// value past the range gives the largest count.
std::size_t to_count(double value) {
  value = std::floor(value);
  if (!(value > 0)) return 0;
  if (value >= static_cast<double>(std::numeric_limits<std::size_t>::max())) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

// `before(a, b)`: a comes first (a strictly higher score). A NaN is never before anything and
// nothing is before it, so it keeps its place among equals.
// A top-down merge sort rather than std::stable_sort: with NaN, "strictly higher" is not a
// strict weak order, and the standard sort would be undefined; this merge is defined for any
// predicate and equals every stable sort whenever there is no NaN.
void merge_sort(std::vector<std::size_t>& order, std::vector<std::size_t>& scratch, std::size_t lo, std::size_t hi,
                const std::span<const float> keys) {
  if (hi - lo < 2) return;
  const std::size_t mid = lo + (hi - lo) / 2;
  merge_sort(order, scratch, lo, mid, keys);
  merge_sort(order, scratch, mid, hi, keys);
  std::size_t i = lo, j = mid, out = lo;
  while (i < mid && j < hi) {
    // Take from the right run only when it is strictly before the left: stable.
    if (keys[order[j]] > keys[order[i]]) {
      scratch[out++] = order[j++];
    } else {
      scratch[out++] = order[i++];
    }
  }
  while (i < mid) scratch[out++] = order[i++];
  while (j < hi) scratch[out++] = order[j++];
  std::copy(scratch.begin() + static_cast<std::ptrdiff_t>(lo), scratch.begin() + static_cast<std::ptrdiff_t>(hi),
            order.begin() + static_cast<std::ptrdiff_t>(lo));
}

std::vector<std::size_t> descending_order(std::span<const float> values) {
  std::vector<std::size_t> order(values.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::vector<std::size_t> scratch(order.size());
  merge_sort(order, scratch, 0, order.size(), values);
  return order;
}

// max ignoring a NaN operand.
float max_ignoring_nan(float a, float b) { return std::fmax(a, b); }

template <class T>
void append_rows(std::vector<T>& out, std::span<const T> from, std::size_t width, std::size_t first, std::size_t last) {
  out.insert(out.end(), from.begin() + static_cast<std::ptrdiff_t>(first * width),
             from.begin() + static_cast<std::ptrdiff_t>(last * width));
}

}  // namespace

StreamingState make_streaming_state(const NemotronConstants& c) {
  StreamingState state;
  state.silence_embedding = c.silence_embeds;
  state.hidden_size = c.hidden_size;
  state.num_speakers = c.num_speakers;
  state.subsampling_factor = c.subsampling_factor;
  state.cache_length = c.speaker_cache_length;
  state.silence_frames = c.speaker_cache_silence_frames_per_speaker;
  state.fifo_length = c.fifo_length;
  state.update_period = c.speaker_cache_update_period;
  const double quota = static_cast<double>(c.speaker_cache_length / c.num_speakers) -
                       static_cast<double>(c.speaker_cache_silence_frames_per_speaker);
  state.min_positive = to_count(quota * c.min_positive_scores_rate);
  state.strong = to_count(quota * c.strong_boost_rate);
  state.weak = to_count(quota * c.weak_boost_rate);
  state.score_threshold = static_cast<float>(c.prediction_score_threshold);
  state.latest_boost = static_cast<float>(c.latest_frames_score_boost);
  return state;
}

std::vector<std::size_t> top_k_indices(std::span<const float> values, std::size_t k) {
  auto order = descending_order(values);
  order.resize(std::min(k, order.size()));
  return order;
}

void boost_top_k(std::span<float> scores, std::size_t slots, std::size_t frames, std::size_t k, float boost) {
  for (std::size_t s = 0; s < slots; ++s) {
    const std::span<float> row = scores.subspan(s * frames, frames);
    for (std::size_t f : top_k_indices(row, k)) {
      if (row[f] != -kInf) row[f] += boost;
    }
  }
}

std::vector<float> speaker_cache_scores(std::span<const float> predictions, std::size_t n,
                                        const StreamingState& state) {
  const std::size_t S = state.num_speakers;
  const std::size_t K = state.cache_length;
  const float threshold = state.score_threshold;
  // Prediction rows missing at the end (a model whose logits stop short) count as silence.
  auto p = [&](std::size_t f, std::size_t s) {
    const std::size_t at = f * S + s;
    return at < predictions.size() ? predictions[at] : 0.0f;
  };

  // 1. Scores, slot-major.
  std::vector<float> scores(S * n, -kInf);
  std::vector<float> terms(S);
  for (std::size_t f = 0; f < n; ++f) {
    for (std::size_t s = 0; s < S; ++s) terms[s] = std::log(max_ignoring_nan(1.0f - p(f, s), threshold));
    float sum;
    if (S == 8) {
      sum = ((terms[0] + terms[1]) + (terms[2] + terms[3])) + ((terms[4] + terms[5]) + (terms[6] + terms[7]));
    } else {
      sum = 0.0f;
      for (float t : terms) sum += t;
    }
    for (std::size_t s = 0; s < S; ++s) {
      const float v = p(f, s);
      if (v > 0.5f) {
        scores[s * n + f] =
            std::log(max_ignoring_nan(v, threshold)) - std::log(max_ignoring_nan(1.0f - v, threshold)) + sum + kLn2;
      }
    }
  }
  // 2. Low scores of slots with enough positive ones.
  for (std::size_t s = 0; s < S; ++s) {
    float* row = scores.data() + s * n;
    std::size_t positive = 0;
    for (std::size_t f = 0; f < n; ++f) positive += row[f] > 0.0f ? 1 : 0;
    if (positive < state.min_positive) continue;
    for (std::size_t f = 0; f < n; ++f) {
      if (!(row[f] > 0.0f) && p(f, s) > 0.5f) row[f] = -kInf;
    }
  }
  // 3. Frames new to the cache.
  for (std::size_t s = 0; s < S; ++s) {
    for (std::size_t f = K; f < n; ++f) {
      float& score = scores[s * n + f];
      if (score != -kInf) score += state.latest_boost;
    }
  }
  // 4, 5. Boosts of each slot's best frames.
  boost_top_k(scores, S, n, state.strong, kStrongBoost);
  boost_top_k(scores, S, n, state.weak, kWeakBoost);
  return scores;
}

std::vector<std::optional<std::size_t>> choose_cache_rows(std::span<const float> scores, std::size_t n,
                                                          const StreamingState& state) {
  const std::size_t S = state.num_speakers;
  const std::size_t K = state.cache_length;
  const std::size_t Z = state.silence_frames;
  // 6. Candidates: each slot's frames, then its silence places.
  const std::size_t per_slot = n + Z;
  std::vector<float> candidates(S * per_slot, kInf);
  for (std::size_t s = 0; s < S; ++s) {
    std::copy_n(scores.begin() + static_cast<std::ptrdiff_t>(s * n), n,
                candidates.begin() + static_cast<std::ptrdiff_t>(s * per_slot));
  }
  // 7, 8. The best K, in index order, disabled ones after all others.
  auto taken = top_k_indices(candidates, K);
  const auto disabled = std::stable_partition(taken.begin(), taken.end(),
                                              [&](std::size_t i) { return candidates[i] != -kInf; });
  std::sort(taken.begin(), disabled);
  std::sort(disabled, taken.end());
  // 9. A frame, or nothing for a silence place or a disabled candidate.
  std::vector<std::optional<std::size_t>> rows;
  rows.reserve(K);
  for (std::size_t index : taken) {
    const std::size_t place = index % per_slot;
    if (candidates[index] == -kInf || place >= n) {
      rows.emplace_back(std::nullopt);
    } else {
      rows.emplace_back(place);
    }
  }
  // Fewer than K candidates cannot happen on validated constants (S x Z places are always
  // there), but the cache is K rows whatever happens.
  rows.resize(K);
  return rows;
}

std::pair<std::vector<float>, std::vector<float>> compress_speaker_cache(std::span<const float> embeddings,
                                                                         std::span<const float> predictions,
                                                                         const StreamingState& state) {
  const std::size_t S = state.num_speakers;
  const std::size_t H = state.hidden_size;
  const std::size_t n = embeddings.size() / H;
  const auto scores = speaker_cache_scores(predictions, n, state);
  std::vector<float> new_embeddings;
  std::vector<float> new_predictions;
  new_embeddings.reserve(state.cache_length * H);
  new_predictions.reserve(state.cache_length * S);
  for (const auto& row : choose_cache_rows(scores, n, state)) {
    if (!row) {
      new_embeddings.insert(new_embeddings.end(), state.silence_embedding.begin(), state.silence_embedding.end());
      new_predictions.insert(new_predictions.end(), S, 0.0f);
      continue;
    }
    append_rows(new_embeddings, embeddings, H, *row, *row + 1);
    for (std::size_t s = 0; s < S; ++s) {
      const std::size_t at = *row * S + s;
      new_predictions.push_back(at < predictions.size() ? predictions[at] : 0.0f);
    }
  }
  return {std::move(new_embeddings), std::move(new_predictions)};
}

void update_streaming_state(StreamingState& state, std::span<const float> chunk_embeddings,
                            std::span<const float> predictions, std::size_t cache_context_rows,
                            std::size_t /*fifo_context_rows*/) {
  const std::size_t H = state.hidden_size;
  const std::size_t S = state.num_speakers;
  // 1. F' = FIFO then the chunk.
  std::vector<float> fifo = std::move(state.fifo_embeddings);
  fifo.insert(fifo.end(), chunk_embeddings.begin(), chunk_embeddings.end());
  const std::size_t f_rows = fifo.size() / H;
  // 2. Still within the FIFO's length.
  if (f_rows <= state.fifo_length) {
    state.fifo_embeddings = std::move(fifo);
    return;
  }
  // 3. Move the oldest frames into the cache.
  const std::size_t pop = std::min(std::max(state.update_period, f_rows - state.fifo_length), f_rows);
  const std::size_t p_rows = predictions.size() / S;
  const std::size_t sc = std::min(cache_context_rows, p_rows);
  const std::size_t fifo_pred_end = std::min(p_rows, cache_context_rows + f_rows);
  const std::size_t fifo_pred_rows = fifo_pred_end > sc ? fifo_pred_end - sc : 0;

  std::vector<float> cache_predictions;
  if (state.cache_predictions_kept) {
    cache_predictions = std::move(state.cache_predictions);
  } else {
    append_rows(cache_predictions, predictions, S, 0, sc);
  }
  std::vector<float> cache = std::move(state.cache_embeddings);
  append_rows(cache, std::span<const float>(fifo), H, 0, pop);
  append_rows(cache_predictions, predictions, S, sc, sc + std::min(fifo_pred_rows, pop));
  state.fifo_embeddings.assign(fifo.begin() + static_cast<std::ptrdiff_t>(pop * H), fifo.end());

  if (cache.size() / H > state.cache_length) {
    auto [embeddings, kept] = compress_speaker_cache(cache, cache_predictions, state);
    state.cache_embeddings = std::move(embeddings);
    state.cache_predictions = std::move(kept);
    state.cache_predictions_kept = true;
  } else {
    state.cache_embeddings = std::move(cache);
    state.cache_predictions = std::move(cache_predictions);
  }
}

}  // namespace dorv::stt
