// Recording sessions with a scripted microphone, a real PulseAudio server of the test's own and
// a FakeApp that records events; tray and bar requests are recorded through the recorder's
// dependencies.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <functional>
#include <mutex>
#include <fstream>
#include <future>
#include <thread>

#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/wav.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "recording/mic_capture.hpp"
#include "recording/recorder.hpp"
#include "recording/finalize.hpp"
#include "upload_journal/upload_journal.hpp"
#include "upload_queue/upload_queue.hpp"
#include "detector_helpers.hpp"
#include "recording_helpers.hpp"

namespace fs = std::filesystem;
namespace app = dorv::app;
using dorv::Json;
using dorv::test::best_level;
using dorv::test::sample_count_on_disk;
using dorv::test::ScriptedMic;
using dorv::test::tone_level;
using dorv::test::wait_for_samples_on_disk;
using dorv::test::wait_for_tone_on_disk;
using namespace std::chrono_literals;

namespace {

struct Calls {
  std::mutex mutex;
  std::vector<std::string> list;
  void add(std::string call) {
    std::lock_guard lock(mutex);
    list.push_back(std::move(call));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::exchange(list, {});
  }
};

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class RecordingSession : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok()) << "private pulseaudio did not start";
    fake->set_data_dir(dir.path() / "data");
    deps.start_mic = ScriptedMic::starter(mic);
    deps.set_tray = [this](dorv::shell::AppHandle&, bool on) { calls.add(on ? "tray on" : "tray off"); };
    deps.open_bar = [this](dorv::shell::AppHandle&) { calls.add("bar open"); };
    deps.close_bar = [this](dorv::shell::AppHandle&) { calls.add("bar close"); };
    deps.finalize = [this](dorv::shell::AppHandle&, const app::FinishedRecording& r) {
      calls.add("finalize " + r.id);
      finished.push_back(r);
    };
    // Most tests look at the two capture files afterwards: a merge that fails keeps them.
    deps.merge = keep_both;
  }
  static dorv::Result<std::uint64_t> keep_both(const fs::path&, const fs::path&, const fs::path&) {
    return dorv::Err("test merge: both capture files kept");
  }
  void TearDown() override { dorv::test::pump_main_context(); }

  std::shared_ptr<app::Recorder> make() { return app::Recorder::create(deps); }
  std::string out() const { return (dir.path() / "rec").string(); }

  // The "recording:state" phases emitted so far (after running the queued main-loop work).
  std::vector<std::string> phases() {
    dorv::test::pump_main_context();
    std::vector<std::string> result;
    for (const auto& e : fake->emitted()) {
      if (e.event == app::kRecordingStateEvent) result.push_back(e.payload["phase"].get<std::string>());
    }
    return result;
  }

  dorv::test::PrivatePulse pulse;
  dorv::testing::TempDir dir;
  std::shared_ptr<dorv::shell::testing::FakeApp> fake = dorv::shell::testing::FakeApp::create();
  std::shared_ptr<ScriptedMic> mic = std::make_shared<ScriptedMic>();
  Calls calls;
  std::vector<app::FinishedRecording> finished;
  app::RecorderDeps deps;
};

