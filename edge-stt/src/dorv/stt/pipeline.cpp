/*
 * Drives one transcription job. `pipeline_run` decodes the audio, plans chunks and recognizes each
 * chunk not yet done, writing the job after every step. It then joins the segments, optionally
 * diarizes and attributes speakers. `run_transcription_job` wraps it: an error becomes a failed
 * job, a success a `Completed` event. The `Job` is the shared state, and the chunk flags and
 * segments written by the loop are what a later run resumes from. Each `write_job` therefore
 * follows the update it records, and each event follows its write. Diarizer failures are absorbed
 * inside `diarize` and never reach the run's result.
 */
#include "dorv/stt/pipeline.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <exception>
#include <limits>
#include <set>

#include "dorv/common/log.hpp"
#include "dorv/stt/attribution.hpp"
#include "dorv/stt/audio_decode.hpp"
#include "dorv/stt/segments.hpp"

namespace dorv::stt {
namespace {

std::shared_ptr<spdlog::logger> pipeline_log() {
  static auto log = log::logger("dorv_edge_stt::pipeline");
  return log;
}

std::shared_ptr<spdlog::logger> diarize_log() {
  static auto log = log::logger("dorv_edge_stt::diarize");
  return log;
}

// A key whose integer order is the IEEE total order of the float.
std::int32_t total_order_key(float x) {
  const auto bits = std::bit_cast<std::int32_t>(x);
  // Flipping every bit but the sign reverses the order among negative floats. For example, -0.0
  // has bits INT32_MIN and gets key -1, so it sorts just below +0.0, whose key is 0.
  return bits < 0 ? bits ^ std::numeric_limits<std::int32_t>::max() : bits;
}

// Sends one event, letting a test look at job.json first.
void send_event(const JobEventSender& events, const PipelineOptions& options, JobEvent event) {
  // The hook sees the event after the caller's job.json write and before the sender takes
  // ownership of it.
  if (options.before_event) options.before_event(event);
  events.send(std::move(event));
}

std::string exception_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Raw turns of the job's chosen diarizer, with the Nemotron-to-pyannote fallback. A diarizer
// never fails the job: whatever one throws counts as its failure, so Nemotron falls back to
// pyannote and pyannote to no turns, each with a warning.
std::vector<SpeakerTurn> diarize(const DiarizerBundle& bundle, const MonoSignal& signal,
                                 std::optional<std::int32_t> wanted) {
  const DiarizerChoice choice = choose_diarizer(bundle, wanted);
  pipeline_log()->info("transcribe: diarizing with {}", diarizer_name(choice));
  auto pyannote = [&]() -> std::vector<SpeakerTurn> {
    if (bundle.pyannote() == nullptr) return {};
    try {
      return bundle.pyannote()->diarize(signal.samples, wanted);
    } catch (...) {
      diarize_log()->warn("diarization: pyannote failed ({})", exception_text(std::current_exception()));
      return {};
    }
  };
  if (choice == DiarizerChoice::Pyannote) return pyannote();
  // Starts as an error so the variable exists before the try; the empty text is replaced by the
  // exception's text if the call throws.
  Result<SpeakerActivity> activity = Err(std::string());
  try {
    activity = bundle.nemotron()->diarize(signal.samples);
  } catch (...) {
    activity = Err(exception_text(std::current_exception()));
  }
  // A successful Nemotron run is converted to turns at once; only its failure, thrown or returned,
  // reaches the pyannote fallback.
  if (activity) return activity_turns(*activity);
  diarize_log()->warn("diarization: Nemotron failed ({})", activity.error());
  return pyannote();
}

}  // namespace

double stall_budget_seconds(float duration_s) {
  return std::max(kStallBudgetFactor * static_cast<double>(duration_s), kLeastStallBudgetSeconds);
}

std::size_t largest_accepted_chunk(EngineKind kind) {
  const double samples = std::round(static_cast<double>(longest_chunk_seconds(kind)) * kTranscriptionSampleRate);
  constexpr auto kMost = std::numeric_limits<std::size_t>::max();
  // Zero, negative or NaN lengths all fail this test, leaving just the window of slack.
  if (!(samples > 0.0)) return kVadWindow;
  // Saturates instead of overflowing when the chunk length plus the window would not fit in
  // size_t.
  if (samples >= static_cast<double>(kMost - kVadWindow)) return kMost;
  return static_cast<std::size_t>(samples) + kVadWindow;
}

std::vector<SpeakerTurn> activity_turns(const SpeakerActivity& activity) {
  std::vector<SpeakerTurn> turns;
  const std::size_t columns = activity.speakers;
  if (columns == 0) return turns;
  // Values are laid out frame by frame, with `speakers` values per frame. Integer division drops a
  // trailing partial frame.
  const std::size_t frames = activity.values.size() / columns;
  for (std::size_t s = 0; s < columns; ++s) {
    std::optional<std::size_t> open;
    // The extra pass at f == frames counts as inactive, so a run still open at the last frame is
    // closed there.
    for (std::size_t f = 0; f <= frames; ++f) {
      // The test is strictly above 0.5. For example, a column 0.2, 0.7, 0.8, 0.1 opens at frame 1
      // and closes at frame 3, giving a turn from 0.01 s to 0.03 s at 100 frames per second.
      const bool active = f < frames && activity.values[f * columns + s] > kActiveSpeakerProbability;
      if (active && !open) open = f;
      if (!active && open) {
        turns.push_back(SpeakerTurn{static_cast<float>(*open) / kActivityFramesPerSecond,
                                    static_cast<float>(f) / kActivityFramesPerSecond,
                                    static_cast<std::uint32_t>(s)});
        open.reset();
      }
    }
  }
  // Turns are pushed speaker by speaker, so this sort interleaves them by start time, with the
  // speaker index breaking ties.
  std::stable_sort(turns.begin(), turns.end(), [](const SpeakerTurn& a, const SpeakerTurn& b) {
    const auto ka = total_order_key(a.start), kb = total_order_key(b.start);
    return ka != kb ? ka < kb : a.speaker < b.speaker;
  });
  return turns;
}

Result<Transcript> pipeline_run(Job& job, const std::filesystem::path& audio, const PipelineEngines& engines,
                                const std::filesystem::path& store, const JobEventSender& events,
                                const PipelineOptions& options) {
  auto decoded = decode_file_to_mono_16k(audio, job.audio_file);
  if (!decoded) return Err(decoded.error());
  const MonoSignal& signal = *decoded;
  const float duration = signal.duration_s;
  // Recorded on the job before planning, so even a run that fails later persists the duration.
  job.audio_duration_s = duration;

  const double budget = stall_budget_seconds(duration);
  const auto started = options.now();
  const Recognizer& recognizer = engines.recognizer;
  const float limit = longest_chunk_seconds(recognizer.kind);

  const auto plan = plan_chunks(signal, limit, engines.detector);
  // From here on, `job.chunks` is indexed by plan position, so the job's chunk list must match
  // this plan.
  reconcile_chunk_plan(job, plan);

  job.status = JobStatus::Running;
  job.updated_at = stt_now_ms();
  (void)write_job(store, job);
  send_event(events, options, JobEvent{job.id, job_event::Started{}});

  const std::size_t cap = largest_accepted_chunk(recognizer.kind);
  for (std::size_t i = 0; i < plan.size(); ++i) {
    // Chunks finished by an earlier run keep their stored segments and are not recognized again.
    if (job.chunks[i].done) continue;
    const double elapsed = std::chrono::duration<double>(options.now() - started).count();
    // Time is checked only before starting a chunk, so one slow chunk is never cut off mid-call;
    // the run fails at the next chunk instead.
    if (elapsed > budget) {
      return Err(fmt::format("transcription stalled: still on chunk {}/{} after {:.0f}s (budget {:.0f}s)", i + 1,
                             plan.size(), elapsed, budget));
    }
    const PlannedChunk& chunk = plan[i];
    // Rejects a planned chunk longer than the engine's limit plus the window of slack before the
    // recognizer sees it.
    if (chunk.samples.size() > cap) {
      return Err(fmt::format("{}: a {:.1f} s chunk exceeds the engine's {:.0f} s cap", engine_kind_name(recognizer.kind),
                             static_cast<double>(chunk.samples.size()) / kTranscriptionSampleRate, limit));
    }
    auto output = options.recognize ? options.recognize(recognizer, chunk.samples)
                                    : recognize_chunk(recognizer, chunk.samples);
    if (!output) return Err(output.error());
    // Segment times are shifted into whole-file time using the chunk's start and end.
    job.chunks[i].segments = assemble_segments(*output, chunk.start_s, chunk.end_s);
    job.chunks[i].done = true;
    job.updated_at = stt_now_ms();
    (void)write_job(store, job);
    send_event(events, options, JobEvent{job.id, job_event::ChunkDone{i, chunk.start_s, chunk.end_s}});
  }

  // Precedence: the job's requested language, then the recognizer's fixed language; "auto" leaves
  // the detected language empty.
  if (job.params.language) {
    job.detected_language = job.params.language;
  } else if (recognizer.language != "auto") {
    job.detected_language = recognizer.language;
  } else {
    job.detected_language.reset();
  }

  std::vector<Segment> segments;
  for (const Chunk& chunk : job.chunks) segments.insert(segments.end(), chunk.segments.begin(), chunk.segments.end());
  std::string text;
  for (std::size_t i = 0; i < segments.size(); ++i) {
    // Ids are renumbered across all chunks, so they run 0..n-1 in transcript order. The text is
    // the segment texts joined by single spaces.
    segments[i].id = i;
    if (i > 0) text += ' ';
    text += segments[i].text;
  }
  job.transcript_text = text;

  std::vector<DiarizationTurn> turns;
  if (job.params.diarize) {
    if (engines.diarizers == nullptr) {
      pipeline_log()->warn("{}", kDiarizationNotInstalled);
    } else {
      // Speaker indices become labels padded to two digits, such as SPEAKER_00 and SPEAKER_03.
      for (const SpeakerTurn& raw : diarize(*engines.diarizers, signal, job.params.num_speakers))
        turns.push_back(DiarizationTurn{raw.start, raw.end, fmt::format("SPEAKER_{:02}", raw.speaker)});
    }
  }
  job.diarization = turns;
  if (!turns.empty()) {
    std::set<std::string_view> labels;
    for (const auto& turn : turns) labels.insert(turn.speaker);
    pipeline_log()->info("transcribe: diarized {} turns, {} speaker(s)", turns.size(), labels.size());
  }

  // The completed state is written here, before the caller sends `Completed`.
  job.status = JobStatus::Completed;
  job.updated_at = stt_now_ms();
  (void)write_job(store, job);

  Transcript transcript;
  transcript.text = std::move(text);
  transcript.language = job.detected_language;
  transcript.duration = round_ms(duration);
  if (!turns.empty()) {
    auto attributed = attribute_speakers(segments, turns);
    transcript.segments = std::move(attributed.segments);
    transcript.speakers = std::move(attributed.speakers);
  } else {
    // With no turns, words and speaker fields are dropped, so the transcript carries neither.
    for (Segment& segment : segments) {
      segment.words.clear();
      segment.speaker.reset();
    }
    transcript.segments = std::move(segments);
  }
  return transcript;
}

void run_transcription_job(Job job, const std::filesystem::path& store, const PipelineEngines& engines,
                           const JobEventSender& events, const PipelineOptions& options) {
  // The audio is read as it is decoded; a file that cannot be read fails the job with
  // "read {path}: {reason}" before anything else is written.
  const std::filesystem::path path = store / job.id / job.audio_file;
  auto result = pipeline_run(job, path, engines, store, events, options);
  if (!result) {
    write_failed_job(store, std::move(job), result.error(), events);
    return;
  }
  // The id is copied because the event takes ownership of its string while `job` is still
  // referenced afterwards.
  std::string id = job.id;
  send_event(events, options, JobEvent{std::move(id), job_event::Completed{std::move(*result)}});
}

}  // namespace dorv::stt
