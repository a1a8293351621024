/*
 * Cuts a decoded 16 kHz signal into chunks no longer than a limit. detect_speech feeds the
 * detector whole windows and collects its segments as clamped sample spans, cut_candidates turns
 * long enough pauses between spans into cut times, place_cuts chooses greedy cuts among them, and
 * chunks_between turns the cuts into views of the signal. plan_chunks runs that pipeline only when
 * the signal exceeds the limit, and reconcile_chunk_plan keeps or replaces the job's stored chunks
 * by comparing them with the result.
 */
#include "dorv/stt/chunk_plan.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include "dorv/common/log.hpp"

namespace dorv::stt {
namespace {

// Built once on first call; a function-local static is initialized once even under concurrent
// calls.
std::shared_ptr<spdlog::logger> pipeline_log() {
  static auto log = log::logger("dorv_edge_stt::pipeline");
  return log;
}

// Seconds to a sample index, multiplied in 32-bit floats (as every time here is one): truncated
// toward zero, negative to 0, beyond the range to its maximum.
std::uint64_t to_sample(float seconds) {
  const float x = seconds * kPlanSampleRate;
  // Written as a negated comparison so NaN also gives 0; for example 1.5 s gives 24000.
  if (!(x > 0.0f)) return 0;
  // Casting a float at or beyond 2^64 to uint64 is undefined, so such values saturate before the
  // cast.
  if (x >= 18446744073709551616.0f) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(x);
}

void drain(SpeechDetector& detector, std::uint64_t length, std::vector<SpeechSpan>& spans) {
  while (!detector.empty()) {
    // A call that yields no segment is still popped, otherwise the loop would never end.
    if (auto segment = detector.front()) {
      // Negative starts or counts become 0 and the end is clipped to the signal. For example start
      // 15900, 200 samples, length 16000 give [15900, 16000); empty spans are dropped.
      const std::uint64_t start = static_cast<std::uint64_t>(std::max<std::int64_t>(0, segment->start));
      const std::uint64_t count = static_cast<std::uint64_t>(std::max<std::int64_t>(0, segment->samples));
      const std::uint64_t end = std::min(length, start + count);
      if (start < end) spans.push_back(SpeechSpan{start, end});
    }
    detector.pop();
  }
}

}  // namespace

std::vector<SpeechSpan> detect_speech(const MonoSignal& signal, SpeechDetector& detector) {
  std::vector<SpeechSpan> spans;
  const std::uint64_t length = signal.samples.size();
  detector.reset();
  // Only whole windows are fed: 16000 samples give 31 windows (15872 samples) and the last 128 are
  // never seen.
  for (std::size_t at = 0; at + kVadWindow <= signal.samples.size(); at += kVadWindow) {
    detector.accept(signal.samples.data() + at, kVadWindow);
    drain(detector, length, spans);
  }
  // Flushing lets a segment still open at the signal's end be emitted by the final drain.
  detector.flush();
  drain(detector, length, spans);
  return spans;
}

std::vector<float> cut_candidates(const std::vector<SpeechSpan>& spans) {
  std::vector<float> out;
  for (std::size_t i = 0; i + 1 < spans.size(); ++i) {
    const float end = static_cast<float>(spans[i].end) / kPlanSampleRate;
    const float next = static_cast<float>(spans[i + 1].start) / kPlanSampleRate;
    // For example a span ending at 1.0 s and the next starting at 1.4 s leave a 0.4 s gap, giving
    // a candidate at 1.2 s.
    if (next - end >= kShortestCutPause) out.push_back((end + next) * 0.5f);
  }
  return out;
}

std::vector<float> place_cuts(const std::vector<float>& candidates, float duration, float limit) {
  std::vector<float> cuts;
  float prev = 0.0f;
  // The break relies on ascending candidates. Example: duration 70, limit 30, candidates 12, 28,
  // 45, 61 give cuts 28 (last in (0, 30]) and 45 (last in (28, 58]); then 70 is not past 75, so
  // the loop stops.
  while (duration > prev + limit) {
    const float last = prev + limit;
    float best = last;
    for (float candidate : candidates) {
      if (candidate <= prev) continue;
      if (candidate > last) break;
      best = candidate;
    }
    cuts.push_back(best);
    prev = best;
  }
  return cuts;
}

std::vector<PlannedChunk> chunks_between(const MonoSignal& signal, const std::vector<float>& cuts) {
  std::vector<float> bounds = {0.0f};
  bounds.insert(bounds.end(), cuts.begin(), cuts.end());
  bounds.push_back(signal.duration_s);
  const std::uint64_t length = signal.samples.size();
  std::vector<PlannedChunk> chunks;
  for (std::size_t i = 0; i + 1 < bounds.size(); ++i) {
    // Start is clamped to the signal and end is never below start, so subspan stays in range.
    // Chunk times come from the truncated indices: a cut at 28.00003 s gives sample 448000 and
    // 28.0 s.
    const std::uint64_t start = std::min(to_sample(bounds[i]), length);
    const std::uint64_t end = std::max(start, std::min(to_sample(bounds[i + 1]), length));
    PlannedChunk chunk;
    chunk.samples = std::span<const float>(signal.samples).subspan(start, end - start);
    chunk.start_s = static_cast<float>(start) / kPlanSampleRate;
    chunk.end_s = static_cast<float>(end) / kPlanSampleRate;
    chunks.push_back(std::move(chunk));
  }
  return chunks;
}

std::vector<PlannedChunk> plan_chunks(const MonoSignal& signal, float limit, SpeechDetector& detector) {
  // The detector is not touched here, not even reset.
  if (limit >= signal.duration_s) {
    PlannedChunk whole{std::span<const float>(signal.samples), 0.0f, signal.duration_s};
    std::vector<PlannedChunk> plan;
    plan.push_back(std::move(whole));
    return plan;
  }
  auto candidates = cut_candidates(detect_speech(signal, detector));
  return chunks_between(signal, place_cuts(candidates, signal.duration_s, limit));
}

void reconcile_chunk_plan(Job& job, const std::vector<PlannedChunk>& plan) {
  // An empty plan never matches, so an empty stored list is always replaced.
  bool matches = !plan.empty() && job.chunks.size() == plan.size();
  for (std::size_t i = 0; matches && i < plan.size(); ++i) {
    matches = std::fabs(job.chunks[i].start_s - plan[i].start_s) < kPlanTolerance &&
              std::fabs(job.chunks[i].end_s - plan[i].end_s) < kPlanTolerance;
  }
  if (matches) return;
  // Logged only when stored chunks exist, so a first planning stays silent.
  if (!job.chunks.empty()) {
    pipeline_log()->info(
        "transcribe: {}'s chunk plan ({} chunks) no longer matches the split ({} chunks) — re-planning, done chunks "
        "discarded",
        job.id, job.chunks.size(), plan.size());
  }
  job.chunks.clear();
  // Each chunk gets its plan index and times, false and an empty value.
  for (std::size_t i = 0; i < plan.size(); ++i) job.chunks.push_back(Chunk{i, plan[i].start_s, plan[i].end_s, false, {}});
}

}  // namespace dorv::stt