TEST_F(RecordingSession, StartAndStopWithAWorkingMerge) {
  deps.merge = [](const fs::path& m, const fs::path& s, const fs::path& o) -> dorv::Result<std::uint64_t> {
    EXPECT_TRUE(fs::exists(m) && fs::exists(s));
    std::ofstream(o) << "merged";
    return 6;
  };
  auto recorder = make();
  recorder->add_note("before");
  recorder->set_mic_muted(true);
  auto started = recorder->start(*fake, out(), std::nullopt, "Weekly");
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  EXPECT_EQ(started->dump(), Json({{"session_id", id},
                                   {"wav_path", out() + "/" + id + ".wav"},
                                   {"sample_rate", 16000},
                                   {"channels", 2}})
                                 .dump());
  EXPECT_TRUE(id.starts_with("rec-") && id.size() == 19) << id;
  EXPECT_EQ(recorder->take_notes(), std::vector<std::string>{});  // cleared by the start
  EXPECT_EQ(recorder->mute_state(), Json({{"mic_muted", false}, {"system_muted", false}}));
  auto status = recorder->status();
  EXPECT_EQ(status["phase"], "recording");
  EXPECT_EQ(status["active"], true);
  EXPECT_EQ(status["session_id"], id);
  EXPECT_TRUE(status["started_at_ms"].is_number_unsigned());
  EXPECT_EQ(status["detected_platform"], nullptr);  // no application records a microphone
  std::vector<std::string> keys;
  for (const auto& [key, value] : status.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"active", "phase", "started_at_ms", "session_id", "wav_path",
                                            "detected_platform", "detected_title"}));
  EXPECT_EQ(files_in(out()), (std::vector<std::string>{id + ".mic.wav", id + ".sys.wav"}));
  // A quarter of a second of microphone audio on disk: the running time is at least that.
  ASSERT_TRUE(wait_for_samples_on_disk(fs::path(out()) / (id + ".mic.wav"), 4000));

  auto stopped = recorder->stop(*fake);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ((*stopped)["session_id"], id);
  EXPECT_EQ((*stopped)["bytes"], 6);
  EXPECT_GT((*stopped)["duration_secs"].get<double>(), 0.2);
  EXPECT_EQ(files_in(out()), std::vector<std::string>{id + ".wav"});
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].explicit_title, "Weekly");
  EXPECT_EQ(finished[0].bytes, 6u);
  EXPECT_EQ(phases(), (std::vector<std::string>{"recording", "finalizing", "idle"}));
  EXPECT_EQ(calls.take(), (std::vector<std::string>{"tray on", "bar open", "finalize " + id, "tray off", "bar close"}));
  EXPECT_EQ(recorder->status(), app::idle_recording_state());
  // A stop without a session answers once and announces nothing.
  auto again = recorder->stop(*fake);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "no recording in progress");
  EXPECT_EQ(phases().size(), 3u);
}

// Every way a start can fail: the error, no event, the tray untouched, the recorder idle, and
// only the files the real capture would leave.
TEST_F(RecordingSession, StartFailures) {
  std::ofstream(dir.path() / "a-file") << "x";
  struct Case {
    const char* name;
    std::function<void(ScriptedMic&, app::RecorderDeps&)> arrange;
    std::string output_dir;
    std::string error;
    std::vector<std::string> files;  // suffixes of what stays in the output folder
    std::optional<std::string> blocked;
  };
  const std::string rec = out();
  const Case cases[] = {
      {"blocked", {}, rec, " in a call ", {}, " in a call "},
      {"output folder is a file", {}, (dir.path() / "a-file").string(), "create recordings dir: ", {}},
      {"output folder cannot be created", {}, "/proc/dorv-no-such/rec", "create recordings dir: ", {}},
      {"mic closes", [](ScriptedMic& m, app::RecorderDeps&) { m.ready = ScriptedMic::Ready::Close; },
       rec, "recorder thread aborted before reporting readiness", {}},
      {"mic error", [](ScriptedMic& m, app::RecorderDeps&) { m.ready = ScriptedMic::Ready::Error; },
       rec, "open mic wav: scripted failure", {".mic.wav"}},
      {"mic thread cannot start",
       [](ScriptedMic&, app::RecorderDeps& d) {
         d.start_mic = [](app::MicCaptureRequest) -> dorv::Status { return dorv::Err("spawn mic thread: EAGAIN"); };
       },
       rec, "spawn mic thread: EAGAIN", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(rec);
    auto m = std::make_shared<ScriptedMic>();
    auto d = deps;
    d.start_mic = ScriptedMic::starter(m);
    if (c.arrange) c.arrange(*m, d);
    auto recorder = app::Recorder::create(d);
    if (c.blocked) recorder->set_blocked(*fake, c.blocked);
    calls.take();
    auto started = recorder->start(*fake, c.output_dir, std::nullopt, std::nullopt);
    ASSERT_FALSE(started);
    EXPECT_TRUE(started.error().starts_with(c.error)) << started.error();
    EXPECT_EQ(phases(), std::vector<std::string>{});
    EXPECT_EQ(calls.take(), std::vector<std::string>{});
    EXPECT_FALSE(recorder->is_recording());
    EXPECT_EQ(recorder->status(), app::idle_recording_state());
    auto left = files_in(rec);
    ASSERT_EQ(left.size(), c.files.size()) << ::testing::PrintToString(left);
    for (std::size_t i = 0; i < left.size(); ++i) EXPECT_TRUE(left[i].ends_with(c.files[i])) << left[i];
  }
  EXPECT_TRUE(fs::is_regular_file(dir.path() / "a-file"));
}

TEST_F(RecordingSession, NoSoundServer) {
  dorv::testing::ScopedEnv dead("PULSE_SERVER", "unix:" + (dir.path() / "no-such-socket").string());
  auto recorder = make();
  auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().starts_with("start system-audio capture: connect system-audio monitor: ")) << started.error();
  EXPECT_EQ(mic->starts.load(), 0);
  EXPECT_EQ(files_in(out()), std::vector<std::string>{});
  EXPECT_FALSE(recorder->is_recording());
  EXPECT_EQ(phases(), std::vector<std::string>{});
}

