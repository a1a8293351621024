/*
 * Keeps at most one speech engine loaded and feeds its worker the ids of store jobs that still
 * have to run. It swaps or reloads the engine when a new model is requested or the diarization
 * packs on disk change. A warm-up checks the model files on the blocking pool and loads the engine
 * there, using the test loader when one is set. It then spawns a worker loop and a job event
 * consumer on fresh channels. The loop polls the request channel, then races a request, the tick
 * timer and a job-arrival signal; every other wake rechecks the packs and scans the store. The set
 * of dispatched ids belongs to one engine and is cleared at every reload, so jobs the old worker
 * left unfinished go to the new one.
 */
#include "dorv/stt/runtime.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <fmt/format.h>

#include <exception>
#include <system_error>

#include "dorv/common/log.hpp"
#include "dorv/common/race.hpp"
#include "dorv/common/utf8.hpp"
#include "dorv/stt/job.hpp"
#include "dorv/stt/job_arrivals.hpp"
#include "dorv/stt/job_events.hpp"

namespace dorv::stt {

namespace {

namespace fs = std::filesystem;
namespace asio = rt::asio;
using namespace asio::experimental::awaitable_operators;

// A function-local static, so the logger is built once on first use and that build is thread-safe
// under C++ rules.
const auto& runtime_log() {
  static auto instance = log::logger("dorv_edge_stt::runtime");
  return instance;
}

// A catalog set in the options wins over the built-in one. Every lookup here goes through this, so
// file checks, pack paths and the VAD digest all read the same catalog.
const edge::ModelCatalog& catalog_of(const RuntimeOptions& options) {
  return options.catalog ? *options.catalog : edge::builtin_model_catalog();
}

// The loaded engine as the runtime task holds it.
struct RuntimeEngine {
  // The packs this engine was loaded with; each pass compares them with what is on disk now and
  // reloads on any difference.
  std::optional<edge::DiarizationPaths> packs;
  // Destroying this sender, by resetting the optional engine, closes the worker's job channel.
  JobIdChannel::Sender jobs;
  // The worker loop sets this when it ends. It is shared so stop_worker can still wait on it after
  // the engine holding it is gone.
  std::shared_ptr<rt::AsyncEvent> worker_ended;
};

// Two absent pack sets are equal and one absent set is a change. Otherwise both paths must match,
// so adding or removing either pack file causes a re-warm.
bool same_packs(const std::optional<edge::DiarizationPaths>& a, const std::optional<edge::DiarizationPaths>& b) {
  if (a.has_value() != b.has_value()) return false;
  if (!a) return true;
  return a->nemotron == b->nemotron && a->speaker == b->speaker;
}

// Built once per runtime and shared by every warm-up and pass; store is the transcription job
// directory under data_dir.
struct RuntimeContext {
  fs::path data_dir;
  fs::path store;
  std::shared_ptr<edge::ws::LinkHost> host;
  ProviderPreference preference;
  RuntimeOptions options;
};

// Blocking: what the warm-up reads from the model store.
struct WarmUpFiles {
  std::optional<SttLoadRequest> request;  // none: the model or the detector is missing
};

// Returns an empty request as soon as any piece is missing: the installed model folder, its
// catalog entry, the models directory, or a VAD file matching the catalog's size and SHA-256.
// Otherwise the catalog's file names are joined onto the installed folder, the joiner only when
// the entry names one.
WarmUpFiles find_model_files(const RuntimeContext& context, const std::string& model) {
  const auto& catalog = catalog_of(context.options);
  WarmUpFiles found;
  auto folder = edge::installed_transcription_model_dir(context.data_dir, model, catalog);
  const edge::SttModel* entry = edge::find_stt_model(model, catalog);
  if (!folder || !entry) return found;
  auto models = edge::models_dir(context.data_dir);
  if (!models) return found;
  fs::path vad = *models / edge::kVadFileName;
  if (!edge::verify_model_file(vad, catalog.vad.size, catalog.vad.sha256)) return found;
  SttLoadRequest request;
  request.files.encoder = *folder / entry->encoder;
  request.files.decoder = *folder / entry->decoder;
  request.files.tokens = *folder / entry->tokens;
  if (entry->joiner) request.files.joiner = *folder / *entry->joiner;
  request.files.kind = entry->kind;
  // Taken from the encoder file name alone: "encoder.int8.onnx" gives true, "encoder.onnx" false.
  request.int8_model = entry->encoder.find(".int8.") != std::string::npos;
  request.vad_model = std::move(vad);
  request.preference = context.preference;
  found.request = std::move(request);
  return found;
}

// Rethrows to recover the message: a std::exception gives what(), anything else a fixed text, so
// the status line always receives a string.
std::string panic_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

// Returns none after setting the status line and logging when files are missing, the load throws
// or the load reports an error. All file-system work and the load run on the blocking pool.
rt::Task<std::optional<RuntimeEngine>> warm_up_transcription_model(const RuntimeContext& context,
                                                                   const std::string& model) {
  // model is copied into the job; context is taken by reference, and this coroutine waits for the
  // call to finish before going on.
  auto find = [&context, model] { return find_model_files(context, model); };
  WarmUpFiles files = co_await rt::run_blocking(std::move(find));
  if (!files.request) {
    runtime_log()->info("transcribe: model '{}' not downloaded — STT off (`dorv-edge model download {}`)", model,
                        model);
    // Sends an empty status text. The runtime then has no engine until a request comes, and the
    // loop lets a request for this same model retry.
    context.host->transcription_status("");
    co_return std::nullopt;
  }
  auto resolve = [&context] { return edge::resolve_diarization_paths(context.data_dir, catalog_of(context.options)); };
  // Resolved at each warm-up, so the engine and the later packs check start from the same
  // snapshot.
  std::optional<edge::DiarizationPaths> packs = co_await rt::run_blocking(std::move(resolve));
  files.request->diarization = packs;

  runtime_log()->info("loading transcription model '{}' into memory…", model);
  context.host->transcription_status(fmt::format("⟳ warming ({})", model));
  const auto started = std::chrono::steady_clock::now();

  // The request and the optional loader are copied into the job, which then owns its inputs on the
  // blocking thread. A ComputeDevice is built only on the real load path.
  auto load = [request = *files.request, loader = context.options.load]()
      -> std::variant<Result<std::pair<SttEngine, Provider>>, std::string> {
    try {
      if (loader) return loader(request);
      ComputeDevice device;
      return load_stt_models(request, device);
    } catch (...) {
      // Any exception becomes text in the variant's second alternative, so a throwing loader ends
      // as a failed warm-up and nothing escapes the blocking job.
      return panic_text(std::current_exception());
    }
  };
  auto loaded = co_await rt::run_blocking(std::move(load));
  // Index 1 is caught exception text. Index 0 holds the loader's Result, which is checked next for
  // an ordinary error.
  if (loaded.index() == 1) {
    const auto& panic = std::get<1>(loaded);
    context.host->transcription_status(fmt::format("✗ failed: {}", panic));
    runtime_log()->warn("transcription model '{}' warmup task panicked: {}", model, panic);
    co_return std::nullopt;
  }
  auto& result = std::get<0>(loaded);
  if (!result) {
    context.host->transcription_status(fmt::format("✗ failed: {}", result.error()));
    runtime_log()->warn("transcription model '{}' warmup failed: {}", model, result.error());
    co_return std::nullopt;
  }
  auto [engine, provider] = std::move(*result);
  // Wall time from the warming status to the loaded engine, logged with one decimal: 3.27 s prints
  // 3.3s.
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  context.host->transcription_status(fmt::format("✓ loaded ({}, {})", model, provider.label()));
  runtime_log()->info("transcription model '{}' ready on {} ({:.1f}s){}", model, provider.label(), seconds,
                      packs ? fmt::format(" + diarization ({})", diarization_description(packs)) : std::string());

  // Fresh channels for each warm-up. The worker gets the job receiver and the end event, and the
  // consumer gets the event receiver.
  auto events = JobEventChannel::create();
  auto jobs = JobIdChannel::create();
  auto ended = std::make_shared<rt::AsyncEvent>();
  WorkerState state{context.store, std::move(engine), events.sender, context.options.worker};
  rt::spawn(stt_worker_loop(std::move(state), std::move(jobs.receiver), ended), "transcription worker");
  rt::spawn(run_job_event_consumer(JobEventConsumer{context.data_dir, context.store, model, context.host},
                                   std::move(events.receiver)),
            "transcription job events");
  co_return RuntimeEngine{std::move(packs), std::move(jobs.sender), std::move(ended)};
}

// Does nothing without an engine. The event pointer is copied first because reset destroys the
// RuntimeEngine that holds it. Waiting afterwards keeps two workers from ever running at once.
rt::Task<void> stop_worker(std::optional<RuntimeEngine>& engine) {
  if (!engine) co_return;
  auto ended = engine->worker_ended;
  engine.reset();  // closes the job channel: the worker finishes what it has, then ends
  co_await ended->wait();
}

// Blocking: job ids of the store still to run and not yet dispatched, in listing order.
std::vector<std::string> scan_store(const fs::path& store, const std::unordered_set<std::string>& dispatched) {
  std::vector<std::string> ready;
  std::error_code ec;
  // Uses error codes, not exceptions. A store that cannot be opened yields an empty list, and an
  // error while advancing stops the scan with what it has found so far.
  fs::directory_iterator it(store, ec);
  if (ec) return ready;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code entry_ec;
    // Skips non-directories, names that are not valid UTF-8, folders without a job file, ids
    // already sent to this worker, and jobs that are unreadable, Completed or Failed.
    if (!it->is_directory(entry_ec)) continue;
    const std::string name = it->path().filename().string();
    if (!is_valid_utf8(name)) continue;
    if (!fs::exists(it->path() / kJobFile, entry_ec)) continue;
    if (dispatched.contains(name)) continue;
    auto job = read_job(store, name);
    if (!job || job->status == JobStatus::Completed || job->status == JobStatus::Failed) continue;
    ready.push_back(name);
  }
  return ready;
}

}  // namespace

