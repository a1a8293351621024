// The transcription pipeline on the real detector and job store: the order of job.json writes
// and events, resuming after the process ended, the stall budget, failures, the detected
// language, and diarization with scripted backends.
#include "dorv/stt/pipeline.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <csignal>
#include <stdexcept>
#include <fstream>
#include <thread>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/stt/audio_decode.hpp"
#include "pipeline_helpers.hpp"
#include "speech_helpers.hpp"
#include "dorv/common/testing/build_tree.hpp"

namespace dorv::stt {
namespace {

namespace fs = std::filesystem;
using namespace testing;
using namespace std::chrono_literals;

class Pipeline : public ::testing::Test {
 protected:
  fs::path store() const { return dir_.path() / "transcribe"; }

  // Runs `job` with `recognizer`; the events it sent.
  std::vector<JobEvent> run(const Job& job, const Recognizer& recognizer, const PipelineOptions& options,
                            const DiarizerBundle* bundle = nullptr) {
    // run_transcription_job returns only once the job has ended, so draining afterwards yields
    // every queued event in the order it was sent. A null bundle means no diarizer is available.
    auto channel = JobEventChannel::create();
    run_transcription_job(job, store(), PipelineEngines{recognizer, *vad_, bundle}, channel.sender, options);
    return drain_events(channel);
  }
  // Reads job.json back from the store. A read error is reported as a test failure with its
  // message, and a default Job is returned so the caller's checks fail instead of dereferencing an
  // empty result.
  Job stored(const std::string& id) {
    auto job = read_job(store(), id);
    EXPECT_TRUE(job) << (job ? "" : job.error());
    return job ? *job : Job{};
  }

  dorv::testing::TempDir dir_{"dorv-pipeline"};
  std::shared_ptr<SileroVad> vad_ = test_silero_vad();
};

// Both helpers read the last event, and std::get throws if that event is of the other kind.
// Callers therefore check the event names first when the outcome is uncertain.
const Transcript& completed(const std::vector<JobEvent>& events) {
  return std::get<job_event::Completed>(events.back().event).transcript;
}
const std::string& failure(const std::vector<JobEvent>& events) {
  return std::get<job_event::Failed>(events.back().event).error;
}
std::size_t done_chunks(const Job& job) {
  return static_cast<std::size_t>(std::count_if(job.chunks.begin(), job.chunks.end(), [](const Chunk& c) { return c.done; }));
}

// ---- the real recognizer ----

class PipelineOnTinyTransducer : public Pipeline {
 protected:
  // Builds the tiny transducer model files once for the whole suite by running the fixture script
  // with python3. Its combined stdout and stderr are shown if it exits non-zero.
  static void SetUpTestSuite() {
    models_ = new dorv::testing::TempDir("dorv-pipeline-models");
    auto made = dorv::testing::run_command(std::string("/usr/bin/python3 ") + ::dorv::build_tree::source_dir() + "/edge-stt/tests/fixtures/make_tiny_transducer.py '" +
                                           models_->path().string() + "' offline 2>&1");
    ASSERT_EQ(made.status, 0) << made.output;
  }
  // Frees the suite's model directory and clears the pointer.
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }
  static dorv::testing::TempDir* models_;
};
dorv::testing::TempDir* PipelineOnTinyTransducer::models_ = nullptr;

TEST_F(PipelineOnTinyTransducer, ASevenMinuteJobWritesItsRecordBeforeEveryEvent) {
  const fs::path m = models_->path();
  auto recognizer = build_recognizer({m / "encoder.onnx", m / "decoder.onnx", m / "tokens.txt", m / "joiner.onnx",
                                      EngineKind::ParakeetTransducer},
                                     {});
  ASSERT_TRUE(recognizer) << recognizer.error();
  // 420 s of composed speech. With the transducer kind, the split must give exactly two chunks,
  // the first ending at or before 300 s, as the checks below require.
  const auto speech = SpeechComposer().speak_until(420.0f, 0.2f).signal();
  Job job = add_wav_job(store(), "seven", speech.samples);

  // What job.json says as each event leaves.
  std::vector<Job> seen;
  PipelineOptions options;
  // before_event runs as each event is about to leave, so job.json read here shows what was
  // persisted before that event. Started sees a Running record with the plan, each ChunkDone sees
  // its chunk already marked done, and Completed sees the final status.
  options.before_event = [&](const JobEvent& event) {
    EXPECT_EQ(event.job_id, "seven");
    seen.push_back(stored("seven"));
  };
  const auto events = run(job, *recognizer, options);
  ASSERT_EQ(event_names(events), (std::vector<std::string>{"Started", "ChunkDone", "ChunkDone", "Completed"}));
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].status, JobStatus::Running);
  EXPECT_EQ(seen[0].audio_duration_s, 420.0f);
  ASSERT_EQ(seen[0].chunks.size(), 2u);
  EXPECT_EQ(done_chunks(seen[0]), 0u);
  EXPECT_EQ(done_chunks(seen[1]), 1u);
  EXPECT_TRUE(seen[1].chunks[0].done);
  EXPECT_EQ(done_chunks(seen[2]), 2u);
  EXPECT_EQ(seen[3].status, JobStatus::Completed);

  // The chunks tile the timeline: the second begins exactly where the first ended and finishes at
  // the audio's 420 s.
  const auto& first = std::get<job_event::ChunkDone>(events[1].event);
  const auto& second = std::get<job_event::ChunkDone>(events[2].event);
  EXPECT_EQ(first.index, 0u);
  EXPECT_EQ(first.start_s, 0.0f);
  EXPECT_LE(first.end_s, 300.0f);
  EXPECT_EQ(second.index, 1u);
  EXPECT_EQ(second.start_s, first.end_s);
  EXPECT_EQ(second.end_s, 420.0f);

  const Transcript& t = completed(events);
  EXPECT_EQ(t.text, "Hello world. Hello world.");
  ASSERT_EQ(t.segments.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(t.segments[i].id, i);  // renumbered across chunks
    EXPECT_EQ(t.segments[i].text, "Hello world.");
    EXPECT_TRUE(t.segments[i].words.empty());
    EXPECT_FALSE(t.segments[i].speaker);
  }
  // The second segment's start lies on the job timeline, shifted by its chunk's offset rather than
  // starting at zero.
  EXPECT_NEAR(t.segments[1].start, first.end_s, 0.001f);
  EXPECT_FALSE(t.language);  // the transducer's "auto" is no language
  EXPECT_FALSE(t.speakers);
  EXPECT_EQ(t.duration, 420.0f);

  // The record keeps each chunk's own segments with their words.
  const Job done = stored("seven");
  // The transcript's segments carry no words, while the record's per-chunk segments keep them.
  // Per-chunk segment ids start again at zero within each chunk.
  EXPECT_EQ(done.transcript_text, "Hello world. Hello world.");
  EXPECT_FALSE(done.detected_language);
  ASSERT_EQ(done.chunks.size(), 2u);
  EXPECT_EQ(done.chunks[1].segments.at(0).id, 0u);
  EXPECT_EQ(done.chunks[1].segments.at(0).words.size(), 2u);
  EXPECT_TRUE(done.diarization.empty());
}

