// The chunk plan: audio longer than the recognizer's longest chunk is cut into chunks, the cuts
// placed in pauses that a voice-activity detector finds, and the plan is kept in the job so a
// job run again skips the chunks it already finished.
//
// Guarantees: the chunks cover the whole signal in time order without gaps or overlaps; sample
// indices are truncated toward zero and saturated, and no chunk reaches past the signal. The
// detector is reset at every planning and fed whole 512-sample windows only; it is used only
// by the calling thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "dorv/stt/audio_decode.hpp"
#include "dorv/stt/job.hpp"

namespace dorv::stt {

inline constexpr std::size_t kVadWindow = 512;        // samples fed at a time
inline constexpr float kShortestCutPause = 0.3f;       // seconds
inline constexpr float kPlanTolerance = 0.001f;        // seconds, for keeping a stored plan
inline constexpr float kPlanSampleRate = 16000.0f;

// A detected speech span: sample indices at 16 kHz, end exclusive.
struct SpeechSpan {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  bool operator==(const SpeechSpan&) const = default;
};

// The voice-activity detector as planning uses it (sherpa-onnx's Silero detector in the
// program; scripted ones in tests).
class SpeechDetector {
 public:
  struct Segment {
    std::int64_t start = 0;  // first sample
    std::int64_t samples = 0;
  };
  virtual ~SpeechDetector() = default;
  virtual void reset() = 0;
  virtual void accept(const float* samples, std::size_t count) = 0;
  virtual void flush() = 0;
  virtual bool empty() = 0;
  // The front segment, when the detector has one to give; `pop` removes it either way.
  virtual std::optional<Segment> front() = 0;
  virtual void pop() = 0;
};

// The samples are a view of the planned signal, not a copy: an hour of audio would otherwise
// be held twice. The signal must outlive its plan.
struct PlannedChunk {
  std::span<const float> samples;  // the signal between the chunk's bounds
  float start_s = 0.0f;
  float end_s = 0.0f;
};

// The speech spans of `signal`: reset, whole windows with draining after each, flush, drain.
std::vector<SpeechSpan> detect_speech(const MonoSignal& signal, SpeechDetector& detector);

// Midpoints of the gaps of at least 0.3 s between consecutive spans, in span order.
std::vector<float> cut_candidates(const std::vector<SpeechSpan>& spans);

// Greedy cuts: each at the last candidate within `limit` seconds of the previous cut (one
// exactly at the limit counts), else exactly `limit` seconds after it.
std::vector<float> place_cuts(const std::vector<float>& candidates, float duration, float limit);

// The chunks between 0, the cuts and the signal's end.
std::vector<PlannedChunk> chunks_between(const MonoSignal& signal, const std::vector<float>& cuts);

// The whole planning: one chunk without detection when the signal fits `limit`.
std::vector<PlannedChunk> plan_chunks(const MonoSignal& signal, float limit, SpeechDetector& detector);

// Keeps the job's stored chunks when they match the plan (same non-zero count, every start and
// end within 0.001 s), else replaces them by the plan (logging when there were stored chunks).
void reconcile_chunk_plan(Job& job, const std::vector<PlannedChunk>& plan);

}  // namespace dorv::stt
