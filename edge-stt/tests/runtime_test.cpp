// The transcription runtime in a temporary data folder with a test catalog: its status lines
// and warm-ups, the scan of the store on short ticks, diarization packs appearing and going,
// and the worker's language rule with a counting recognizer builder. Engines are real
// (I's tiny transducer, vad-web's Silero model, tiny pyannote graphs) unless a test replaces
// the load to count or fail it.
#include "dorv/edge/models/testing/model_file.hpp"
#include "dorv/stt/runtime.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <regex>
#include <system_error>
#include <thread>

#include "dorv/common/sha256.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/stt/job_arrivals.hpp"
#include "dorv/stt/job.hpp"
#include "dorv/stt/live_session.hpp"
#include "stt_link_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::eventually;

const std::string kFixtures = ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures";
const fs::path kSileroVad = ::dorv::build_tree::source_dir() + "/.deps/silero-vad/silero_vad_v5.onnx";

void python(const std::string& args) {
  auto result = dorv::testing::run_command("/usr/bin/python3 " + args + " 2>&1");
  ASSERT_EQ(result.status, 0) << result.output;
}


rt::Task<void> run_and_note(fs::path data, std::string model, std::shared_ptr<edge::ws::LinkHost> host,
                            ModelRequestChannel::Receiver requests, RuntimeOptions options,
                            std::shared_ptr<std::atomic<bool>> ended) {
  co_await transcription_runtime(std::move(data), std::move(model), std::move(host), ProviderPreference::Cpu,
                                 std::move(requests), std::move(options));
  ended->store(true);
}