// ---- the listening model: what the recognizer hears is the job's own audio ----

class PipelineListening : public Pipeline {
 protected:
  // Builds the tones model once for the suite. Its recognizer turns kLowTone and kHighTone into
  // the words "low" and "high", as the tests below assert.
  static void SetUpTestSuite() {
    models_ = new dorv::testing::TempDir("dorv-pipeline-tones");
    make_tones_model(models_->path());
  }
  static void TearDownTestSuite() {
    delete models_;
    models_ = nullptr;
  }
  static Recognizer listening(EngineKind kind = EngineKind::ParakeetTransducer) {
    const fs::path m = models_->path();
    auto recognizer = build_recognizer({m / "encoder.onnx", m / "decoder.onnx", m / "tokens.txt", m / "joiner.onnx",
                                        EngineKind::ParakeetTransducer},
                                       {});
    EXPECT_TRUE(recognizer) << recognizer.error();
    // On a build failure, the EXPECT above records it and a default Recognizer is returned.
    if (!recognizer) return {};
    // The kind only sets the chunk limit (and the default language): a 30 s kind cuts a
    // long job into several chunks on the same model.
    recognizer->kind = kind;
    return *recognizer;
  }
  // A pending job whose audio.wav holds `samples` at `rate`.
  Job add_job(const std::string& id, const std::vector<float>& samples, int rate) {
    fs::create_directories(store() / id);
    write_wav(store() / id / "audio.wav", samples, rate);
    Job job;
    job.id = id;
    job.audio_file = "audio.wav";
    job.created_at = job.updated_at = stt_now_ms();
    EXPECT_TRUE(write_job(store(), job));
    return job;
  }
  static dorv::testing::TempDir* models_;
};
dorv::testing::TempDir* PipelineListening::models_ = nullptr;

// The token lands where the tone is in the source, whatever its rate: the rate is read from
// the file and converted, never assumed.
TEST_F(PipelineListening, EveryRateHearsTheToneAtItsTime) {
  const Recognizer recognizer = listening();
  // Rates below, at and above 16 kHz, including one that is no integer multiple of it. Word starts
  // must stay within 0.04 s of the tone times for every rate.
  for (int rate : {8000, 16000, 22050, 44100}) {
    SCOPED_TRACE(rate);
    const std::string id = "rate" + std::to_string(rate);
    // 4 s of signal with a low tone at 1.02 s and a high one at 2.62 s. A 4 s job is a single
    // chunk, as the check below requires.
    Job job = add_job(id, tones_signal(rate, 4.0f, {{1.02f, kLowTone}, {2.62f, kHighTone}}), rate);
    const auto events = run(job, recognizer, {});
    ASSERT_EQ(event_names(events).back(), "Completed") << (event_names(events).back() == "Failed" ? failure(events) : "");
    const Transcript& t = completed(events);
    EXPECT_EQ(t.text, "low high");
    EXPECT_NEAR(t.duration.value_or(0.0f), 4.0f, 0.002f);
    const Job done = stored(id);
    ASSERT_EQ(done.chunks.size(), 1u);
    ASSERT_EQ(done.chunks[0].segments.size(), 1u);
    const auto& words = done.chunks[0].segments[0].words;
    ASSERT_EQ(words.size(), 2u);
    EXPECT_NEAR(words[0].start, 1.02f, 0.04f);
    EXPECT_NEAR(words[1].start, 2.62f, 0.04f);
  }
}