// Picks one of four fixed texts from which of the two pack paths are set; an absent pack set
// counts as neither.
std::string diarization_description(const std::optional<edge::DiarizationPaths>& packs) {
  const bool nemotron = packs && packs->nemotron;
  const bool pyannote = packs && packs->speaker;
  if (nemotron && pyannote) return "nemotron, pyannote past 8 speakers";
  if (nemotron) return "nemotron";
  if (pyannote) return "pyannote";
  return "none";
}

rt::Task<void> transcription_runtime(fs::path data_dir, std::string model, std::shared_ptr<edge::ws::LinkHost> host,
                                     ProviderPreference preference, ModelRequestChannel::Receiver requests,
                                     RuntimeOptions options) {
  RuntimeContext context{data_dir, data_dir / kTranscriptionStoreDir, std::move(host), preference, std::move(options)};
  // A committed job wakes the scan at once; the tick stays the rule for everything else. The
  // ear is open before the first warm-up, so a commit made while it runs is heard.
  JobArrivalListener arrivals;
  // The first warm-up runs before the loop. If it yields no engine, passes only clear arrivals and
  // move the tick until a request loads one.
  std::optional<RuntimeEngine> engine = co_await warm_up_transcription_model(context, model);
  // Ids sent to the current worker. A scan skips them even while their job file still shows them
  // pending.
  std::unordered_set<std::string> dispatched;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // Starting at now makes the first timer wait expire at once, so the first scan does not wait a
  // whole tick.
  auto next_tick = std::chrono::steady_clock::now();

  for (;;) {
    // Requests first, then wait for the next one or the next tick. Only the wait is raced
    // against the timer, so a request can never be taken and lost with the losing side.
    auto polled = requests.try_receive();
    if (polled.closed) break;  // the engine goes without waiting: the worker finishes on its own
    if (polled.item) {
      std::string requested = std::move(*polled.item);
      // The same model with an engine loaded is ignored. With no engine, after missing files or a
      // failed load, the same id retries the warm-up.
      if (requested == model && engine) continue;
      model = std::move(requested);
      // The old worker finishes before the new load begins, so two workers never run at once.
      co_await stop_worker(engine);
      dispatched.clear();
      engine = co_await warm_up_transcription_model(context, model);
      continue;
    }
    timer.expires_at(next_tick);
    // The runtime has several threads: the race runs on a strand (see race.hpp).
    auto first = co_await rt::race(requests.ready(), timer.async_wait(asio::use_awaitable), arrivals.ready());
    // A ready request only wakes the loop; try_receive at the top takes it.
    if (first.index() == 0) continue;
    // This pass covers every job announced so far (its scan starts after this): their word is
    // spent. One announced from here on leaves a new word for the next pass.
    arrivals.take();

    // Only a timer wake moves the schedule; an arrival scans at once and leaves the next tick
    // alone. If the loop fell behind, for example a 1 s tick during a 5 s warm-up, next_tick
    // becomes now plus one tick, so missed ticks are not fired back to back.
    if (first.index() == 1) {
      next_tick += context.options.tick;
      if (const auto now = std::chrono::steady_clock::now(); next_tick < now) next_tick = now + context.options.tick;
    }
    // With no engine there is nothing to dispatch to, so the pass ends here.
    if (!engine) continue;

    auto resolve = [&context] { return edge::resolve_diarization_paths(context.data_dir, catalog_of(context.options)); };
    // Checked before each scan, so installing or removing a diarization pack reloads the engine on
    // the next tick or arrival.
    auto packs = co_await rt::run_blocking(std::move(resolve));
    if (!same_packs(packs, engine->packs)) {
      runtime_log()->info("transcribe: diarization models changed ({}) — re-warming '{}'",
                          diarization_description(packs), model);
      co_await stop_worker(engine);
      dispatched.clear();
      engine = co_await warm_up_transcription_model(context, model);
      continue;
    }

    // The job gets its own copies of the store path and the dispatched set to use on the blocking
    // thread.
    auto scan = [store = context.store, dispatched] { return scan_store(store, dispatched); };
    auto ready = co_await rt::run_blocking(std::move(scan));
    // Each id is sent and recorded together, so later scans do not send it to this worker again.
    for (auto& id : ready) {
      engine->jobs.send(id);
      dispatched.insert(std::move(id));
    }
  }
}

namespace {

// Adapts the request channel's sender to the host's interface; the result of each send is
// discarded.
class RuntimeSender final : public edge::ws::TranscriptionRuntimeSender {
 public:
  explicit RuntimeSender(ModelRequestChannel::Sender sender) : sender_(std::move(sender)) {}
  void send_model(std::string model) override { (void)sender_.send(std::move(model)); }

 private:
  ModelRequestChannel::Sender sender_;
};

}  // namespace

std::unique_ptr<edge::ws::TranscriptionRuntimeSender> start_transcription_runtime(
    const fs::path& data_dir, std::string model, std::shared_ptr<edge::ws::LinkHost> host,
    ProviderPreference preference, RuntimeOptions options) {
  // The spawned task owns the receiver and the returned object owns the sender. Destroying that
  // object closes the channel, and the loop sees that and ends.
  auto channel = ModelRequestChannel::create();
  rt::spawn(transcription_runtime(data_dir, std::move(model), std::move(host), preference,
                                  std::move(channel.receiver), std::move(options)),
            "transcription runtime");
  return std::make_unique<RuntimeSender>(std::move(channel.sender));
}

}  // namespace dorv::stt