class SttRuntime : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new dorv::testing::TempDir("dorv-runtime-models");
    python(fmt::format("{}/make_tiny_transducer.py '{}' offline", kFixtures, (dir_->path() / "tiny").string()));
    python(fmt::format("{}/make_pyannote_pack.py '{}'", kFixtures, (dir_->path() / "speaker").string()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(fs::exists(kSileroVad)) << "run scripts/install-deps.sh";
    for (const char* id : {"tiny", "tiny-too"}) {
      edge::SttModel model;
      model.id = id;
      model.label = id;
      model.folder = id;
      model.encoder = "encoder.onnx";
      model.decoder = "decoder.onnx";
      model.joiner = "joiner.onnx";
      model.tokens = "tokens.txt";
      model.kind = EngineKind::ParakeetTransducer;
      for (const char* file : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"})
        model.files.push_back(edge::testing::pinned_model_file(dir_->path() / "tiny" / file));
      catalog_.stt_models.push_back(std::move(model));
    }
    edge::DiarizationPack speaker{"speaker-diarization",
                                  {edge::testing::pinned_model_file(dir_->path() / "speaker" / "segmentation.onnx"),
                                   edge::testing::pinned_model_file(dir_->path() / "speaker" / "embedding.onnx")}};
    catalog_.diarization_packs.push_back(std::move(speaker));
    catalog_.vad = edge::testing::pinned_model_file(kSileroVad);
    catalog_.vad.name = std::string(edge::kVadFileName);
    fs::create_directories(models());
  }

  void TearDown() override {
    sender_.reset();
    if (ended_) {
      EXPECT_TRUE(eventually([&] { return ended_->load(); })) << "the runtime did not end";
    }
  }

  fs::path models() const { return data_.path() / "models"; }
  fs::path store() const { return data_.path() / "transcribe"; }

  void install_model(const std::string& id = "tiny") {
    fs::create_directories(models() / id);
    for (const char* file : {"encoder.onnx", "decoder.onnx", "joiner.onnx", "tokens.txt"})
      fs::copy_file(dir_->path() / "tiny" / file, models() / id / file, fs::copy_options::overwrite_existing);
    fs::copy_file(kSileroVad, models() / edge::kVadFileName, fs::copy_options::overwrite_existing);
  }
  void install_pyannote() {
    fs::create_directories(models() / "speaker-diarization");
    for (const char* file : {"segmentation.onnx", "embedding.onnx"})
      fs::copy_file(dir_->path() / "speaker" / file, models() / "speaker-diarization" / file,
                    fs::copy_options::overwrite_existing);
  }

  RuntimeOptions options() {
    RuntimeOptions options;
    options.tick = 50ms;
    options.catalog = std::make_shared<edge::ModelCatalog>(catalog_);
    return options;
  }

  void start(const std::string& model, RuntimeOptions options) {
    auto channel = ModelRequestChannel::create();
    ended_ = std::make_shared<std::atomic<bool>>(false);
    rt::spawn(run_and_note(data_.path(), model, host_, std::move(channel.receiver), std::move(options), ended_));
    sender_ = std::make_unique<ModelRequestChannel::Sender>(std::move(channel.sender));
  }
  void send(const std::string& model) { sender_->send(model); }
  void stop() { sender_.reset(); }

  bool statuses_are(const std::vector<std::string>& want) {
    return eventually([&] { return host_->statuses() == want; });
  }

  Job job(const std::string& id, JobStatus status = JobStatus::Pending, JobParams params = {}) {
    Job job;
    job.id = id;
    job.status = status;
    job.params = std::move(params);
    job.audio_file = "audio.wav";
    EXPECT_TRUE(write_job(store(), job));
    return job;
  }

  static dorv::testing::TempDir* dir_;
  dorv::testing::TempDir data_{"dorv-runtime"};
  edge::ModelCatalog catalog_;
  std::shared_ptr<testing::SttHost> host_ = std::make_shared<testing::SttHost>(data_.path() / "transcribe");
  std::unique_ptr<ModelRequestChannel::Sender> sender_;
  std::shared_ptr<std::atomic<bool>> ended_;
};
dorv::testing::TempDir* SttRuntime::dir_ = nullptr;

// Records the job ids the worker runs (marking nothing), and can hold a job until released.
// The worker's seam shares it: a runtime that has ended leaves its worker to finish the jobs it
// was handed, possibly after the test is over.
struct JobRecorder : std::enable_shared_from_this<JobRecorder> {
  std::mutex mutex;
  std::vector<std::string> ran;
  std::vector<std::string> held;  // jobs a worker has begun while the hold was on
  std::atomic<bool> hold{false};
  // The host's status lines, read as each job begins and as it ends (when set).
  std::function<std::vector<std::string>()> statuses;
  std::vector<std::vector<std::string>> statuses_at_start, statuses_at_end;

  static std::shared_ptr<JobRecorder> create() { return std::make_shared<JobRecorder>(); }

  WorkerSeams seams() {
    WorkerSeams seams;
    seams.run_job = [self = shared_from_this()](Job job, const fs::path&, const SttEngine&, const JobEventSender&) {
      auto statuses = [&] { return self->statuses ? self->statuses() : std::vector<std::string>{}; };
      {
        std::lock_guard lock(self->mutex);
        self->statuses_at_start.push_back(statuses());
        if (self->hold.load()) self->held.push_back(job.id);
      }
      while (self->hold.load()) std::this_thread::sleep_for(5ms);
      std::lock_guard lock(self->mutex);
      self->ran.push_back(job.id);
      self->statuses_at_end.push_back(statuses());
    };
    return seams;
  }
  std::vector<std::string> ids() {
    std::lock_guard lock(mutex);
    return ran;
  }
  std::vector<std::string> held_ids() {
    std::lock_guard lock(mutex);
    return held;
  }
  // The status lines as the `n`th job began / ended ("?" when there is none).
  std::vector<std::string> at_start(std::size_t n) {
    std::lock_guard lock(mutex);
    return n < statuses_at_start.size() ? statuses_at_start[n] : std::vector<std::string>{"?"};
  }
  std::vector<std::string> at_end(std::size_t n) {
    std::lock_guard lock(mutex);
    return n < statuses_at_end.size() ? statuses_at_end[n] : std::vector<std::string>{"?"};
  }
};

TEST_F(SttRuntime, WarmUpStatusSequences) {
  dorv::testing::LogCapture log({"dorv_edge_stt::runtime"});
  auto jobs = JobRecorder::create();
  jobs->statuses = [host = host_] { return host->statuses(); };
  auto opts = options();
  opts.worker = jobs->seams();
  job("pending-before");
  start("tiny", opts);
  ASSERT_TRUE(statuses_are({""}));
  EXPECT_TRUE(eventually([&] {
    for (const auto& text : log.texts())
      if (text == "transcribe: model 'tiny' not downloaded — STT off (`dorv-edge model download tiny`)") return true;
    return false;
  }));

  install_model();
  send("tiny");
  ASSERT_TRUE(statuses_are({"", "⟳ warming (tiny)", "✓ loaded (tiny, CPU)"}));
  EXPECT_TRUE(eventually([&] { return jobs->ids() == std::vector<std::string>{"pending-before"}; }));
  // No engine, no scan: the job first ran once the model was loaded, not while the model was
  // missing (it ran once only: the recorder marks nothing, so an earlier run would show).
  EXPECT_EQ(jobs->at_start(0), (std::vector<std::string>{"", "⟳ warming (tiny)", "✓ loaded (tiny, CPU)"}))
      << "no engine, no scan";
  // The load time with one decimal, and no diarization suffix (no pack is installed).
  const std::regex ready(R"(transcription model 'tiny' ready on CPU \([0-9]+\.[0-9]s\))");
  bool ready_line = false;
  for (const auto& text : log.texts()) ready_line |= std::regex_match(text, ready);
  EXPECT_TRUE(ready_line) << fmt::format("{}", fmt::join(log.texts(), "\n"));

  // The current model again: nothing. Judged once the next request's warm-up has begun: the
  // runtime takes its requests in order, so this one's lines would all be in by then.
  send("tiny");

  // Another model: the old worker finishes its queued job before the warm-up.
  jobs->hold = true;
  job("held");
  ASSERT_TRUE(eventually([&] { return fs::exists(store() / "held"); }));
  // Dispatched to the old worker, which holds it.
  ASSERT_TRUE(eventually([&] { return jobs->held_ids() == std::vector<std::string>{"held"}; }));
  install_model("tiny-too");
  send("tiny-too");
  // Released once the runtime has taken the request: from then on, a warm-up that did not wait
  // for the old worker would run while the job is held. Judged on the statuses as it ended.
  ASSERT_TRUE(eventually([&] { return sender_->untaken() == 0; }));
  jobs->hold = false;
  ASSERT_TRUE(eventually([&] { return jobs->ids().size() >= 2; }));
  EXPECT_EQ(jobs->at_end(1), (std::vector<std::string>{"", "⟳ warming (tiny)", "✓ loaded (tiny, CPU)"}))
      << "the warm-up waits for the old worker";
  ASSERT_TRUE(eventually([&] {
    auto statuses = host_->statuses();
    return std::find(statuses.begin(), statuses.end(), "⟳ warming (tiny-too)") != statuses.end();
  }));
  auto statuses = host_->statuses();
  statuses.resize(std::min<std::size_t>(statuses.size(), 4));
  EXPECT_EQ(statuses, (std::vector<std::string>{"", "⟳ warming (tiny)", "✓ loaded (tiny, CPU)", "⟳ warming (tiny-too)"}))
      << "the current model again warmed nothing";
  ASSERT_TRUE(statuses_are({"", "⟳ warming (tiny)", "✓ loaded (tiny, CPU)", "⟳ warming (tiny-too)",
                            "✓ loaded (tiny-too, CPU)"}));
  // The held job was run by the old worker; the new one runs both jobs again (the recorder
  // marks nothing, so both are still pending in the store), each once.
  ASSERT_TRUE(eventually([&] { return jobs->ids().size() == 4; }));
  auto ran = jobs->ids();
  EXPECT_EQ(ran[1], "held");
  std::sort(ran.begin() + 2, ran.end());
  EXPECT_EQ(ran, (std::vector<std::string>{"pending-before", "held", "held", "pending-before"}));
}

TEST_F(SttRuntime, AVoiceModelOfTheWrongSizeIsNotDownloaded) {
  install_model();
  std::ofstream(models() / edge::kVadFileName, std::ios::app) << "x";
  start("tiny", options());
  ASSERT_TRUE(statuses_are({""}));
  start("unknown-model", options());
  ASSERT_TRUE(statuses_are({"", ""}));
}

TEST_F(SttRuntime, AFailedBuildAndAPanickedOne) {
  install_model();
  dorv::testing::LogCapture log({"dorv_edge_stt::runtime"});
  auto opts = options();
  int calls = 0;
  opts.load = [&calls](const SttLoadRequest& request) -> Result<std::pair<SttEngine, Provider>> {
    EXPECT_EQ(request.preference, ProviderPreference::Cpu);
    EXPECT_FALSE(request.int8_model);
    if (++calls == 1) return Err(std::string("sherpa-onnx failed to create the recognizer"));
    throw std::runtime_error("out of luck");
  };
  start("tiny", opts);
  ASSERT_TRUE(statuses_are({"⟳ warming (tiny)", "✗ failed: sherpa-onnx failed to create the recognizer"}));
  send("tiny");  // the same model retries a failed warm-up
  ASSERT_TRUE(statuses_are({"⟳ warming (tiny)", "✗ failed: sherpa-onnx failed to create the recognizer",
                            "⟳ warming (tiny)", "✗ failed: out of luck"}));
  // The warning follows the status: wait for it, also so that no line is still on its way into
  // the capture when the test ends.
  auto logged = [&log](const std::string& text) {
    auto texts = log.texts();
    return std::find(texts.begin(), texts.end(), text) != texts.end();
  };
  EXPECT_TRUE(logged("transcription model 'tiny' warmup failed: sherpa-onnx failed to create the recognizer"));
  EXPECT_TRUE(eventually([&] { return logged("transcription model 'tiny' warmup task panicked: out of luck"); }));
}

TEST_F(SttRuntime, TheScanDispatchesWhatIsLeftToRun) {
  install_model();
  auto jobs = JobRecorder::create();
  auto opts = options();
  opts.worker = jobs->seams();
  job("done", JobStatus::Completed);
  job("failed", JobStatus::Failed);
  job("interrupted", JobStatus::Running);
  fs::create_directories(store() / "garbled");
  std::ofstream(store() / "garbled" / "job.json") << "{not json";
  fs::create_directories(store() / "\xff\xfe");
  std::ofstream(store() / "\xff\xfe" / "job.json") << "{}";
  fs::create_directories(store() / "no-record");
  start("tiny", opts);
  ASSERT_TRUE(eventually([&] { return jobs->ids() == std::vector<std::string>{"interrupted"}; }));
  job("fresh");
  ASSERT_TRUE(eventually([&] { return jobs->ids().size() == 2; }));
  EXPECT_EQ(jobs->ids()[1], "fresh");
  // More ticks: nothing runs twice, nothing finished runs. A scan lists every job it would
  // dispatch and the worker runs them in order: once a job of a later scan has run, whatever an
  // earlier scan sent (with "later") has run before it.
  job("later");
  ASSERT_TRUE(eventually([&] {
    auto ids = jobs->ids();
    return std::find(ids.begin(), ids.end(), "later") != ids.end();
  }));
  job("last");
  ASSERT_TRUE(eventually([&] {
    auto ids = jobs->ids();
    return std::find(ids.begin(), ids.end(), "last") != ids.end();
  }));
  EXPECT_EQ(jobs->ids(), (std::vector<std::string>{"interrupted", "fresh", "later", "last"}));
}

// A live session's commit wakes the scan: its job runs long before the next tick.
TEST_F(SttRuntime, ACommittedJobIsDispatchedWithoutWaitingForTheTick) {
  install_model();
  auto jobs = JobRecorder::create();
  auto opts = options();
  opts.worker = jobs->seams();
  opts.tick = std::chrono::hours(1);
  // A job waiting before the start: once it has run, the first (immediate) scan is over, and
  // the next tick is an hour away.
  job("before");
  start("tiny", opts);
  ASSERT_TRUE(statuses_are({"⟳ warming (tiny)", "✓ loaded (tiny, CPU)"}));
  ASSERT_TRUE(eventually([&] { return jobs->ids() == std::vector<std::string>{"before"}; }));
  LiveSession session;
  const std::uint8_t pcm[] = {1, 0, 2, 0};
  session.audio.append(std::span<const std::uint8_t>(pcm));
  auto id = commit_live_session(store(), "woken", session);
  ASSERT_TRUE(id) << id.error();
  if (eventually([&] { return jobs->ids() == std::vector<std::string>{"before", *id}; })) return;
  // Tells a lost word apart from a runtime that no longer scans or a worker that no longer runs.
  auto on_disk = read_job(store(), *id);
  announce_new_job();
  const bool second = eventually([&] { return jobs->ids() == std::vector<std::string>{"before", *id}; }, 5s);
  ADD_FAILURE() << "not dispatched within a minute; the job on disk: " << (on_disk ? "readable" : on_disk.error())
                << "; ran: " << fmt::format("{}", jobs->ids())
                << (second ? "; a second word dispatched it" : "; a second word did not either");
}

TEST_F(SttRuntime, DiarizationPacksComingAndGoingReWarm) {
  install_model();
  dorv::testing::LogCapture log({"dorv_edge_stt::runtime"});
  auto jobs = JobRecorder::create();
  auto opts = options();
  opts.worker = jobs->seams();
  job("waiting");
  start("tiny", opts);
  ASSERT_TRUE(statuses_are({"⟳ warming (tiny)", "✓ loaded (tiny, CPU)"}));
  ASSERT_TRUE(eventually([&] { return jobs->ids().size() == 1; }));

  install_pyannote();
  ASSERT_TRUE(statuses_are({"⟳ warming (tiny)", "✓ loaded (tiny, CPU)", "⟳ warming (tiny)", "✓ loaded (tiny, CPU)"}));
  ASSERT_TRUE(eventually([&] { return jobs->ids().size() == 2; })) << "dispatched again after the re-warm";
  auto has = [&](const std::string& line) {
    return eventually([&] {
      auto texts = log.texts();
      return std::find(texts.begin(), texts.end(), line) != texts.end();
    });
  };
  EXPECT_TRUE(has("transcribe: diarization models changed (pyannote) — re-warming 'tiny'"));
  EXPECT_TRUE(eventually([&] {
    for (const auto& text : log.texts())
      if (text.starts_with("transcription model 'tiny' ready on CPU (") && text.ends_with("s) + diarization (pyannote)"))
        return true;
    return false;
  }));

  // The runtime's scan may be writing a file's check marker into the folder as it goes: take
  // the folder away the way a user's file manager would, again until it is gone.
  std::error_code removing;
  for (int i = 0; i < 100 && (fs::remove_all(models() / "speaker-diarization", removing), removing); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(removing) << removing.message();
  EXPECT_TRUE(has("transcribe: diarization models changed (none) — re-warming 'tiny'"));
  ASSERT_TRUE(eventually([&] { return jobs->ids().size() == 3; }));
  EXPECT_EQ(host_->statuses().size(), 6u);
}

TEST(DiarizationDescription, EachSet) {
  const fs::path a = "/a", b = "/b";
  EXPECT_EQ(diarization_description(std::nullopt), "none");
  EXPECT_EQ(diarization_description(edge::DiarizationPaths{}), "none");
  EXPECT_EQ(diarization_description(edge::DiarizationPaths{a, std::nullopt}), "nemotron");
  EXPECT_EQ(diarization_description(edge::DiarizationPaths{std::nullopt, std::pair{a, b}}), "pyannote");
  EXPECT_EQ(diarization_description(edge::DiarizationPaths{a, std::pair{a, b}}), "nemotron, pyannote past 8 speakers");
}

// The worker alone, with a counting builder and a recording job runner.
class SttWorker : public SttRuntime {
 protected:
  struct Built {
    std::optional<std::string> language;
    EngineKind kind;
  };

  void run_jobs(EngineKind kind, std::string start_language, const std::vector<std::string>& ids,
                std::function<Result<Recognizer>(const RecognizerModelFiles&, const RecognizerOptions&)> builder = {},
                std::function<void(const Job&)> on_job = {}) {
    WorkerSeams seams;
    seams.build_recognizer = builder ? builder : [this](const RecognizerModelFiles& files, const RecognizerOptions& o)
        -> Result<Recognizer> {
      builds_.push_back({o.language, files.kind});
      return Recognizer{*o.language, nullptr, files.kind};
    };
    seams.run_job = [this, on_job](Job job, const fs::path&, const SttEngine& engine, const JobEventSender&) {
      std::lock_guard lock(mutex_);
      languages_.push_back(engine.recognizer.language);
      if (on_job) on_job(job);
    };
    SttEngine engine;
    engine.recognizer = Recognizer{std::move(start_language), nullptr, kind};
    engine.files.kind = kind;
    auto events = JobEventChannel::create();
    auto channel = JobIdChannel::create();
    auto ended = std::make_shared<rt::AsyncEvent>();
    WorkerState state{store(), std::move(engine), events.sender, seams};
    rt::spawn(stt_worker_loop(std::move(state), std::move(channel.receiver), ended));
    for (const auto& id : ids) channel.sender.send(id);
    channel.sender.reset();
    events_ = std::make_unique<JobEventChannel>(std::move(events));
    events_->sender = JobEventSender();
    ASSERT_TRUE(eventually([&] { return ended->is_set(); }));
  }

  std::vector<JobEvent> drain_events() {
    std::vector<JobEvent> out;
    auto take = [](JobEventReceiver* receiver, std::vector<JobEvent>* out) -> rt::Task<void> {
      while (auto event = co_await receiver->receive()) out->push_back(std::move(*event));
    };
    rt::block_on(take(&events_->receiver, &out));
    return out;
  }

  std::vector<Built> builds_;
  std::mutex mutex_;
  std::vector<std::string> languages_;
  std::unique_ptr<JobEventChannel> events_;
};

TEST_F(SttWorker, CanaryRebuildsForAnotherLanguageAndBack) {
  dorv::testing::LogCapture log({"dorv_edge_stt::worker"});
  job("de", JobStatus::Pending, JobParams{"de", false, std::nullopt});
  job("plain");
  job("fr", JobStatus::Pending, JobParams{"fr", false, std::nullopt});
  run_jobs(EngineKind::Canary, "fr", {"de", "plain", "fr"});
  ASSERT_EQ(builds_.size(), 2u);
  EXPECT_EQ(builds_[0].language, "de");
  EXPECT_EQ(builds_[1].language, "fr");
  EXPECT_EQ(builds_[0].kind, EngineKind::Canary);
  EXPECT_EQ(languages_, (std::vector<std::string>{"de", "fr", "fr"}));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"transcribe: recognizer now forces 'de'",
                                                   "transcribe: recognizer now forces 'fr'"}));
}