// Three chunks of a 30 s kind: each chunk's tokens are placed by its own offset, so the times
// on the job's timeline add up.
TEST_F(PipelineListening, ChunkOffsetsAddUpAcrossAThreeChunkJob) {
  // Under the Canary kind's 30 s limit, 75 s splits into three chunks, and the tones at 10.02,
  // 41.02 and 66.02 s put one word in each.
  const Recognizer recognizer = listening(EngineKind::Canary);
  Job job = add_job("three", tones_signal(16000, 75.0f, {{10.02f, kLowTone}, {41.02f, kHighTone}, {66.02f, kLowTone}}),
                    16000);
  const auto events = run(job, recognizer, {});
  ASSERT_EQ(event_names(events), (std::vector<std::string>{"Started", "ChunkDone", "ChunkDone", "ChunkDone", "Completed"}));
  const Job done = stored("three");
  ASSERT_EQ(done.chunks.size(), 3u);
  std::vector<Word> words;
  for (const Chunk& chunk : done.chunks) {
    ASSERT_EQ(chunk.segments.size(), 1u) << chunk.index;
    for (const Word& w : chunk.segments[0].words) {
      // Each word must fall inside its own chunk's span on the job timeline, which shows the
      // chunk's offset was added to the token time.
      EXPECT_GE(w.start, chunk.start_s);
      EXPECT_LT(w.start, chunk.end_s);
      words.push_back(w);
    }
  }
  ASSERT_EQ(words.size(), 3u);
  EXPECT_EQ(words[0].text, "low");
  EXPECT_EQ(words[1].text, "high");
  EXPECT_EQ(words[2].text, "low");
  EXPECT_NEAR(words[0].start, 10.02f, 0.04f);
  EXPECT_NEAR(words[1].start, 41.02f, 0.04f);
  EXPECT_NEAR(words[2].start, 66.02f, 0.04f);
  const Transcript& t = completed(events);
  EXPECT_EQ(t.text, "low high low");
  ASSERT_EQ(t.segments.size(), 3u);
  EXPECT_NEAR(t.segments[2].start, 66.02f, 0.04f);
}

// ---- scripted recognizers ----

TEST_F(Pipeline, TheDetectedLanguage) {
  // Each case gives the job's requested language (none when nullopt), the engine kind, the
  // language the scripted recognizer reports, and the language expected in both the transcript and
  // job.json.
  struct Case {
    const char* name;
    std::optional<std::string> params;
    EngineKind kind;
    std::string recognizer;
    std::optional<std::string> detected;
  } cases[] = {
      {"forced de", "de", EngineKind::ParakeetTransducer, "auto", "de"},
      {"transducer default", std::nullopt, EngineKind::ParakeetTransducer, "auto", std::nullopt},
      {"Canary default", std::nullopt, EngineKind::Canary, "fr", "fr"},
      {"forced auto", "auto", EngineKind::Canary, "fr", "auto"},
  };
  // In these cases a requested language wins, even "auto". With none requested, the recognizer's
  // answer is taken, except the transducer's "auto", which becomes no language.
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "lang" + std::to_string(n++);
    // Two seconds of silence. The scripted recognize function replaces the model, so the audio
    // content does not matter here.
    Job job = add_wav_job(store(), id, silence(2.0f), JobParams{c.params, false, std::nullopt});
    ScriptedRecognition scripted;
    PipelineOptions options;
    options.recognize = scripted.function();
    const auto events = run(job, scripted_recognizer(c.kind, c.recognizer), options);
    ASSERT_EQ(event_names(events).back(), "Completed");
    EXPECT_EQ(completed(events).language, c.detected);
    EXPECT_EQ(stored(id).detected_language, c.detected);
  }
}

// A clock that moves only when told.
struct ManualClock {
  // Starts one hour past the clock's epoch and moves only through +=. The returned lambda captures
  // this, so the clock must outlive every run that uses it.
  PipelineOptions::Clock::time_point now = PipelineOptions::Clock::time_point{} + 1h;
  std::function<PipelineOptions::Clock::time_point()> function() {
    return [this] { return now; };
  }
};

TEST_F(Pipeline, TheStallBudgetEndsARunThatStopsProgressing) {
  // The two budgets pinned here: 400 s of audio gets 2400 s, and 10 s gets 120 s.
  EXPECT_EQ(stall_budget_seconds(400.0f), 2400.0);
  EXPECT_EQ(stall_budget_seconds(10.0f), 120.0);

  struct Case {
    const char* name;
    std::chrono::seconds per_chunk;
    std::string error;
    std::size_t done;
  } cases[] = {
      // 400 s in 30 s chunks: 14 of them, budget 2400 s.
      {"past the budget at chunk 4", 1000s, "transcription stalled: still on chunk 4/14 after 3000s (budget 2400s)", 3},
      {"exactly the budget is still allowed", 800s, "transcription stalled: still on chunk 5/14 after 3200s (budget 2400s)",
       4},
  };
  // Tracing the first case: chunks finish at 1000, 2000 and 3000 s on the manual clock. 3000 s is
  // past 2400 s, so the run fails on chunk 4 with three chunks done. In the second case, chunk 3
  // ends at exactly 2400 s and passes, then chunk 4 ends at 3200 s and fails the run on chunk 5
  // with four done.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job = add_wav_job(store(), "stall", silence(400.0f));
    ManualClock clock;
    ScriptedRecognition scripted;
    // Each recognition advances the manual clock by the case's per-chunk time before answering, so
    // elapsed time grows only as chunks are recognized.
    scripted.answer = [&](int call) -> Result<RecognitionOutput> {
      clock.now += c.per_chunk;
      return scripted_sentence(std::to_string(call));
    };
    PipelineOptions options;
    options.now = clock.function();
    options.recognize = scripted.function();
    const auto events = run(job, scripted_recognizer(EngineKind::Canary, "fr"), options);
    std::vector<std::string> expected = {"Started"};
    expected.insert(expected.end(), c.done, "ChunkDone");
    expected.push_back("Failed");
    EXPECT_EQ(event_names(events), expected);
    EXPECT_EQ(failure(events), c.error);
    const Job after = stored("stall");
    EXPECT_EQ(after.status, JobStatus::Failed);
    EXPECT_EQ(after.error, c.error);
    // The failed record keeps the full 14-chunk plan along with the chunks finished before the
    // stall.
    EXPECT_EQ(after.chunks.size(), 14u);
    EXPECT_EQ(done_chunks(after), c.done);
    // The next case reuses the same id, so this job's directory is removed first.
    fs::remove_all(store() / "stall");
  }

  // A one-chunk job is never checked after its chunk.
  Job one = add_wav_job(store(), "one", silence(10.0f));
  ManualClock clock;
  ScriptedRecognition scripted;
  // Even 100000 s on its only chunk does not fail a single-chunk job.
  scripted.answer = [&](int) -> Result<RecognitionOutput> {
    clock.now += 100000s;
    return scripted_sentence("one");
  };
  PipelineOptions options;
  options.now = clock.function();
  options.recognize = scripted.function();
  EXPECT_EQ(event_names(run(one, scripted_recognizer(EngineKind::Canary, "fr"), options)).back(), "Completed");
}