// Every way a stop can fail after it took the session: the error, "finalizing" then "idle",
// the tray switched back, the bar closed, the capture files kept.
TEST_F(RecordingSession, StopFailures) {
  struct Case {
    const char* name;
    ScriptedMic::Stop stop;
    std::string error;
  };
  const Case cases[] = {
      {"not listening", ScriptedMic::Stop::NotListening, "recorder thread is no longer listening"},
      {"reply dropped", ScriptedMic::Stop::DropReply, "recorder thread dropped the reply channel"},
      {"reply error", ScriptedMic::Stop::Error, "wav finalize: scripted failure"},
      {"merge error", ScriptedMic::Stop::Duration, "test merge: both capture files kept"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake->clear();
    fs::remove_all(out());
    auto m = std::make_shared<ScriptedMic>();
    m->stop = c.stop;
    auto d = deps;
    d.start_mic = ScriptedMic::starter(m);
    auto recorder = app::Recorder::create(d);
    auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    const std::string id = (*started)["session_id"];
    calls.take();
    auto stopped = recorder->stop(*fake);
    ASSERT_FALSE(stopped);
    EXPECT_EQ(stopped.error(), c.error);
    EXPECT_EQ(phases(), (std::vector<std::string>{"recording", "finalizing", "idle"}));
    EXPECT_EQ(calls.take(), (std::vector<std::string>{"tray off", "bar close"}));
    EXPECT_EQ(files_in(out()), (std::vector<std::string>{id + ".mic.wav", id + ".sys.wav"}));
    EXPECT_FALSE(recorder->is_recording());
  }
}

TEST_F(RecordingSession, BlockedReasonsAndSecondStart) {
  auto recorder = make();
  recorder->set_blocked(*fake, "   \t");
  EXPECT_EQ(recorder->blocked_reason(), std::nullopt);
  EXPECT_EQ(calls.take(), std::vector<std::string>{});  // nothing set: the bar stays
  recorder->set_blocked(*fake, " busy ");
  EXPECT_EQ(recorder->blocked_reason(), " busy ");
  EXPECT_EQ(calls.take(), std::vector<std::string>{"bar close"});  // idle: the bar closes
  EXPECT_EQ(recorder->start(*fake, out(), std::nullopt, std::nullopt).error(), " busy ");
  recorder->set_blocked(*fake, std::nullopt);

  auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  calls.take();
  recorder->set_mic_muted(true);
  recorder->add_note("kept");
  auto second = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "a recording is already in progress");
  EXPECT_EQ(recorder->mute_state()["mic_muted"], true);
  recorder->set_blocked(*fake, "now blocked");  // while recording: neither stops nor closes
  EXPECT_EQ(calls.take(), std::vector<std::string>{});
  EXPECT_TRUE(recorder->is_recording());
  EXPECT_EQ(recorder->take_notes(), std::vector<std::string>{"kept"});
  EXPECT_EQ(mic->starts.load(), 1);
  auto stopped = recorder->stop(*fake);
  EXPECT_FALSE(stopped);  // the failing test merge
}

TEST_F(RecordingSession, FolderChoice) {
  const fs::path home = dir.path() / "home";
  fs::create_directories(home / ".config");
  dorv::testing::ScopedEnv home_env("HOME", home.string());
  dorv::testing::ScopedEnv config_env("XDG_CONFIG_HOME", (home / ".config").string());
  auto recorder = make();
  auto start_in = [&](std::optional<std::string> output) {
    auto started = recorder->start(*fake, output, std::nullopt, std::nullopt);
    EXPECT_TRUE(started) << started.error();
    if (!started) return fs::path();
    (void)recorder->stop(*fake);
    return fs::path((*started)["wav_path"].get<std::string>()).parent_path();
  };
  // No documents folder: the local data folder's "recordings".
  EXPECT_EQ(start_in(""), dir.path() / "data" / "recordings");
  // The documents folder of user-dirs.dirs, with the product name's first word.
  std::ofstream(home / ".config" / "user-dirs.dirs") << "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n";
  EXPECT_EQ(start_in(std::nullopt), home / "Docs" / "Dorv");
  fake->mutable_context().config.product_name = "  Acme\u00A0Meeting Notes";
  EXPECT_EQ(start_in(std::nullopt), home / "Docs" / "Acme");
  fake->mutable_context().config.product_name = " \t ";
  EXPECT_EQ(start_in(std::nullopt), home / "Docs" / "Dorv");
  // Neither documents nor a local data folder.
  fs::remove(home / ".config" / "user-dirs.dirs");
  fake->set_data_dir({});
  auto started = recorder->start(*fake, std::nullopt, std::nullopt, std::nullopt);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "app local data dir: no data folder in this test");
}

