// The Nemotron diarizer's memory between streaming steps: a FIFO of the latest frame
// embeddings and a speaker cache of at most K frames chosen per speaker slot, with places
// reserved for silence. Every step appends its frames to the FIFO; FIFO overflow moves the
// oldest frames into the cache; cache overflow compresses it back to exactly K rows by
// scoring every frame for every slot.
//
// Arithmetic is in 32-bit floats and follows a fixed order of operations, so a reference
// written elsewhere gives the same numbers. Nothing here fails on validated constants.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "dorv/stt/diarize/constants_archive.hpp"

namespace dorv::stt {

inline constexpr float kStrongBoost = 1.3862944f;  // ln 4
inline constexpr float kWeakBoost = 0.6931472f;    // ln 2

struct StreamingState {
  std::vector<float> silence_embedding;  // hidden_size values
  std::vector<float> cache_embeddings;   // rows x hidden_size
  std::vector<float> cache_predictions;  // rows x num_speakers
  std::vector<float> fifo_embeddings;    // rows x hidden_size
  bool cache_predictions_kept = false;   // set by the first compression, never cleared

  std::size_t hidden_size = 0;
  std::size_t num_speakers = 0;  // S
  std::size_t subsampling_factor = 0;
  std::size_t cache_length = 0;    // K
  std::size_t silence_frames = 0;  // Z, per slot
  std::size_t fifo_length = 0;
  std::size_t update_period = 0;

  std::size_t min_positive = 0;
  std::size_t strong = 0;
  std::size_t weak = 0;
  float score_threshold = 0;
  float latest_boost = 0;

  std::size_t cache_rows() const { return cache_embeddings.size() / hidden_size; }
  std::size_t fifo_rows() const { return fifo_embeddings.size() / hidden_size; }
};

// A fresh state for one call: empty cache and FIFO, the counts derived from the constants.
StreamingState make_streaming_state(const NemotronConstants& constants);

// Appends a step's chunk embeddings (rows x hidden_size) to the FIFO and, on overflow, moves
// frames into the cache (compressing it past K rows). `predictions` is the step's model-frame
// probability matrix (rows x S: Sc cache rows, Fr FIFO rows, then the chunk's).
void update_streaming_state(StreamingState& state, std::span<const float> chunk_embeddings,
                            std::span<const float> predictions, std::size_t cache_context_rows,
                            std::size_t fifo_context_rows);

// The cache compressed to exactly K rows: embeddings and predictions.
std::pair<std::vector<float>, std::vector<float>> compress_speaker_cache(std::span<const float> embeddings,
                                                                         std::span<const float> predictions,
                                                                         const StreamingState& state);

// Compression's steps 1-5: every frame's score for every slot (slot-major, S x n), boosts
// included.
std::vector<float> speaker_cache_scores(std::span<const float> predictions, std::size_t n,
                                        const StreamingState& state);

// Compression's steps 6-9 over those scores: the K rows of the new cache, each a frame of the
// old one or nothing (a silence place or a disabled candidate: the silence embedding).
std::vector<std::optional<std::size_t>> choose_cache_rows(std::span<const float> scores, std::size_t n,
                                                          const StreamingState& state);

// Positions of the first min(k, count) values in descending order: a stable order, high to
// low, in which a comparison with a NaN counts as equal.
std::vector<std::size_t> top_k_indices(std::span<const float> values, std::size_t k);

// Adds `boost` to each slot's k best frames; `scores` is slot-major (S rows of `frames`).
// A score of -inf stays -inf.
void boost_top_k(std::span<float> scores, std::size_t slots, std::size_t frames, std::size_t k, float boost);

}  // namespace dorv::stt