TEST_F(Pipeline, ARecognizerErrorFailsTheJobAndKeepsItsDoneChunks) {
  // 100 s under the Canary kind gives four chunks.
  Job job = add_wav_job(store(), "err", silence(100.0f));
  ScriptedRecognition scripted;
  // The third recognition call fails. Calls count from 1, as the second chunk's text "Chunk 2."
  // shows below.
  scripted.answer = [](int call) -> Result<RecognitionOutput> {
    if (call == 3) return Err(std::string(kNoRecognitionResult));
    return scripted_sentence(std::to_string(call));
  };
  PipelineOptions options;
  options.recognize = scripted.function();
  const auto events = run(job, scripted_recognizer(EngineKind::Canary, "fr"), options);
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"Started", "ChunkDone", "ChunkDone", "Failed"}));
  // The text of kNoRecognitionResult reaches both the Failed event and the record.
  EXPECT_EQ(failure(events), "no recognition result");
  const Job after = stored("err");
  EXPECT_EQ(after.status, JobStatus::Failed);
  EXPECT_EQ(after.error, "no recognition result");
  ASSERT_EQ(after.chunks.size(), 4u);
  // The two finished chunks stay done in the record, while the failing chunk and the one after it
  // stay undone.
  EXPECT_TRUE(after.chunks[0].done && after.chunks[1].done);
  EXPECT_FALSE(after.chunks[2].done || after.chunks[3].done);
  EXPECT_EQ(after.chunks[1].segments.at(0).text, "Chunk 2.");
}

TEST_F(Pipeline, AudioThatCannotBeReadOrDecodedFailsTheJob) {
  // Three broken inputs: a deleted audio file, a file whose bytes start like a RIFF header but are
  // not audio, and a FIFO.
  Job missing = add_wav_job(store(), "missing", silence(1.0f));
  fs::remove(store() / "missing" / "audio.wav");
  Job garbage = add_wav_job(store(), "garbage", silence(1.0f));
  std::ofstream(store() / "garbage" / "audio.wav", std::ios::trunc) << "RIFF this is not audio at all";
  const std::string bytes = "RIFF this is not audio at all";
  // The expected decode error comes from decode_to_mono_16k on the same bytes, so the check
  // follows the decoder's own wording.
  const auto decoded = decode_to_mono_16k(std::as_bytes(std::span(bytes.data(), bytes.size())), "audio.wav");
  ASSERT_FALSE(decoded);

  // A hand-placed pipe in place of the audio: refused at once, never waited on.
  Job pipe = add_wav_job(store(), "pipe", silence(1.0f));
  fs::remove(store() / "pipe" / "audio.wav");
  // mkfifo needs the path to be free, hence the remove above. 0600 gives the owner read and write.
  ASSERT_EQ(::mkfifo((store() / "pipe" / "audio.wav").c_str(), 0600), 0);

  struct Case {
    Job job;
    std::string error;
  } cases[] = {
      {missing, "read " + (store() / "missing" / "audio.wav").string() + ": No such file or directory"},
      {garbage, decoded.error()},
      {pipe, "read " + (store() / "pipe" / "audio.wav").string() + ": Invalid argument"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.job.id);
    ScriptedRecognition scripted;
    PipelineOptions options;
    options.recognize = scripted.function();
    const auto events = run(c.job, scripted_recognizer(EngineKind::Canary, "fr"), options);
    // Failed is the only event: no Started is sent and the recognizer is never called.
    EXPECT_EQ(event_names(events), (std::vector<std::string>{"Failed"}));
    EXPECT_EQ(failure(events), c.error);
    EXPECT_EQ(stored(c.job.id).error, c.error);
    EXPECT_EQ(stored(c.job.id).status, JobStatus::Failed);
    EXPECT_EQ(scripted.calls, 0);
  }
}

TEST_F(Pipeline, ARecordThatCannotBeWrittenDoesNotStopTheRun) {
  Job job = add_wav_job(store(), "ro", silence(40.0f));
  fs::create_directory(store() / "ro" / "job.json.tmp");  // every write of the record fails
  ScriptedRecognition scripted;
  PipelineOptions options;
  options.recognize = scripted.function();
  const auto events = run(job, scripted_recognizer(EngineKind::Canary, "fr"), options);
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"Started", "ChunkDone", "ChunkDone", "Completed"}));
  EXPECT_EQ(completed(events).text, "Chunk 1. Chunk 2.");
  // The run completes through its events, but job.json still holds the Pending record that
  // add_wav_job wrote.
  EXPECT_EQ(stored("ro").status, JobStatus::Pending);
}