TEST_F(RecordingSession, StartsInTheSameSecondGetDistinctIds) {
  const auto fixed = std::chrono::system_clock::from_time_t(1741943702);
  deps.now = [fixed] { return fixed; };
  auto recorder = make();
  const std::string base = app::session_id_at(fixed);
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    ids.push_back((*started)["session_id"]);
    EXPECT_FALSE(recorder->stop(*fake));  // the failing test merge keeps both files
  }
  EXPECT_EQ(ids, (std::vector<std::string>{base, base + "-2", base + "-3"}));
  EXPECT_EQ(files_in(out()).size(), 6u);  // nothing truncated or replaced
  // A final file of that id alone also counts (the failed stops' markers, which keep their ids
  // taken until a later start finishes them, are cleared first).
  fs::remove_all(out());
  fs::remove_all(dir.path() / "data" / "recordings-in-progress");
  fs::create_directories(out());
  std::ofstream(fs::path(out()) / (base + ".wav")) << "earlier";
  auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started);
  EXPECT_EQ((*started)["session_id"], base + "-2");
  (void)recorder->stop(*fake);
}

// While the microphone has not reported ready, nothing waits for the start.
TEST_F(RecordingSession, StatusAnswersWhileReadinessIsHeld) {
  mic->ready = ScriptedMic::Ready::WhenOpened;
  auto recorder = make();
  auto start = std::async(std::launch::async, [&] { return recorder->start(*fake, out(), std::nullopt, std::nullopt); });
  // However the test ends, the microphone reports ready and the start ends before its future
  // goes (whose destructor would wait for it).
  dorv::testing::OnExit end_start([&] {
    mic->ready_gate.open();
    dorv::testing::wait_or_end_program(start, "the start after the microphone reported ready");
  });
  ASSERT_TRUE(dorv::testing::eventually([&] { return mic->starts.load() != 0; }));
  ASSERT_EQ(mic->starts.load(), 1);
  EXPECT_EQ(recorder->status(), app::idle_recording_state());
  EXPECT_TRUE(recorder->is_recording());
  EXPECT_EQ(recorder->start(*fake, out(), std::nullopt, std::nullopt).error(), "a recording is already in progress");
  EXPECT_EQ(recorder->stop(*fake).error(), "no recording in progress");
  EXPECT_EQ(start.wait_for(0s), std::future_status::timeout);
  mic->ready_gate.open();
  dorv::testing::wait_or_end_program(start, "the start after the microphone reported ready");
  auto started = start.get();
  ASSERT_TRUE(started) << started.error();
  EXPECT_EQ(recorder->status()["phase"], "recording");
  EXPECT_EQ(mic->starts.load(), 1);
  (void)recorder->stop(*fake);
}

// A stop still waiting for the microphone's reply while the next session starts: its idle
// reset must not touch the new session's tray, bar or state.
TEST_F(RecordingSession, IdleResetSkippedForANewerSession) {
  mic->reply_gate.emplace();
  deps.merge = [](const fs::path&, const fs::path&, const fs::path& o) -> dorv::Result<std::uint64_t> {
    std::ofstream(o) << "m";
    return 1;
  };
  auto recorder = make();
  ASSERT_TRUE(recorder->start(*fake, out(), std::nullopt, std::nullopt));
  auto stop = std::async(std::launch::async, [&] { return recorder->stop(*fake); });
  // However the test ends, the microphone answers and the stop ends before its future goes.
  dorv::testing::OnExit end_stop([&] {
    mic->reply_gate->open();
    dorv::testing::wait_or_end_program(stop, "the stop after the microphone answered");
  });
  ASSERT_TRUE(dorv::testing::eventually([&] { return mic->stop_seen.load(); }));
  // The recorder is empty while the first stop waits: a new start succeeds.
  auto second = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  ASSERT_TRUE(second) << second.error();
  calls.take();
  mic->reply_gate->open();
  dorv::testing::wait_or_end_program(stop, "the stop after the microphone answered");
  ASSERT_TRUE(stop.get());
  EXPECT_EQ(phases(), (std::vector<std::string>{"recording", "finalizing", "recording"}));
  auto after = calls.take();
  EXPECT_EQ(std::count(after.begin(), after.end(), "tray off"), 0) << ::testing::PrintToString(after);
  EXPECT_EQ(std::count(after.begin(), after.end(), "bar close"), 0);
  EXPECT_EQ(recorder->status()["session_id"], (*second)["session_id"]);
  ASSERT_TRUE(recorder->stop(*fake));
  EXPECT_EQ(phases().back(), "idle");
}

