// The transcription worker: runs the jobs the runtime hands it, one after another, with the
// engine of the current warm-up. Before a job it puts the recognizer in the job's language
// (rebuilding it on the blocking pool for the offline kinds); the job itself runs on the
// blocking pool and reports through job events and its record.
//
// Guarantees: a job failure never ends the worker. An exception of the blocking work becomes
// the job's failure text ("re-warm task panicked: {}", "transcription pipeline panicked: {}").
// The worker ends when its job channel is closed and empty, so the jobs already queued always
// finish first.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/stt/engine.hpp"
#include "dorv/stt/job.hpp"
#include "dorv/stt/job_events.hpp"
#include "dorv/stt/unbounded_channel.hpp"

namespace dorv::stt {

using JobIdChannel = UnboundedChannel<std::string>;

// What tests replace in the worker; empty members are the program's own.
struct WorkerSeams {
  // Replaces `build_recognizer` for a language change.
  std::function<Result<Recognizer>(const RecognizerModelFiles&, const RecognizerOptions&)> build_recognizer;
  // Replaces `run_transcription_job` on the engine.
  std::function<void(Job, const std::filesystem::path& store, const SttEngine&, const JobEventSender&)> run_job;
};

struct WorkerState {
  std::filesystem::path store;
  SttEngine engine;
  JobEventSender events;
  WorkerSeams seams;
};

// The language a job wants on `kind`: its own, else "auto" for the streaming kind and "fr" for
// Canary and Cohere. None for Parakeet, which takes no language.
std::optional<std::string> wanted_language(EngineKind kind, const JobParams& params);

// Runs until `jobs` is closed and drained; sets `ended` when it returns (also by an exception).
rt::Task<void> stt_worker_loop(WorkerState state, JobIdChannel::Receiver jobs, std::shared_ptr<rt::AsyncEvent> ended);

}  // namespace dorv::stt