TEST_F(Pipeline, AStoredPlanOfAnotherLimitIsReplanned) {
  // Planned earlier for a 300 s kind: one chunk, done.
  Job job = add_wav_job(store(), "replan", silence(40.0f));
  // Hand-writes a Running record with one done chunk spanning all 40 s, as a 300 s limit would
  // have planned it.
  job.status = JobStatus::Running;
  job.chunks = {Chunk{0, 0.0f, 40.0f, true, {}}};
  ASSERT_TRUE(write_job(store(), job));
  dorv::testing::LogCapture log({"dorv_edge_stt::pipeline"});
  ScriptedRecognition scripted;
  PipelineOptions options;
  options.recognize = scripted.function();
  // The Canary split of 40 s has two chunks, so the stored plan is dropped and both chunks are
  // recognized again, as the two calls confirm.
  const auto events = run(job, scripted_recognizer(EngineKind::Canary, "fr"), options);
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"Started", "ChunkDone", "ChunkDone", "Completed"}));
  EXPECT_EQ(scripted.calls, 2);
  // The warning names the job id, both chunk counts and the discard of done chunks.
  EXPECT_EQ(log.texts().at(0),
            "transcribe: replan's chunk plan (1 chunks) no longer matches the split (2 chunks) — re-planning, done chunks "
            "discarded");
}

