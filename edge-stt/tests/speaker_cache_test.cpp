// The speaker cache between Nemotron steps: FIFO moves, compression and its selection.
#include "dorv/stt/diarize/speaker_cache.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

namespace dorv::stt {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

NemotronConstants small_constants(std::size_t speakers, std::size_t cache, std::size_t silence, std::size_t fifo,
                                  std::size_t period) {
  NemotronConstants c;
  c.hidden_size = 2;
  c.silence_embeds = {-1.0f, -2.0f};
  c.num_speakers = speakers;
  c.subsampling_factor = 1;
  c.chunk_length = 3;
  c.fifo_length = fifo;
  c.speaker_cache_update_period = period;
  c.speaker_cache_length = cache;
  c.speaker_cache_silence_frames_per_speaker = silence;
  c.prediction_score_threshold = 0.25;
  c.latest_frames_score_boost = 0.05;
  c.strong_boost_rate = 0.75;
  c.weak_boost_rate = 1.5;
  c.min_positive_scores_rate = 0.5;
  return c;
}

// Embeddings whose first value names the frame: frame f is {f, f}.
std::vector<float> frames(std::size_t first, std::size_t count) {
  std::vector<float> out;
  for (std::size_t f = first; f < first + count; ++f) out.insert(out.end(), {float(f), float(f)});
  return out;
}

TEST(SpeakerCache, DerivedCounts) {
  NemotronConstants c = small_constants(8, 188, 3, 188, 144);
  StreamingState state = make_streaming_state(c);
  EXPECT_EQ(state.min_positive, 10u);  // quota 188 / 8 - 3 = 20
  EXPECT_EQ(state.strong, 15u);
  EXPECT_EQ(state.weak, 30u);
  EXPECT_EQ(state.score_threshold, 0.25f);
  c.strong_boost_rate = -1;
  c.weak_boost_rate = std::nan("");
  c.min_positive_scores_rate = 1e300;
  state = make_streaming_state(c);
  EXPECT_EQ(state.strong, 0u);
  EXPECT_EQ(state.weak, 0u);
  EXPECT_EQ(state.min_positive, std::numeric_limits<std::size_t>::max());
}

TEST(SpeakerCache, WorkedExampleRowByRow) {
  // S = 2, Z = 1, K = 4, n = 5, scores after the boosts.
  const StreamingState state = make_streaming_state(small_constants(2, 4, 1, 0, 1));
  const std::vector<float> scores = {3, -kInf, 1, -kInf, 2, /* slot 1 */ -kInf, 5, -kInf, 4, -kInf};
  const auto rows = choose_cache_rows(scores, 5, state);
  EXPECT_EQ(rows, (std::vector<std::optional<std::size_t>>{std::nullopt, 1, 3, std::nullopt}));

  // Nothing but silence places is finite: the silence rows come first, then disabled rows.
  const std::vector<float> nothing(10, -kInf);
  EXPECT_EQ(choose_cache_rows(nothing, 5, state), std::vector<std::optional<std::size_t>>(4, std::nullopt));
  const std::vector<float> silent(5 * 2, 0.0f);
  auto [embeddings, predictions] = compress_speaker_cache(frames(0, 5), silent, state);
  EXPECT_EQ(embeddings, (std::vector<float>{-1, -2, -1, -2, -1, -2, -1, -2}));
  EXPECT_EQ(predictions, std::vector<float>(8, 0.0f));
}

TEST(SpeakerCache, DescendingOrderAndBoosts) {
  EXPECT_EQ(top_k_indices(std::vector<float>{1, 3, 3, 2}, 3), (std::vector<std::size_t>{1, 2, 3}));
  EXPECT_EQ(top_k_indices(std::vector<float>{1, 2}, 5), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(top_k_indices(std::vector<float>{-kInf, kInf, 0}, 2), (std::vector<std::size_t>{1, 2}));
  // NaN compares equal to everything: no crash, every position once.
  std::vector<float> with_nan = {1, kNaN, 3, kNaN, 2, 0, kNaN, 5};
  auto order = top_k_indices(with_nan, with_nan.size());
  std::sort(order.begin(), order.end());
  std::vector<std::size_t> all(with_nan.size());
  std::iota(all.begin(), all.end(), 0);
  EXPECT_EQ(order, all);

  // A boost that reaches -inf frames leaves them there.
  std::vector<float> scores = {2, -kInf, 1, -kInf, /* slot 1 */ -kInf, -kInf, -kInf, 7};
  boost_top_k(scores, 2, 4, 3, 1.0f);
  EXPECT_EQ(scores, (std::vector<float>{3, -kInf, 2, -kInf, -kInf, -kInf, -kInf, 8}));
}

TEST(SpeakerCache, FifoMovesAndCompression) {
  // S = 2 for readable predictions; K = 6, Z = 1, FIFO 4, period 2.
  StreamingState state = make_streaming_state(small_constants(2, 6, 1, 4, 2));
  auto predictions = [](std::size_t rows, float value) { return std::vector<float>(rows * 2, value); };

  // Within the FIFO's length: only the FIFO grows.
  update_streaming_state(state, frames(0, 3), predictions(3, 0.9f), 0, 0);
  EXPECT_EQ(state.fifo_embeddings, frames(0, 3));
  EXPECT_EQ(state.cache_rows(), 0u);

  // F' = 6 rows > 4: pop max(2, 2) = 2 into the cache with the step's FIFO predictions.
  std::vector<float> p = predictions(3 + 3, 0.9f);
  p[0] = 0.1f;  // FIFO row 0, slot 0
  update_streaming_state(state, frames(3, 3), p, 0, 3);
  EXPECT_EQ(state.cache_embeddings, frames(0, 2));
  EXPECT_EQ(state.cache_predictions, (std::vector<float>{0.1f, 0.9f, 0.9f, 0.9f}));
  EXPECT_EQ(state.fifo_embeddings, frames(2, 4));
  EXPECT_FALSE(state.cache_predictions_kept);

  // Cache 2 + pop 3 = 5 <= 6: no compression; the cache's predictions come from this step.
  update_streaming_state(state, frames(6, 3), predictions(2 + 4 + 3, 0.8f), 2, 4);
  EXPECT_EQ(state.cache_rows(), 5u);
  EXPECT_EQ(state.cache_predictions, predictions(5, 0.8f));
  EXPECT_FALSE(state.cache_predictions_kept);

  // Past K: compressed to exactly K rows, the predictions kept from then on.
  update_streaming_state(state, frames(9, 3), predictions(5 + 4 + 3, 0.7f), 5, 4);
  EXPECT_EQ(state.cache_rows(), 6u);
  EXPECT_EQ(state.cache_predictions.size(), 12u);
  EXPECT_TRUE(state.cache_predictions_kept);
  EXPECT_EQ(state.fifo_rows(), 4u);
}

TEST(SpeakerCache, NoFifoMovesEveryChunkAndNaNNeverCrashes) {
  // FIFO 0, period 1: a chunk of c frames moves all c at once.
  StreamingState state = make_streaming_state(small_constants(2, 4, 1, 0, 1));
  update_streaming_state(state, frames(0, 3), std::vector<float>(6, 0.6f), 0, 0);
  EXPECT_EQ(state.cache_embeddings, frames(0, 3));
  EXPECT_EQ(state.fifo_rows(), 0u);

  std::vector<float> p(3 * 2 + 3 * 2, kNaN);
  update_streaming_state(state, frames(3, 3), p, 3, 0);
  EXPECT_EQ(state.cache_rows(), 4u);
  // NaN predictions never score: the rows are the silence places and the old cache's frames.
  for (float v : state.cache_embeddings) EXPECT_FALSE(std::isnan(v));
}

}  // namespace
}  // namespace dorv::stt