// The sink goes away mid-session: the system capture fails, and the stop keeps what it
// recorded: the final file is stereo as the start announced, the microphone on the left and the
// system audio until the sink went on the right, silent after it; the failure is in the
// answer, and the finalize seam still tells the front end.
TEST_F(RecordingSession, MicOnlyStopAfterTheSinkIsUnloaded) {
  deps.finalize = app::finalize_recording;  // no queue loaded here: it logs and still tells
  deps.merge = app::merge_stereo_wav;
  pulse.play_tone(440, 60, 0.5);
  auto recorder = make();
  auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  const fs::path mic_file = fs::path(out()) / (id + ".mic.wav");
  const fs::path sys_file = fs::path(out()) / (id + ".sys.wav");
  // Half a second of the tone in the system file before the sink goes.
  ASSERT_TRUE(wait_for_tone_on_disk(sys_file, 440, 8000));
  ASSERT_TRUE(pulse.unload_sink());
  // The loss is announced; the stop comes once the microphone holds more than two seconds and
  // half a second beyond what the system side took (its file's buffer included).
  auto fault_announced = [&] {
    dorv::test::pump_main_context();
    for (const auto& e : fake->emitted()) {
      if (e.event == app::kRecordingStateEvent && e.payload["phase"] == "recording" && e.payload.contains("capture_faults")) {
        return true;
      }
    }
    return false;
  };
  ASSERT_TRUE(dorv::testing::eventually(fault_announced));
  ASSERT_TRUE(wait_for_samples_on_disk(
      mic_file, std::max<std::size_t>(16000 * 5 / 2, sample_count_on_disk(sys_file) + dorv::test::kCaptureBufferSamples + 8000)));
  auto stopped = recorder->stop(*fake);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(files_in(out()), std::vector<std::string>{id + ".wav"});
  const auto final_size = fs::file_size(fs::path(out()) / (id + ".wav"));
  EXPECT_EQ((*stopped)["bytes"], final_size);
  ASSERT_TRUE(stopped->contains("capture_faults")) << *stopped;
  EXPECT_EQ((*stopped)["capture_faults"][0]["side"], "system");
  auto reader = dorv::wav::Reader::open(fs::path(out()) / (id + ".wav"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->format().channels, 2);  // stereo, as announced
  EXPECT_GT(reader->sample_count(), 2u * 16000 * 2);
  std::vector<std::int16_t> frames(reader->sample_count());
  ASSERT_TRUE(reader->read(frames));
  std::vector<std::int16_t> right;
  for (std::size_t i = 1; i < frames.size(); i += 2) right.push_back(frames[i]);
  const double level = best_level(right, 440);
  EXPECT_GT(level, 0.2 * 32767) << "the system audio recorded before the sink went is gone";
  const std::vector<std::int16_t> tail(right.end() - 4000, right.end());
  EXPECT_EQ(std::count(tail.begin(), tail.end(), 0), static_cast<long>(tail.size()));
  dorv::test::pump_main_context();
  int changed = 0;
  for (const auto& e : fake->emitted()) changed += e.event == "upload-queue:changed" && e.payload.is_null();
  EXPECT_EQ(changed, 1);
}

std::vector<std::int16_t> all_samples(const fs::path& path) {
  auto reader = dorv::wav::Reader::open(path);
  EXPECT_TRUE(reader) << path;
  std::vector<std::int16_t> samples(reader ? reader->sample_count() : 0);
  if (reader) {
    EXPECT_TRUE(reader->read(samples));
  }
  return samples;
}

// A tone played into the null sink is in the system file at its level; muting for a while
// replaces whole 20 ms units by zeros without changing the file's length.
TEST_F(RecordingSession, ToneInTheSystemFileAndPartialMute) {
  pulse.play_tone(440, 60, 0.5);
  ASSERT_TRUE(pulse.wait_until_playing("dorv_null"));
  auto recorder = make();
  auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  const fs::path sys_file = fs::path(out()) / (id + ".sys.wav");
  // The first data of an idle null sink come late: the tone is in the file before the mute.
  ASSERT_TRUE(wait_for_tone_on_disk(sys_file, 440));
  // Muted until a second more is on disk. What the capture has taken lies between what is on
  // disk and that plus its file's buffer, so the samples it took while muted lie between
  // `muted_at_least` and `muted_at_most` whatever the machine's load did to the timing.
  constexpr std::size_t buffered = dorv::test::kCaptureBufferSamples;
  const std::size_t before_mute = sample_count_on_disk(sys_file);
  recorder->set_system_muted(true);
  ASSERT_TRUE(wait_for_samples_on_disk(sys_file, before_mute + 16000));
  const std::size_t muted_at_least = sample_count_on_disk(sys_file) - before_mute - buffered;
  recorder->set_system_muted(false);
  const std::size_t muted_at_most = sample_count_on_disk(sys_file) + buffered - before_mute;
  // A second of the tone after the mute.
  ASSERT_TRUE(wait_for_samples_on_disk(sys_file, before_mute + muted_at_most + 16000));
  const auto stop_began = std::chrono::steady_clock::now();
  EXPECT_FALSE(recorder->stop(*fake));  // the failing test merge keeps the files
  RecordProperty("stop_ms", static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                 std::chrono::steady_clock::now() - stop_began).count()));
  auto samples = all_samples(fs::path(out()) / (id + ".sys.wav"));
  ASSERT_GT(samples.size(), 16000u * 2) << "too little system audio";

  // After the lead silence (the time before the sink's first data, which lines the file up with
  // the session's clock), the longest run of zeros is the mute: whole units, as many as the
  // capture took while it was muted.
  std::size_t first_sound = 0;
  while (first_sound < samples.size() && samples[first_sound] == 0) ++first_sound;
  std::size_t best_start = 0, best_len = 0;
  for (std::size_t i = first_sound; i < samples.size();) {
    std::size_t j = i;
    while (j < samples.size() && samples[j] == 0) ++j;
    if (j - i > best_len) {
      best_len = j - i;
      best_start = i;
    }
    i = j + 1;
  }
  EXPECT_EQ(best_len % 320, 0u) << best_len;
  EXPECT_GE(best_len, muted_at_least);
  EXPECT_LE(best_len, muted_at_most);
  // After the mute, a tone of 440 Hz at half the full scale, and nothing at 1 kHz.
  const std::size_t window = 8000;
  ASSERT_GT(samples.size(), best_start + best_len + window + 1600);
  const std::size_t after = best_start + best_len + 1600;
  const double level = tone_level(samples, after, window, 440);
  RecordProperty("tone_level", static_cast<int>(level));
  RecordProperty("mute_samples", static_cast<int>(best_len));
  EXPECT_NEAR(level, 0.5 * 32767, 0.1 * 32767) << level;
  EXPECT_LT(tone_level(samples, after, window, 1000), 0.02 * 32767);
}