// Pins the largest accepted chunk per engine kind. Canary and Cohere share one value; the
// transducer and streaming kinds share another.
TEST(PipelineConstants, TheLargestAcceptedChunk) {
  EXPECT_EQ(largest_accepted_chunk(EngineKind::Canary), 480'512u);
  EXPECT_EQ(largest_accepted_chunk(EngineKind::Cohere), 480'512u);
  EXPECT_EQ(largest_accepted_chunk(EngineKind::ParakeetTransducer), 4'800'512u);
  EXPECT_EQ(largest_accepted_chunk(EngineKind::NemotronStreaming), 4'800'512u);
}

// ---- resuming after the process ended ----

constexpr const char* kChildStoreVariable = "DORV_PIPELINE_CHILD_STORE";

// Runs in a child of the test below: a five-chunk job whose fourth chunk never finishes.
TEST(PipelineChild, RunsUntilKilled) {
  // Skipped in an ordinary run. Only the parent test sets this variable, pointing it at its store.
  const char* store = std::getenv(kChildStoreVariable);
  if (store == nullptr) GTEST_SKIP() << "only run as the child of PipelineResume";
  auto vad = test_silero_vad();
  auto job = read_job(store, "resume");
  ASSERT_TRUE(job);
  ScriptedRecognition scripted;
  // The fourth call sleeps for an hour, so the child stays inside chunk 4, with three chunks
  // recorded, until the parent kills it.
  scripted.answer = [](int call) -> Result<RecognitionOutput> {
    if (call == 4) std::this_thread::sleep_for(1h);
    return scripted_sentence(std::to_string(call));
  };
  PipelineOptions options;
  options.recognize = scripted.function();
  auto channel = JobEventChannel::create();
  const auto recognizer = scripted_recognizer(EngineKind::Canary, "fr");
  // The channel is never drained; the child runs only for the job.json writes it leaves behind.
  run_transcription_job(*job, store, PipelineEngines{recognizer, *vad, nullptr}, channel.sender, options);
}

TEST_F(Pipeline, AJobKilledAfterItsThirdChunkResumesAtTheFourth) {
  // 140 s under the Canary kind.
  Job job = add_wav_job(store(), "resume", silence(140.0f));  // 5 chunks of at most 30 s
  ChildCommand command;
  // Re-runs this same test binary, filtered to the child test, with the store path in its
  // environment and logging off.
  command.program = fs::read_symlink("/proc/self/exe").string();
  command.args = {"--gtest_filter=PipelineChild.RunsUntilKilled"};
  command.env = std::vector<std::string>{std::string(kChildStoreVariable) + "=" + store().string(), "DORV_LOG=off"};
  auto child = spawn_child(command);
  ASSERT_TRUE(child) << child.error();
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Polls job.json every 10 ms until three chunks are done. It fails if 60 s pass first, or if
  // try_wait reports that the child has ended.
  while (true) {
    auto now = read_job(store(), "resume");
    if (now && done_chunks(*now) == 3) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the child never finished its third chunk";
    ASSERT_FALSE(child->try_wait()) << "the child ended early";
    std::this_thread::sleep_for(10ms);
  }
  // Killed while sleeping in its fourth call, the child leaves the record Running with three
  // chunks done.
  child->kill_and_reap();

  const Job cut = stored("resume");
  EXPECT_EQ(cut.status, JobStatus::Running);
  ASSERT_EQ(cut.chunks.size(), 5u);
  ScriptedRecognition scripted;
  std::vector<std::size_t> sizes;
  scripted.answer = [](int call) -> Result<RecognitionOutput> { return scripted_sentence("again" + std::to_string(call)); };
  PipelineOptions options;
  options.recognize = scripted.function();
  // Resuming from the stored record, only chunks 3 and 4 reach the recognizer. Its call counter
  // starts again at 1, hence "again1" and "again2".
  const auto events = run(cut, scripted_recognizer(EngineKind::Canary, "fr"), options);
  EXPECT_EQ(event_names(events), (std::vector<std::string>{"Started", "ChunkDone", "ChunkDone", "Completed"}));
  EXPECT_EQ(scripted.calls, 2);
  EXPECT_EQ(std::get<job_event::ChunkDone>(events[1].event).index, 3u);
  EXPECT_EQ(std::get<job_event::ChunkDone>(events[2].event).index, 4u);
  // The first three texts come from the child's record and the last two from this run. Segment ids
  // are renumbered across both.
  EXPECT_EQ(completed(events).text, "Chunk 1. Chunk 2. Chunk 3. Chunk again1. Chunk again2.");
  std::vector<std::uint64_t> ids;
  for (const auto& s : completed(events).segments) ids.push_back(s.id);
  EXPECT_EQ(ids, (std::vector<std::uint64_t>{0, 1, 2, 3, 4}));
}

// ---- diarization ----

TEST(Diarization, ChoosingABackend) {
  // Fakes with empty outputs; only which backend gets chosen matters here.
  auto nemotron = std::make_shared<FakeNemotron>(SpeakerActivity{});
  auto pyannote = std::make_shared<FakePyannote>(std::vector<SpeakerTurn>{});
  // A bundle needs at least one backend; with none, of returns an empty result.
  EXPECT_FALSE(DiarizerBundle::of(nullptr, nullptr));
  const auto both = *DiarizerBundle::of(nemotron, pyannote);
  const auto only_n = *DiarizerBundle::of(nemotron, nullptr);
  const auto only_p = *DiarizerBundle::of(nullptr, pyannote);
  using enum DiarizerChoice;
  // With both backends, nullopt, 8 and -1 pick Nemotron, while 9 and 10 pick pyannote. With a
  // single backend, that backend is chosen whatever count is wanted.
  struct Case {
    const DiarizerBundle* bundle;
    std::optional<std::int32_t> wanted;
    DiarizerChoice choice;
  } cases[] = {
      {&both, std::nullopt, Nemotron}, {&both, 8, Nemotron},     {&both, 9, Pyannote},   {&both, 10, Pyannote},
      {&both, -1, Nemotron},           {&only_n, 10, Nemotron},  {&only_p, 2, Pyannote}, {&only_p, std::nullopt, Pyannote},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_diarizer(*c.bundle, c.wanted), c.choice) << c.wanted.value_or(-99);
  }
}

SpeakerActivity activity(std::size_t speakers, std::size_t frames, const std::vector<std::tuple<std::size_t, std::size_t, std::size_t>>& runs,
                         float level = 0.9f) {
  SpeakerActivity a{speakers, std::vector<float>(speakers * frames, 0.1f)};
  for (auto [s, from, to] : runs)
    for (std::size_t f = from; f < to; ++f) a.values[f * speakers + s] = level;
  return a;
}

TEST(Diarization, TurnsFromAnActivityMatrix) {
  // Above 0.5 from frame 150 to the end of 2,000 frames.
  EXPECT_EQ(activity_turns(activity(8, 2000, {{3, 150, 2000}})), (std::vector<SpeakerTurn>{{1.5f, 20.0f, 3}}));
  // Exactly 0.5 is not speech; several columns come out sorted by start, then speaker.
  EXPECT_TRUE(activity_turns(activity(2, 100, {{0, 0, 100}}, 0.5f)).empty());
  // Speakers 1 and 2 both start at frame 10 (0.1 s), so speaker 1 comes first even though it is
  // listed later.
  EXPECT_EQ(activity_turns(activity(3, 300, {{2, 10, 20}, {0, 50, 60}, {1, 10, 30}, {0, 5, 8}, {2, 200, 300}})),
            (std::vector<SpeakerTurn>{{0.05f, 0.08f, 0}, {0.1f, 0.3f, 1}, {0.1f, 0.2f, 2}, {0.5f, 0.6f, 0}, {2.0f, 3.0f, 2}}));
  // A trailing partial row is not a frame; no columns gives no turns.
  auto ragged = activity(2, 10, {{1, 0, 10}});
  // 21 values over 2 speakers make 10 full frames plus one leftover value.
  ragged.values.push_back(0.9f);
  EXPECT_EQ(activity_turns(ragged), (std::vector<SpeakerTurn>{{0.0f, 0.1f, 1}}));
  // Zero speakers yield no turns even though the matrix holds a value.
  EXPECT_TRUE(activity_turns(SpeakerActivity{0, {0.9f}}).empty());
}

// Each test runs a 40 s Canary job that asks for diarization, with both the pipeline and diarize
// log targets captured.
class PipelineDiarization : public Pipeline {
 protected:
  // A 40 s job (two Canary chunks) asking for diarization.
  std::vector<JobEvent> diarize(const DiarizerBundle* bundle, std::optional<std::int32_t> wanted) {
    // Every call reuses the job id "d", so the old directory is removed first.
    fs::remove_all(store() / "d");
    // Diarization is turned on in the params, and the wanted speaker count is passed through.
    Job job = add_wav_job(store(), "d", silence(40.0f), JobParams{std::nullopt, true, wanted});
    ScriptedRecognition scripted;
    scripted.answer = [](int call) -> Result<RecognitionOutput> {
      auto out = scripted_sentence(std::to_string(call));
      for (auto& t : out.timestamps) t *= 10.0f;  // words at 0.8, 5.6, 9.6 s of each chunk
      return out;
    };
    PipelineOptions options;
    options.recognize = scripted.function();
    return run(job, scripted_recognizer(EngineKind::Canary, "fr"), options, bundle);
  }
  dorv::testing::LogCapture log_{{"dorv_edge_stt::pipeline", "dorv_edge_stt::diarize"}};
};

TEST_F(PipelineDiarization, WithoutABundleTheTranscriptHasNoSpeakers) {
  // Diarization is requested with 2 speakers wanted, but no bundle is given.
  const auto events = diarize(nullptr, 2);
  const Transcript& t = completed(events);
  EXPECT_FALSE(t.speakers);
  ASSERT_EQ(t.segments.size(), 2u);
  for (const auto& s : t.segments) {
    EXPECT_FALSE(s.speaker);
    EXPECT_TRUE(s.words.empty());
  }
  const auto lines = log_.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, spdlog::level::warn);
  EXPECT_EQ(lines[0].text,
            "transcribe: diarization requested but models not downloaded — `dorv-edge model download nemotron-diarization`");
  EXPECT_TRUE(stored("d").diarization.empty());
}