TEST_F(SttWorker, NemotronRelabelsAndParakeetNeverBuilds) {
  dorv::testing::LogCapture log({"dorv_edge_stt::worker"});
  job("de", JobStatus::Pending, JobParams{"de", false, std::nullopt});
  job("plain");
  run_jobs(EngineKind::NemotronStreaming, "auto", {"de", "plain"});
  EXPECT_TRUE(builds_.empty());
  EXPECT_EQ(languages_, (std::vector<std::string>{"de", "auto"}));
  EXPECT_EQ(log.texts(), (std::vector<std::string>{"transcribe: recognizer now forces 'de'",
                                                   "transcribe: recognizer now forces 'auto'"}));

  languages_.clear();
  run_jobs(EngineKind::ParakeetTransducer, "auto", {"de", "plain"});
  EXPECT_TRUE(builds_.empty());
  EXPECT_EQ(languages_, (std::vector<std::string>{"auto", "auto"}));
}

TEST_F(SttWorker, BuildErrorsAndThrowsFailTheJob) {
  job("broken", JobStatus::Pending, JobParams{"de", false, std::nullopt});
  job("thrown", JobStatus::Pending, JobParams{"it", false, std::nullopt});
  job("pipeline-throws");
  int calls = 0;
  auto builder = [&calls](const RecognizerModelFiles&, const RecognizerOptions&) -> Result<Recognizer> {
    if (++calls == 1) return Err(std::string("missing one or more transcription model files"));
    throw std::runtime_error("bad alloc-ish");
  };
  auto on_job = [](const Job& job) {
    if (job.id == "pipeline-throws") throw std::runtime_error("index out of range");
  };
  run_jobs(EngineKind::Cohere, "fr", {"broken", "thrown", "pipeline-throws", "missing-job"}, builder, on_job);
  auto broken = read_job(store(), "broken");
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->status, JobStatus::Failed);
  EXPECT_EQ(broken->error, "missing one or more transcription model files");
  EXPECT_EQ(read_job(store(), "thrown")->error, "re-warm task panicked: bad alloc-ish");
  EXPECT_EQ(read_job(store(), "pipeline-throws")->error, "transcription pipeline panicked: index out of range");
  auto events = drain_events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[3].job_id, "missing-job");
  ASSERT_TRUE(std::holds_alternative<job_event::Failed>(events[3].event));
  EXPECT_TRUE(std::get<job_event::Failed>(events[3].event).error.starts_with("read ")) << std::get<job_event::Failed>(events[3].event).error;
  EXPECT_FALSE(fs::exists(store() / "missing-job"));
}

}  // namespace
}  // namespace dorv::stt