// The real stop: the two captures merged into "{id}.wav" (the tone on the right), the sources
// deleted, the recording pending in the queue with its "enqueued" line, the front end told.
// Loads the upload queue and journal: run alone (see `passes_in_own_process`).
TEST(RecordingSessionAlone, RealStopMergesAndQueuesTheRecording) {
  EXPECT_TRUE(dorv::test::passes_in_own_process("RecordingSession", "RealStopMergesAndQueuesTheRecording"));
}

TEST_F(RecordingSession, DISABLED_RealStopMergesAndQueuesTheRecording) {
  app::load_upload_queue(*fake);
  app::open_upload_journal(*fake);
  pulse.play_tone(440, 60, 0.5);
  deps.merge = app::merge_stereo_wav;
  deps.finalize = app::finalize_recording;
  auto recorder = make();
  auto started = recorder->start(*fake, out(), std::nullopt, "Tone");
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  // More than two seconds in the file, and half a second of the tone on the system side.
  ASSERT_TRUE(wait_for_samples_on_disk(fs::path(out()) / (id + ".mic.wav"), 16000 * 5 / 2));
  ASSERT_TRUE(wait_for_tone_on_disk(fs::path(out()) / (id + ".sys.wav"), 440, 8000));
  auto stopped = recorder->stop(*fake);
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_EQ(files_in(out()), std::vector<std::string>{id + ".wav"});
  const fs::path final_path = fs::path(out()) / (id + ".wav");
  EXPECT_EQ((*stopped)["bytes"], fs::file_size(final_path));

  auto reader = dorv::wav::Reader::open(final_path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->format().channels, 2);
  const auto frames = all_samples(final_path);
  std::vector<std::int16_t> right;
  for (std::size_t i = 1; i < frames.size(); i += 2) right.push_back(frames[i]);
  ASSERT_GT(right.size(), 16000u * 2);
  // The system capture starts late and ends early (its side is padded with zeros): the
  // loudest window of the right channel carries the tone.
  EXPECT_NEAR(best_level(right, 440), 0.5 * 32767, 0.1 * 32767);

  auto queued = app::upload_queue_entries();
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0].id, id);
  EXPECT_EQ(queued[0].wav_path, final_path.string());
  EXPECT_EQ(queued[0].bytes, fs::file_size(final_path));
  EXPECT_EQ(queued[0].explicit_title, "Tone");
  EXPECT_EQ(queued[0].status, app::UploadStatus::Pending);
  auto journal = app::read_journal(*app::upload_journal_path(), 10);
  ASSERT_TRUE(journal && journal->size() == 1u);
  EXPECT_EQ((*journal)[0].event, app::JournalEventKind::Enqueued);
  dorv::test::pump_main_context();
  int changed = 0;
  for (const auto& e : fake->emitted()) changed += e.event == "upload-queue:changed" && e.payload.is_null();
  EXPECT_EQ(changed, 1);
}

