#include "dorv/stt/worker.hpp"

#include <fmt/format.h>

#include <exception>

#include "dorv/common/log.hpp"
#include "dorv/stt/pipeline.hpp"

namespace dorv::stt {

namespace {

const auto& worker_log() {
  static auto instance = log::logger("dorv_edge_stt::worker");
  return instance;
}

std::string panic_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// The outcome of blocking work: its value, or the text of the exception it threw.
template <class T>
struct Caught {
  std::optional<T> value;
  std::string panic;
};

template <class F>
auto run_caught(F fn) -> rt::Task<Caught<std::invoke_result_t<F&>>> {
  using R = std::invoke_result_t<F&>;
  auto guarded = [fn = std::move(fn)]() mutable -> Caught<R> {
    try {
      return {fn(), {}};
    } catch (...) {
      return {std::nullopt, panic_text(std::current_exception())};
    }
  };
  co_return co_await rt::run_blocking(std::move(guarded));
}

// Puts the recognizer in the job's language; false when the job was failed instead.
rt::Task<bool> settle_language(WorkerState& state, const Job& job) {
  auto wanted = wanted_language(state.engine.recognizer.kind, job.params);
  if (!wanted || *wanted == state.engine.recognizer.language) co_return true;
  if (is_streaming(state.engine.recognizer.kind)) {
    // The streaming recognizer takes its language per stream: same native recognizer.
    auto relabelled = state.engine.recognizer.with_language(*wanted);
    if (!relabelled) {
      write_failed_job(state.store, job, relabelled.error(), state.events);
      co_return false;
    }
    state.engine.recognizer = std::move(*relabelled);
  } else {
    RecognizerOptions options = state.engine.options;
    options.language = *wanted;
    auto build = [builder = state.seams.build_recognizer, files = state.engine.files, options] {
      return builder ? builder(files, options) : build_recognizer(files, options);
    };
    auto built = co_await run_caught(std::move(build));
    if (!built.value) {
      write_failed_job(state.store, job, fmt::format("re-warm task panicked: {}", built.panic), state.events);
      co_return false;
    }
    if (!*built.value) {
      write_failed_job(state.store, job, built.value->error(), state.events);
      co_return false;
    }
    state.engine.recognizer = std::move(**built.value);
    state.engine.options.language = *wanted;
  }
  worker_log()->info("transcribe: recognizer now forces '{}'", *wanted);
  co_return true;
}

}  // namespace

std::optional<std::string> wanted_language(EngineKind kind, const JobParams& params) {
  if (kind == EngineKind::ParakeetTransducer) return std::nullopt;
  if (params.language) return *params.language;
  return std::string(default_language(kind));
}

rt::Task<void> stt_worker_loop(WorkerState state, JobIdChannel::Receiver jobs, std::shared_ptr<rt::AsyncEvent> ended) {
  struct SetOnExit {
    std::shared_ptr<rt::AsyncEvent> event;
    ~SetOnExit() { event->set(); }
  } set_on_exit{std::move(ended)};
  // One worker runs jobs at a time in the process: a runtime stopped and started again must
  // not run a job beside the old worker that is still finishing it.
  static rt::AsyncMutex gate;
  auto turn = co_await gate.lock();

  for (;;) {
    std::optional<std::string> id = co_await jobs.receive();
    if (!id) break;
    auto job = read_job(state.store, *id);
    if (!job) {
      state.events.send(JobEvent{*id, job_event::Failed{job.error()}});
      continue;
    }
    // Finished meanwhile (by an earlier worker): nothing left to run.
    if (job->status == JobStatus::Completed || job->status == JobStatus::Failed) continue;
    if (!co_await settle_language(state, *job)) continue;

    auto run = [&state, job = *job]() mutable {
      if (state.seams.run_job) {
        state.seams.run_job(std::move(job), state.store, state.engine, state.events);
        return true;
      }
      PipelineEngines engines{state.engine.recognizer, *state.engine.detector,
                              state.engine.diarizers ? &*state.engine.diarizers : nullptr};
      run_transcription_job(std::move(job), state.store, engines, state.events);
      return true;
    };
    auto ran = co_await run_caught(std::move(run));
    if (!ran.value) {
      std::string text = fmt::format("transcription pipeline panicked: {}", ran.panic);
      if (auto again = read_job(state.store, *id))
        write_failed_job(state.store, std::move(*again), std::move(text), state.events);
      else
        state.events.send(JobEvent{*id, job_event::Failed{std::move(text)}});
    }
  }
}

}  // namespace dorv::stt