TEST_F(PipelineDiarization, TheBackendAndItsFallback) {
  // The pyannote fake returns these turns as they are; speakers 7 and 12 are labelled SPEAKER_07
  // and SPEAKER_12.
  const std::vector<SpeakerTurn> pyannote_turns = {{0.0f, 20.0f, 7}, {20.0f, 30.0f, 12}, {30.0f, 40.0f, 7}};
  // Speaker 1 holds frames 0-2000 and speaker 0 frames 2000-4000. At 0.01 s per frame, Nemotron
  // gives two turns over the 40 s job, SPEAKER_01 then SPEAKER_00.
  const auto nemotron_ok = activity(8, 4000, {{1, 0, 2000}, {0, 2000, 4000}});
  struct Case {
    const char* name;
    bool nemotron;
    bool nemotron_fails;
    bool pyannote;
    std::optional<std::int32_t> wanted;
    std::vector<std::string> log;
    std::vector<std::string> labels;
    int nemotron_calls, pyannote_calls;
  } cases[] = {
      {"10 wanted: pyannote", true, false, true, 10,
       {"transcribe: diarizing with pyannote", "transcribe: diarized 3 turns, 2 speaker(s)"},
       {"SPEAKER_07", "SPEAKER_12", "SPEAKER_07"}, 0, 1},
      {"8 wanted: Nemotron", true, false, true, 8,
       {"transcribe: diarizing with nemotron", "transcribe: diarized 2 turns, 2 speaker(s)"},
       {"SPEAKER_01", "SPEAKER_00"}, 1, 0},
      {"Nemotron fails: pyannote", true, true, true, std::nullopt,
       {"transcribe: diarizing with nemotron", "diarization: Nemotron failed (session broke)",
        "transcribe: diarized 3 turns, 2 speaker(s)"},
       {"SPEAKER_07", "SPEAKER_12", "SPEAKER_07"}, 1, 1},
      {"Nemotron fails alone: no turns", true, true, false, std::nullopt,
       {"transcribe: diarizing with nemotron", "diarization: Nemotron failed (session broke)"}, {}, 1, 0},
  };
  // Pyannote is chosen for 10 wanted and Nemotron for 8. A failing Nemotron falls back to
  // pyannote, and a failing Nemotron with no pyannote leaves no turns while the job still
  // completes.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log_.clear();
    // Fresh fakes for each case, so the call counts start at zero.
    auto nemotron = std::make_shared<FakeNemotron>(c.nemotron_fails ? Result<SpeakerActivity>(Err(std::string("session broke")))
                                                                    : Result<SpeakerActivity>(nemotron_ok));
    auto pyannote = std::make_shared<FakePyannote>(pyannote_turns);
    auto bundle = DiarizerBundle::of(c.nemotron ? nemotron : nullptr, c.pyannote ? pyannote : nullptr);
    ASSERT_TRUE(bundle);
    const auto events = diarize(&*bundle, c.wanted);
    EXPECT_EQ(log_.texts(), c.log);
    EXPECT_EQ(nemotron->calls, c.nemotron_calls);
    EXPECT_EQ(pyannote->calls, c.pyannote_calls);
    if (c.pyannote_calls) {
      // Pyannote gets the wanted count unchanged. The sample count checked below is 40 s at 16
      // kHz, which is 640,000 samples.
      EXPECT_EQ(pyannote->last_wanted, c.wanted);
      EXPECT_EQ(pyannote->last_samples, 640'000u);  // the whole signal
    }
    const Job after = stored("d");
    std::vector<std::string> labels;
    for (const auto& turn : after.diarization) labels.push_back(turn.speaker);
    EXPECT_EQ(labels, c.labels);
    const Transcript& t = completed(events);
    // Speakers appear on the transcript only when turns were stored, and then every segment has
    // one.
    if (c.labels.empty()) {
      EXPECT_FALSE(t.speakers);
      for (const auto& s : t.segments) EXPECT_FALSE(s.speaker);
    } else {
      ASSERT_TRUE(t.speakers);
      for (const auto& s : t.segments) EXPECT_TRUE(s.speaker);
    }
  }
  // The failure line goes to the diarizer's own target at warn level.
  bool found = false;
  // log_ is cleared at the start of each case, so this scans only the last case's lines, which
  // hold the Nemotron failure.
  for (const auto& line : log_.lines()) {
    if (line.text.starts_with("diarization: Nemotron failed")) {
      EXPECT_EQ(line.target, "dorv_edge_stt::diarize");
      EXPECT_EQ(line.level, spdlog::level::warn);
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

// A diarizer whose session breaks: the first call throws inside the guarded session, which
// poisons its lock, so every later call answers "model lock poisoned".
class BreakingNemotron final : public NemotronBackend {
 public:
  // Counts the call, then runs a lambda inside the guarded session that ignores its session and
  // throws.
  Result<SpeakerActivity> diarize(std::span<const float>) override {
    ++calls;
    return session_.with<SpeakerActivity>([](const OnnxSession&) -> Result<SpeakerActivity> {
      throw std::runtime_error("bad_alloc in the graph");
    });
  }
  int calls = 0;

 private:
  // The session is built from nullptr and an empty list; the throwing lambda never touches it.
  GuardedSession session_{std::make_unique<OnnxSession>(nullptr, std::vector<std::string>{}), "model lock poisoned"};
};

class ThrowingPyannote final : public PyannoteBackend {
 public:
  // Counts the call, then throws a std::length_error whose message appears in the fallback
  // warning.
  std::vector<SpeakerTurn> diarize(std::span<const float>, std::optional<std::int32_t>) override {
    ++calls;
    throw std::length_error("vector too long");
  }
  int calls = 0;
};

// What a diarizer throws never fails the job: Nemotron falls back to pyannote, pyannote to no
// speakers, each with a warning.
TEST_F(PipelineDiarization, ADiarizerThatThrowsNeverFailsTheJob) {
  const std::vector<SpeakerTurn> pyannote_turns = {{0.0f, 20.0f, 0}, {20.0f, 40.0f, 1}};
  auto breaking = std::make_shared<BreakingNemotron>();
  auto good_pyannote = std::make_shared<FakePyannote>(pyannote_turns);
  auto bundle = DiarizerBundle::of(breaking, good_pyannote);
  ASSERT_TRUE(bundle);
  // The throw, then the poisoned lock it leaves: both fall back to pyannote.
  for (const char* cause : {"bad_alloc in the graph", "model lock poisoned"}) {
    SCOPED_TRACE(cause);
    log_.clear();
    const auto events = diarize(&*bundle, std::nullopt);
    ASSERT_EQ(event_names(events).back(), "Completed");
    EXPECT_EQ(log_.texts(), (std::vector<std::string>{"transcribe: diarizing with nemotron",
                                                     std::string("diarization: Nemotron failed (") + cause + ")",
                                                     "transcribe: diarized 2 turns, 2 speaker(s)"}));
    EXPECT_EQ(completed(events).speakers, (std::vector<std::string>{"SPEAKER_00", "SPEAKER_01"}));
  }
  EXPECT_EQ(breaking->calls, 2);
  EXPECT_EQ(good_pyannote->calls, 2);

  // Pyannote throwing as the fallback, and as the chosen backend: no speakers.
  auto throwing = std::make_shared<ThrowingPyannote>();
  // Both cases share the throwing pyannote. In the first, the already-poisoned Nemotron falls back
  // to it; in the second, it is chosen directly with 2 wanted and no Nemotron.
  struct Case {
    std::shared_ptr<NemotronBackend> nemotron;
    std::optional<std::int32_t> wanted;
    std::vector<std::string> log;
  } cases[] = {
      {breaking, std::nullopt,
       {"transcribe: diarizing with nemotron", "diarization: Nemotron failed (model lock poisoned)",
        "diarization: pyannote failed (vector too long)"}},
      {nullptr, 2, {"transcribe: diarizing with pyannote", "diarization: pyannote failed (vector too long)"}},
  };
  for (const auto& c : cases) {
    log_.clear();
    auto only = DiarizerBundle::of(c.nemotron, throwing);
    ASSERT_TRUE(only);
    const auto events = diarize(&*only, c.wanted);
    ASSERT_EQ(event_names(events).back(), "Completed");
    EXPECT_EQ(log_.texts(), c.log);
    // A failed pyannote leaves no speakers and no stored turns, yet the job is Completed.
    EXPECT_FALSE(completed(events).speakers);
    EXPECT_TRUE(stored("d").diarization.empty());
    EXPECT_EQ(stored("d").status, JobStatus::Completed);
  }
  // One throw per case.
  EXPECT_EQ(throwing->calls, 2);
  for (const auto& line : log_.lines()) {
    if (line.text.starts_with("diarization: ")) {
      EXPECT_EQ(line.target, "dorv_edge_stt::diarize");
      EXPECT_EQ(line.level, spdlog::level::warn);
    }
  }
}

TEST_F(PipelineDiarization, SpeakersAreAttributedToTheTranscript) {
  // Chunk 1 (0-30 s) is SPEAKER_07's, chunk 2 SPEAKER_12's.
  auto pyannote = std::make_shared<FakePyannote>(std::vector<SpeakerTurn>{{0.0f, 30.0f, 7}, {30.0f, 40.0f, 12}});
  auto bundle = DiarizerBundle::of(nullptr, pyannote);
  // With only pyannote, it is chosen, and here each chunk's segment takes the speaker of the turn
  // spanning that chunk.
  const auto events = diarize(&*bundle, std::nullopt);
  const Transcript& t = completed(events);
  EXPECT_EQ(t.speakers, (std::vector<std::string>{"SPEAKER_07", "SPEAKER_12"}));
  ASSERT_EQ(t.segments.size(), 2u);
  EXPECT_EQ(t.segments[0].speaker, "SPEAKER_07");
  EXPECT_EQ(t.segments[1].speaker, "SPEAKER_12");
  // Segment ids run on across chunks in the transcript.
  EXPECT_EQ(t.segments[1].id, 1u);
  // job.json keeps per-chunk segments with words and without speakers.
  const Job after = stored("d");
  EXPECT_FALSE(after.chunks[0].segments.at(0).speaker);
  EXPECT_FALSE(after.chunks[0].segments.at(0).words.empty());
  EXPECT_EQ(after.diarization, (std::vector<DiarizationTurn>{{0.0f, 30.0f, "SPEAKER_07"}, {30.0f, 40.0f, "SPEAKER_12"}}));
}

}  // namespace
}  // namespace dorv::stt