TEST_F(RecordingSession, StopRightAfterStartLeavesValidFiles) {
  auto recorder = make();
  auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  EXPECT_FALSE(recorder->stop(*fake));  // the failing test merge keeps the files
  for (const char* suffix : {".sys.wav", ".mic.wav"}) {
    auto reader = dorv::wav::Reader::open(fs::path(out()) / (id + suffix));
    ASSERT_TRUE(reader) << suffix << ": " << reader.error();
    EXPECT_FALSE(reader->truncated()) << suffix;
    EXPECT_EQ(reader->format().sample_rate, 16000u);
    EXPECT_EQ(reader->sample_count() * 2 + 44, fs::file_size(fs::path(out()) / (id + suffix))) << suffix;
  }
}

// The capture's own failure texts, which the session wraps or logs.
TEST_F(RecordingSession, SystemAudioFailureTexts) {
  auto muted = std::make_shared<std::atomic<bool>>(false);
  const fs::path taken = dir.path() / "taken.sys.wav";
  std::ofstream(taken) << "an earlier recording";
  auto refused = app::start_system_audio(taken, muted);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "open system wav: File exists");
  EXPECT_EQ(fs::file_size(taken), 20u);  // never truncated

  std::atomic<bool> faulted{false};
  auto capture = app::start_system_audio(dir.path() / "s.sys.wav", muted,
                                         {.on_fault = [&](const std::string&) { faulted.store(true); }});
  ASSERT_TRUE(capture) << capture.error();
  // Some data in the file, then the sink goes; the stop comes once the capture has noticed.
  const bool recorded = wait_for_samples_on_disk(dir.path() / "s.sys.wav", 1);
  const bool unloaded = recorded && pulse.unload_sink();
  const bool noticed = unloaded && dorv::testing::eventually([&] { return faulted.load(); });
  auto outcome = app::stop_system_audio(std::move(*capture));
  ASSERT_TRUE(recorded && unloaded && noticed) << recorded << unloaded << noticed;
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("system-audio read: ")) << outcome.error();
  // The dropped writer still completed the header.
  auto reader = dorv::wav::Reader::open(dir.path() / "s.sys.wav");
  ASSERT_TRUE(reader) << reader.error();
  EXPECT_FALSE(reader->truncated());
}

// A recorder dropped while recording (the program ends) stops its captures and leaves complete
// files.
TEST_F(RecordingSession, ARecorderDroppedWhileRecordingEndsItsCaptures) {
  std::string id;
  {
    auto recorder = make();
    auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    id = (*started)["session_id"];
    // Both files hold data, so that completing them means something.
    for (const char* suffix : {".sys.wav", ".mic.wav"}) {
      ASSERT_TRUE(wait_for_samples_on_disk(fs::path(out()) / (id + suffix), 1)) << suffix;
    }
  }
  dorv::test::pump_main_context();
  for (const char* suffix : {".sys.wav", ".mic.wav"}) {
    const fs::path path = fs::path(out()) / (id + suffix);
    // The microphone thread finishes its file once the stop channel closes.
    auto complete = [&] {
      auto r = dorv::wav::Reader::open(path);
      return r && r->sample_count() * 2 + 44 == fs::file_size(path);
    };
    EXPECT_TRUE(dorv::testing::eventually(complete)) << suffix;
    auto reader = dorv::wav::Reader::open(path);
    ASSERT_TRUE(reader) << suffix;
    EXPECT_EQ(reader->sample_count() * 2 + 44, fs::file_size(path)) << suffix;
  }
}

