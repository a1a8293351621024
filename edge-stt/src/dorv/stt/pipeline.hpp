// The transcription pipeline: one job from its audio file to a finished transcript.
//
// A run decodes the audio once, plans the chunks (chunk_plan.hpp) and keeps or replaces the
// job's stored plan, then recognizes every chunk not yet done, rewriting job.json and sending
// `ChunkDone` after each, so a run cut short by the end of the process resumes at its first
// chunk not done. Diarization (when the job asks for it) and speaker attribution follow; the
// outcome is sent as `Completed` or `Failed`.
//
// Guarantees:
// - job.json is written after the plan ("running", then `Started`), after every chunk, at
//   completion and at failure; a failed write never stops the run. A failed job keeps the
//   chunks it finished.
// - A run that stops progressing ends at its next chunk once more than max(6 x duration,
//   120 s) have passed on the monotonic clock since decoding ended ("transcription stalled").
// - A diarizer failure never fails a job: it is logged and the transcript has fewer or no
//   speakers.
//
// Threads: blocking. The whole run happens on the calling thread (the worker gives it one of
// the blocking pool); the detector and diarizers are only used by that thread for the run.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/stt/chunk_plan.hpp"
#include "dorv/stt/diarize/bundle.hpp"
#include "dorv/stt/job.hpp"
#include "dorv/stt/job_events.hpp"
#include "dorv/stt/recognizer.hpp"

namespace dorv::stt {

inline constexpr double kStallBudgetFactor = 6.0;
inline constexpr double kLeastStallBudgetSeconds = 120.0;
inline constexpr float kActiveSpeakerProbability = 0.5f;
inline constexpr float kActivityFramesPerSecond = 100.0f;
inline constexpr std::string_view kDiarizationNotInstalled =
    "transcribe: diarization requested but models not downloaded — `dorv-edge model download nemotron-diarization`";

// The engines a run borrows from the runtime's engine for its length.
struct PipelineEngines {
  const Recognizer& recognizer;
  SpeechDetector& detector;
  const DiarizerBundle* diarizers = nullptr;  // none: diarization not installed
};

// What a test or bench replaces; the defaults are the program's.
struct PipelineOptions {
  using Clock = std::chrono::steady_clock;
  // The monotonic clock of the stall budget.
  std::function<Clock::time_point()> now = [] { return Clock::now(); };
  // Recognizes one chunk; empty: `recognize_chunk` on the engine's recognizer.
  std::function<Result<RecognitionOutput>(const Recognizer&, std::span<const float>)> recognize;
  // Called with each event just before it is sent (after the job.json write that goes with it).
  std::function<void(const JobEvent&)> before_event;
};

// max(6 x duration, 120) seconds.
double stall_budget_seconds(float duration_s);

// round(L x 16000) + 512 samples for the kind's longest chunk L.
std::size_t largest_accepted_chunk(EngineKind kind);

// Raw turns from an activity matrix: one per run of frames above 0.5 in a column, sorted by
// start (total order of floats), then speaker.
std::vector<SpeakerTurn> activity_turns(const SpeakerActivity& activity);

// Runs `job` (updated in place) on the audio file `audio`: the transcript, or the error text
// that fails it ("read {path}: {reason}" when the file cannot be read). Sends `Started` and
// `ChunkDone` itself; the caller reports the outcome.
Result<Transcript> pipeline_run(Job& job, const std::filesystem::path& audio, const PipelineEngines& engines,
                                const std::filesystem::path& store, const JobEventSender& events,
                                const PipelineOptions& options = {});

// Runs the pipeline on store/id/audio_file and reports the outcome: `Completed`, or the job
// written failed and `Failed` ("read {path}: {cause}" when the audio cannot be read).
void run_transcription_job(Job job, const std::filesystem::path& store, const PipelineEngines& engines,
                           const JobEventSender& events, const PipelineOptions& options = {});

}  // namespace dorv::stt
