// The Nemotron streaming diarizer: for every 10 ms frame of a 16 kHz signal, the probability
// that each of 8 speaker slots speaks. Two graphs of the "nemotron-diarization" pack do the
// numeric work: "preprocessor_core.onnx" (pre-emphasised audio -> log-mel rows of 128) and
// "model.int8.onnx" (one streaming step over a chunk, its right context and the speaker
// cache + FIFO context of speaker_cache.hpp). A speaker keeps its slot for the whole call.
//
// Guarantees:
// - Every failure is one error text; the caller falls back to another diarizer.
// - Each session sits behind its own lock. The preprocessor lock is held for the whole feature
//   extraction, the model lock once per step; the two are never held together. A lock whose
//   holder ended by an exception is broken for good ("… lock poisoned"), so no later call
//   runs on a half-done state.
// - Memory: the feature matrix (128 floats per 10 ms) and the result (8 per 10 ms) are the
//   only whole-signal buffers; the preprocessor sees at most 6000 frames (60 s) per run and the
//   model a bounded context. Every size product is checked, never wrapped.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/stt/diarize/constants_archive.hpp"
#include "dorv/stt/diarize/speaker_cache.hpp"
#include "dorv/stt/onnx_runtime.hpp"

namespace dorv::stt {

inline constexpr std::size_t kNemotronSpeakerSlots = 8;
inline constexpr std::size_t kMelBins = 128;
inline constexpr std::size_t kHopSamples = 160;
inline constexpr std::size_t kPreprocessorWindowFrames = 6000;
inline constexpr std::string_view kPreprocessorGraph = "preprocessor_core.onnx";
inline constexpr std::string_view kModelGraph = "model.int8.onnx";

// An ONNX session behind a lock that a holder's exception breaks for good.
class GuardedSession {
 public:
  GuardedSession(std::unique_ptr<OnnxSession> session, std::string_view poisoned_text)
      : session_(std::move(session)), poisoned_text_(poisoned_text) {}

  // Runs `work` with the lock held; "… lock poisoned" when an earlier holder threw. An
  // exception from `work` breaks the lock and passes on.
  template <class T>
  Result<T> with(const std::function<Result<T>(const OnnxSession&)>& work) {
    std::lock_guard lock(mutex_);
    if (poisoned_) return Err(std::string(poisoned_text_));
    try {
      return work(*session_);
    } catch (...) {
      poisoned_ = true;
      throw;
    }
  }

 private:
  std::mutex mutex_;
  bool poisoned_ = false;
  std::unique_ptr<OnnxSession> session_;
  std::string_view poisoned_text_;
};

struct NemotronDiarizer {
  NemotronConstants constants;
  GuardedSession preprocessor;
  GuardedSession model;
};

// Probabilities in [0, 1], row-major with `speakers` columns; row t is the frame at t x 10 ms.
struct SpeakerActivity {
  std::size_t speakers = kNemotronSpeakerSlots;
  std::vector<float> values;
  std::size_t rows() const { return speakers == 0 ? 0 : values.size() / speakers; }
};

// Loads the pack in `pack_folder`: the ONNX Runtime check, constants.npz, 8 slots, then the two
// sessions with max(1, threads) threads each. Errors: ONNX Runtime's, the constants', "Nemotron
// export has {} speaker slots, this build expects {}", "load {}: {}".
Result<std::unique_ptr<NemotronDiarizer>> load_nemotron_diarizer(const std::filesystem::path& pack_folder,
                                                                 std::int32_t threads);

// The activity of every slot over `samples` (mono, 16 kHz).
Result<SpeakerActivity> nemotron_diarize(NemotronDiarizer& diarizer, std::span<const float> samples);

// One streaming step over the chunk of model frames [s, e): runs the model on the chunk's
// feature rows (with right context) and the state's context, updates the state and appends the
// chunk's own fine logits to `logits`.
Status nemotron_diarize_step(NemotronDiarizer& diarizer, StreamingState& state, std::span<const float> features,
                             std::size_t frames, std::size_t s, std::size_t e, std::vector<float>& logits);

// The log-mel feature matrix (frames x 128, last frame zeroed) of `samples`.
Result<std::vector<float>> nemotron_features(NemotronDiarizer& diarizer, std::span<const float> samples);

// 1 / (1 + e^-x) for x >= 0, e^x / (1 + e^x) below, so neither side overflows.
float logistic(float x);

}  // namespace dorv::stt