// The whole recorder with the real microphone (ALSA "default" through the PulseAudio plug-in)
// and the real system capture: two capture files while it runs, then one stereo file with the
// microphone's 1 kHz on the left and the speakers' 440 Hz on the right.
TEST_F(RecordingSession, RealMicrophoneAndSystemAudioEndToEnd) {
  ASSERT_TRUE(pulse.add_mic_feed());
  pulse.play_tone(1000, 60, 0.5, "dorv_mic_feed");
  pulse.play_tone(440, 60, 0.5);
  deps.start_mic = app::start_mic_capture;
  deps.merge = app::merge_stereo_wav;
  auto recorder = make();
  const auto start_called = std::chrono::steady_clock::now();
  auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  const auto start_returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  EXPECT_EQ(files_in(out()), (std::vector<std::string>{id + ".mic.wav", id + ".sys.wav"}));
  // More than two seconds of the microphone, and half a second of each tone on its side.
  ASSERT_TRUE(wait_for_samples_on_disk(fs::path(out()) / (id + ".mic.wav"), 16000 * 5 / 2));
  ASSERT_TRUE(wait_for_tone_on_disk(fs::path(out()) / (id + ".mic.wav"), 1000, 8000));
  ASSERT_TRUE(wait_for_tone_on_disk(fs::path(out()) / (id + ".sys.wav"), 440, 8000));
  const auto stop_called = std::chrono::steady_clock::now();
  auto stopped = recorder->stop(*fake);
  const auto stop_returned = std::chrono::steady_clock::now();
  ASSERT_TRUE(stopped) << stopped.error();
  // The running time lies between the start's answer and the stop's call at least, and the
  // start's call and the stop's answer at most.
  auto seconds = [](auto d) { return std::chrono::duration<double>(d).count(); };
  EXPECT_GE((*stopped)["duration_secs"].get<double>(), seconds(stop_called - start_returned));
  EXPECT_LE((*stopped)["duration_secs"].get<double>(), seconds(stop_returned - start_called));
  const fs::path final_path = fs::path(out()) / (id + ".wav");
  EXPECT_EQ(files_in(out()), std::vector<std::string>{id + ".wav"});

  auto reader = dorv::wav::Reader::open(final_path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->format().channels, 2);
  EXPECT_EQ(reader->format().sample_rate, 16000u);
  const auto frames = all_samples(final_path);
  std::vector<std::int16_t> channel[2];
  for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
    channel[0].push_back(frames[i]);
    channel[1].push_back(frames[i + 1]);
  }
  // A fresh server's null sink delivers its monitor's first block up to ~2 s late, so the
  // microphone file can be shorter than the session.
  ASSERT_GT(channel[0].size(), 16000u * 2);
  // The loudest half second of each side carries its own tone and not the other's.
  EXPECT_GT(best_level(channel[0], 1000), 0.2 * 32767);
  EXPECT_LT(best_level(channel[0], 440), 0.02 * 32767);
  EXPECT_GT(best_level(channel[1], 440), 0.2 * 32767);
  EXPECT_LT(best_level(channel[1], 1000), 0.02 * 32767);
}

// A microphone that stops delivering (its source suspended under the stream) does not hold
// up the stop, and the files stay valid.
TEST_F(RecordingSession, AStalledMicrophoneStreamStillStops) {
  ASSERT_TRUE(pulse.add_mic_feed());
  pulse.play_tone(1000, 60, 0.5, "dorv_mic_feed");
  deps.start_mic = app::start_mic_capture;
  deps.merge = app::merge_stereo_wav;
  auto recorder = make();
  auto started = recorder->start(*fake, out(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  // The stream delivers the tone before its source is suspended.
  ASSERT_TRUE(wait_for_tone_on_disk(fs::path(out()) / (id + ".mic.wav"), 1000));
  ASSERT_TRUE(dorv::test::pactl({"suspend-source", "dorv_mic", "1"}));
  // Gives the stream time to run dry, so that the stop meets a capture with nothing more to
  // come (a stop that waited for data would then hang); not a wait for a state, and the stop
  // passes however long it lasts.
  std::this_thread::sleep_for(1500ms);
  auto stop = std::async(std::launch::async, [&] { return recorder->stop(*fake); });
  dorv::testing::wait_or_end_program(stop, "the stop of the stalled microphone stream");
  auto stopped = stop.get();
  ASSERT_TRUE(stopped) << stopped.error();
  auto reader = dorv::wav::Reader::open(fs::path(out()) / (id + ".wav"));
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->sample_count() * 2 + 44, fs::file_size(fs::path(out()) / (id + ".wav")));
}

}  // namespace
