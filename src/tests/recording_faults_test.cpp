// Recording sessions while the sound server misbehaves, on a PulseAudio server of the test's
// own with real tones: the server killed mid-capture, the output changed, suspended or
// unloaded, one burst recorded by both captures, a same-second start in another folder, and a
// program killed mid-session whose files the next start finishes.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <cstdlib>
#include <fstream>
#include <future>
#include <string_view>
#include <thread>

#include "dorv/common/child_process.hpp"
#include "dorv/common/testing/eventually.hpp"
#include "dorv/common/testing/log_capture.hpp"
#include "dorv/common/testing/runnable_time.hpp"
#include "dorv/common/testing/scoped.hpp"
#include "dorv/common/wav.hpp"
#include "dorv/shell/testing/fake_app.hpp"
#include "recording/interrupted.hpp"
#include "recording/recorder.hpp"
#include "upload_journal/upload_journal.hpp"
#include "upload_queue/upload_queue.hpp"
#include "recording_helpers.hpp"

namespace fs = std::filesystem;
namespace app = dorv::app;
using dorv::Json;
using dorv::test::best_level;
using dorv::test::sample_count_on_disk;
using dorv::test::samples_on_disk;
using dorv::test::ScriptedMic;
using dorv::test::wait_for_samples_on_disk;
using dorv::test::wait_for_tone_on_disk;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

namespace {

std::vector<std::string> files_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

struct Stereo {
  std::vector<std::int16_t> left, right;
};

Stereo read_stereo(const fs::path& path) {
  Stereo out;
  auto reader = dorv::wav::Reader::open(path);
  EXPECT_TRUE(reader) << path << ": " << (reader ? "" : reader.error());
  if (!reader) return out;
  EXPECT_EQ(reader->format().channels, 2) << path;
  std::vector<std::int16_t> all(reader->sample_count());
  EXPECT_TRUE(reader->read(all));
  for (std::size_t i = 0; i + 1 < all.size(); i += 2) {
    out.left.push_back(all[i]);
    out.right.push_back(all[i + 1]);
  }
  return out;
}

// The index of the first sample at or after `from` whose magnitude passes `threshold`.
std::optional<std::size_t> onset(const std::vector<std::int16_t>& s, std::size_t from, int threshold) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (std::abs(static_cast<int>(s[i])) > threshold) return i;
  }
  return std::nullopt;
}

std::vector<std::int16_t> tone(double hz, double seconds, double amplitude) {
  std::vector<std::int16_t> out(static_cast<std::size_t>(seconds * 16000));
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::int16_t>(std::lround(amplitude * 32767 * std::sin(2 * M_PI * hz * i / 16000)));
  }
  return out;
}

// Half a second of silence, then `burst_ms` of a loud 1 kHz, then a little silence: a clear
// onset whatever the player's start-up.
std::vector<std::int16_t> burst(int burst_ms = 60) {
  std::vector<std::int16_t> out(8000, 0);
  auto loud = tone(1000, burst_ms / 1000.0, 0.8);
  out.insert(out.end(), loud.begin(), loud.end());
  out.resize(out.size() + 4000, 0);
  return out;
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto s = [](timeval t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return s(usage.ru_utime) + s(usage.ru_stime);
}

class RecordingFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(pulse.ok()) << "private pulseaudio did not start";
    fake->set_data_dir(dir.path() / "data");
    deps.start_mic = ScriptedMic::starter(mic);
    deps.set_tray = [](dorv::shell::AppHandle&, bool) {};
    deps.open_bar = [](dorv::shell::AppHandle&) {};
    deps.close_bar = [](dorv::shell::AppHandle&) {};
    deps.finalize = [this](dorv::shell::AppHandle&, const app::FinishedRecording& r) { finished.push_back(r); };
    deps.merge = app::merge_stereo_wav;
  }
  void TearDown() override { dorv::test::pump_main_context(); }

  std::shared_ptr<app::Recorder> make() { return app::Recorder::create(deps); }
  fs::path out() const { return dir.path() / "rec"; }

  // The "recording:state" payloads emitted so far.
  std::vector<Json> states() {
    dorv::test::pump_main_context();
    std::vector<Json> result;
    for (const auto& e : fake->emitted()) {
      if (e.event == app::kRecordingStateEvent) result.push_back(e.payload);
    }
    return result;
  }
  // The sides named by the capture faults of the last recording state that has any.
  std::vector<std::string> faulted_sides() {
    std::vector<std::string> sides;
    for (const auto& state : states()) {
      if (!state.contains("capture_faults")) continue;
      sides.clear();
      for (const auto& fault : state["capture_faults"]) sides.push_back(fault["side"]);
    }
    std::sort(sides.begin(), sides.end());
    return sides;
  }

  dorv::test::PrivatePulse pulse;
  dorv::testing::TempDir dir;
  std::shared_ptr<dorv::shell::testing::FakeApp> fake = dorv::shell::testing::FakeApp::create();
  std::shared_ptr<ScriptedMic> mic = std::make_shared<ScriptedMic>();
  std::vector<app::FinishedRecording> finished;
  app::RecorderDeps deps;
};

// The sound server dies mid-session: both captures end as lost (one log line each, the state
// says so at once), no thread spins, the stop answers what was written, and the final file
// is the stereo merge of what both recorded.
TEST_F(RecordingFaults, TheSoundServerDiesMidCapture) {
  ASSERT_TRUE(pulse.add_mic_feed());
  pulse.play(tone(1000, 20, 0.5), "dorv_mic_feed");
  pulse.play(tone(440, 20, 0.5), "dorv_null");
  // Both players play before the session starts, and both tones are on disk before the kill.
  // A fixed wait is not enough: on a loaded machine a player took 1.4-4.8 s to connect, until
  // it does the null sink feeds its monitor nothing, and after it the sink's render-ahead
  // holds its monitor back (see `wait_for_tone_on_disk`).
  ASSERT_TRUE(pulse.wait_until_playing("dorv_mic_feed"));
  ASSERT_TRUE(pulse.wait_until_playing("dorv_null"));
  dorv::testing::LogCapture log({"dorv_desktop_lib::recording", "dorv_desktop_lib::recording::wav"});
  deps.start_mic = app::start_mic_capture;
  auto recorder = make();
  const auto began = Clock::now();
  auto started = recorder->start(*fake, out().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  // More than a second of microphone audio taken before the kill (its running time below is
  // what its file holds), and both tones on disk.
  ASSERT_TRUE(wait_for_samples_on_disk(out() / (id + ".mic.wav"), 20000));
  ASSERT_TRUE(wait_for_tone_on_disk(out() / (id + ".mic.wav"), 1000));
  ASSERT_TRUE(wait_for_tone_on_disk(out() / (id + ".sys.wav"), 440));
  pulse.kill_server();
  const auto killed = Clock::now();
  // Both sides report their loss on their own, without a stop.
  EXPECT_TRUE(dorv::testing::eventually([&] { return faulted_sides().size() >= 2; }));
  EXPECT_EQ(faulted_sides(), (std::vector<std::string>{"microphone", "system"}));
  // Nothing spins on the dead connection. The span is a measure, not a wait for a state: idle
  // threads use next to no CPU however long it lasts on a loaded machine, and a spinning thread
  // wants a processor (is on one or queued for one) the whole span, however small its share of
  // a loaded machine's processors.
  const double cpu_before = cpu_seconds();
  const auto runnable_before = dorv::testing::runnable_seconds_by_thread();
  ASSERT_FALSE(runnable_before.empty()) << "/proc/self/task/*/schedstat is not readable";
  std::this_thread::sleep_for(2000ms);
  const double cpu_used = cpu_seconds() - cpu_before;
  const double most_runnable =
      dorv::testing::most_runnable_seconds(runnable_before, dorv::testing::runnable_seconds_by_thread());
  RecordProperty("cpu_ms_in_2s_after_kill", static_cast<int>(cpu_used * 1000));
  RecordProperty("most_runnable_ms_in_2s_after_kill", static_cast<int>(most_runnable * 1000));
  EXPECT_LT(cpu_used, 0.5) << "a capture thread spins after the server died";
  EXPECT_LT(most_runnable, 1.0) << "a thread wanted a processor for " << most_runnable
                                << " s of the 2 s after the server died: it spins";

  auto stop = std::async(std::launch::async, [&] { return recorder->stop(*fake); });
  dorv::testing::wait_or_end_program(stop, "the stop after the sound server died");
  auto stopped = stop.get();
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(stopped->contains("capture_faults")) << *stopped;
  EXPECT_EQ(files_in(out()), std::vector<std::string>{id + ".wav"});
  auto merged = read_stereo(out() / (id + ".wav"));
  // The microphone's running time is what its file holds, not the session's wall time.
  const double alive = std::chrono::duration<double>(killed - began).count();
  const double duration = (*stopped)["duration_secs"];
  EXPECT_LT(duration, alive + 0.3) << "the duration counts time after the microphone was lost";
  EXPECT_GT(duration, 1.0);
  EXPECT_GE(merged.left.size() / 16000.0, duration - 0.05);
  // Tenth-of-a-second windows: a player that falls behind under load leaves short holes in its
  // tone, and the tone's phase jumps at each; a half-second window straddling a few of them
  // can measure well under the tone's level though every sample the server sent is in the file.
  EXPECT_GT(best_level(merged.left, 1000, 0, 1600), 0.2 * 32767);
  EXPECT_GT(best_level(merged.right, 440, 0, 1600), 0.2 * 32767);
  // One line per lost side.
  int lost_lines = 0;
  for (const auto& line : log.lines()) {
    lost_lines += line.text.find("device lost") != std::string::npos ||
                  line.text.find("system-audio capture: system-audio read") != std::string::npos;
  }
  EXPECT_EQ(lost_lines, 2) << ::testing::PrintToString(log.texts());
  EXPECT_TRUE(recorder->status()["phase"] == "idle");
  EXPECT_EQ(states().back()["phase"], "idle");
}

// The output the system capture records is removed mid-session: what it recorded stays as the
// right channel of a stereo file, silent from where it stopped; the person is told when.
TEST_F(RecordingFaults, TheSystemSideEndsEarlyAndIsKept) {
  pulse.play(tone(440, 60, 0.5), "dorv_null");
  ASSERT_TRUE(pulse.wait_until_playing("dorv_null"));  // see TheSoundServerDiesMidCapture
  auto recorder = make();
  const auto began = Clock::now();
  auto started = recorder->start(*fake, out().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const auto start_returned = Clock::now();
  const std::string id = (*started)["session_id"];
  // The half-second windows the check below looks at: a player that falls behind under load
  // leaves holes in its tone, and a tenth of a second of it may be all the file has yet.
  ASSERT_TRUE(wait_for_tone_on_disk(out() / (id + ".sys.wav"), 440, 8000));
  const auto unloading = Clock::now();
  ASSERT_TRUE(pulse.unload_sink());
  EXPECT_TRUE(dorv::testing::eventually([&] { return !faulted_sides().empty(); }));
  const auto seen = Clock::now();
  EXPECT_EQ(faulted_sides(), std::vector<std::string>{"system"});
  // The microphone goes on: the stop comes once it holds more than three seconds and half a
  // second beyond where the system side stopped (its file's buffer included), so the final
  // file has a silent stretch on the right to look at.
  std::uint64_t fault_ms = 0;
  for (const auto& state : states()) {
    if (state.contains("capture_faults")) fault_ms = state["capture_faults"][0]["at_ms"].get<std::uint64_t>();
  }
  ASSERT_TRUE(wait_for_samples_on_disk(
      out() / (id + ".mic.wav"),
      std::max<std::size_t>({16000 * 3 + 1600, fault_ms * 16 + 1600 + 8000,
                             sample_count_on_disk(out() / (id + ".sys.wav")) + dorv::test::kCaptureBufferSamples + 8000})));
  auto stopped = recorder->stop(*fake);
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(stopped->contains("capture_faults"));
  // The fault's time after the session's start (taken inside `start`): between the unload and
  // the moment the test saw the fault.
  const auto at_ms = (*stopped)["capture_faults"][0]["at_ms"].get<std::uint64_t>();
  auto ms = [](Clock::duration d) { return std::chrono::duration_cast<std::chrono::milliseconds>(d).count(); };
  EXPECT_GE(static_cast<long long>(at_ms), ms(unloading - start_returned));
  EXPECT_LE(static_cast<long long>(at_ms), ms(seen - began));
  EXPECT_EQ(files_in(out()), std::vector<std::string>{id + ".wav"});
  auto merged = read_stereo(out() / (id + ".wav"));
  ASSERT_GT(merged.left.size(), 16000u * 3);
  EXPECT_EQ(merged.left.size(), merged.right.size());
  // The tone until the sink went, silence after it.
  const std::size_t cut = at_ms * 16;
  EXPECT_GT(best_level(std::vector<std::int16_t>(merged.right.begin(), merged.right.begin() + cut), 440), 0.2 * 32767);
  const std::vector<std::int16_t> after(merged.right.begin() + cut + 1600, merged.right.end());
  EXPECT_EQ(std::count(after.begin(), after.end(), 0), static_cast<long>(after.size()));
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0].bytes, fs::file_size(out() / (id + ".wav")));
}

// One burst lands on both channels of the final file within 20 ms, also after the output
// was suspended for a second mid-session (each side's gap is padded where it occurred, not
// at the end).
//
// The microphone records the output's monitor too (the default source set to it), so the
// same rendered samples reach both captures at once and the offset in the file is the two
// captures' own clocks. A rig that feeds them through two paths measures its own skew
// instead: a remapped source delivers one fragment (20 ms) later than its master, and the
// two slaves of a combined sink start out of step until the sink's first resync.
TEST_F(RecordingFaults, ABurstLandsOnBothChannelsTogether) {
  ASSERT_TRUE(pulse.pactl({"set-default-source", "dorv_null.monitor"}));
  deps.start_mic = app::start_mic_capture;
  auto recorder = make();
  const auto began = Clock::now();
  auto started = recorder->start(*fake, out().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  const fs::path files[] = {out() / (id + ".mic.wav"), out() / (id + ".sys.wav")};
  const int threshold = static_cast<int>(0.3 * 32767);
  // Both captures past their first half second (each holds it to place its start) before the
  // burst, and each burst on disk in both files before the test goes on.
  auto both_hold = [&](std::size_t count) {
    for (const auto& file : files) {
      if (!wait_for_samples_on_disk(file, count)) return false;
    }
    return true;
  };
  auto burst_on_disk = [&](std::size_t from) {
    return dorv::testing::eventually(
        [&] {
          for (const auto& file : files) {
            if (!onset(samples_on_disk(file), from, threshold)) return false;
          }
          return true;
        },
        dorv::testing::kEventuallyLimit, 50ms);
  };
  ASSERT_TRUE(both_hold(16000));
  pulse.play(burst(), "dorv_null");
  ASSERT_TRUE(burst_on_disk(0));
  ASSERT_TRUE(pulse.pactl({"suspend-sink", "dorv_null", "1"}));
  // How long the output stays suspended, not a wait for a state: it only has to last well
  // over the 400 ms the length check below allows, and a longer one (a loaded machine) only
  // makes a missing gap plainer.
  std::this_thread::sleep_for(1000ms);
  ASSERT_TRUE(pulse.pactl({"suspend-sink", "dorv_null", "0"}));
  // Data back on both sides, the gap padded and a second past the resume on the session's
  // clock, before the second burst: each side has placed its data after the gap (a new half-
  // second window) well before the burst comes.
  const auto resumed_at = static_cast<std::size_t>(std::chrono::duration<double>(Clock::now() - began).count() * 16000);
  ASSERT_TRUE(both_hold(resumed_at + 16000));
  std::size_t first_burst = 0;
  for (const auto& file : files) first_burst = std::max(first_burst, *onset(samples_on_disk(file), 0, threshold));
  pulse.play(burst(), "dorv_null");
  ASSERT_TRUE(burst_on_disk(first_burst + 16000));
  const double session_ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
  auto stopped = recorder->stop(*fake);
  ASSERT_TRUE(stopped) << stopped.error();
  auto merged = read_stereo(out() / (id + ".wav"));
  std::size_t from = 0;
  for (int n = 0; n < 2; ++n) {
    SCOPED_TRACE(n == 0 ? "first burst" : "burst after the suspension");
    auto left = onset(merged.left, from, threshold);
    auto right = onset(merged.right, from, threshold);
    ASSERT_TRUE(left && right) << "burst missing: left " << left.has_value() << ", right " << right.has_value();
    const long offset = static_cast<long>(*left) - static_cast<long>(*right);
    RecordProperty(n == 0 ? "offset_samples_first" : "offset_samples_second", static_cast<int>(offset));
    EXPECT_LE(std::abs(offset), 320) << "channels " << offset / 16.0 << " ms apart";
    from = std::max(*left, *right) + 16000;
  }
  // The suspended second is in the file on both sides, padded where it occurred: each side
  // holds at least as long as the session ran until the stop (one second missing would
  // show), and the bursts line up after it as before it.
  RecordProperty("file_ms_beyond_the_stop", static_cast<int>(merged.right.size() / 16.0 - session_ms));
  EXPECT_GT(merged.right.size() / 16.0, session_ms - 400);
}

// The default output changes mid-meeting (a headset plugged in): the system side follows it
// and records what plays there.
TEST_F(RecordingFaults, TheSystemSideFollowsTheDefaultOutput) {
  ASSERT_TRUE(pulse.pactl({"load-module", "module-null-sink", "sink_name=dorv_headset"}));
  dorv::testing::LogCapture log({"dorv_desktop_lib::recording"});
  auto recorder = make();
  auto started = recorder->start(*fake, out().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  const std::string id = (*started)["session_id"];
  const fs::path sys_file = out() / (id + ".sys.wav");
  // The old output recorded for a while (data on disk), then the change, followed once the
  // capture says so, and a tone on the new output until the half-second windows below hold it.
  ASSERT_TRUE(wait_for_samples_on_disk(sys_file, 1));
  ASSERT_TRUE(pulse.pactl({"set-default-sink", "dorv_headset"}));
  auto followed = [&] {
    for (const auto& text : log.texts()) {
      if (text.find("follows the default output") != std::string::npos) return true;
    }
    return false;
  };
  ASSERT_TRUE(dorv::testing::eventually(followed));
  pulse.play(tone(440, 60, 0.5), "dorv_headset");
  ASSERT_TRUE(wait_for_tone_on_disk(sys_file, 440, 8000));
  auto stopped = recorder->stop(*fake);
  ASSERT_TRUE(stopped) << stopped.error();
  auto merged = read_stereo(out() / (id + ".wav"));
  EXPECT_GT(best_level(merged.right, 440), 0.2 * 32767) << "the system side records the old output";
  int follows = 0;
  for (const auto& text : log.texts()) follows += text.find("follows the default output") != std::string::npos;
  EXPECT_EQ(follows, 1);
  EXPECT_FALSE(stopped->contains("capture_faults"));
}

// The output is suspended and the stop comes: it answers while the output is still suspended
// (it does not wait for data that cannot come), and the system file is complete.
TEST_F(RecordingFaults, StopWhileTheOutputIsSuspended) {
  auto recorder = make();
  auto started = recorder->start(*fake, out().string(), std::nullopt, std::nullopt);
  ASSERT_TRUE(started) << started.error();
  // The capture has taken data before the output goes.
  ASSERT_TRUE(wait_for_samples_on_disk(out() / ((*started)["session_id"].get<std::string>() + ".sys.wav"), 1));
  ASSERT_TRUE(pulse.pactl({"suspend-sink", "dorv_null", "1"}));
  // Gives what the server sent before the suspension time to arrive, so that the stop meets a
  // stream with nothing more to come (a stop that waited for data would then hang); not a wait
  // for a state, and the stop passes however long it lasts.
  std::this_thread::sleep_for(500ms);
  const auto began = Clock::now();
  auto stop = std::async(std::launch::async, [&] { return recorder->stop(*fake); });
  // Resumed in any case after a minute, so a stop that waits for the output ends too.
  const bool while_suspended = stop.wait_for(60s) == std::future_status::ready;
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - began);
  EXPECT_TRUE(pulse.pactl({"suspend-sink", "dorv_null", "0"}));
  dorv::testing::wait_or_end_program(stop, "the stop after the output was resumed");
  auto stopped = stop.get();
  RecordProperty("stop_ms", static_cast<int>(took.count()));
  EXPECT_TRUE(while_suspended) << "the stop waited for the suspended output";
  ASSERT_TRUE(stopped) << stopped.error();
  const fs::path final_path = fs::path((*stopped)["wav_path"].get<std::string>());
  auto reader = dorv::wav::Reader::open(final_path);
  ASSERT_TRUE(reader);
  EXPECT_EQ(reader->format().channels, 2);
  EXPECT_FALSE(reader->truncated());
}

// Two starts in the same second in two folders: two ids, two queue entries.
// Loads the upload queue and journal: run alone (see `passes_in_own_process`).
TEST(RecordingFaultsAlone, SameSecondStartsInTwoFoldersKeepBothQueueEntries) {
  EXPECT_TRUE(dorv::test::passes_in_own_process("RecordingFaults", "SameSecondStartsInTwoFoldersKeepBothQueueEntries"));
}

TEST_F(RecordingFaults, DISABLED_SameSecondStartsInTwoFoldersKeepBothQueueEntries) {
  app::load_upload_queue(*fake);
  app::open_upload_journal(*fake);
  deps.finalize = app::finalize_recording;
  const auto fixed = std::chrono::system_clock::from_time_t(1741943702);
  deps.now = [fixed] { return fixed; };
  auto recorder = make();
  std::vector<std::string> ids;
  for (const char* folder : {"a", "b"}) {
    auto started = recorder->start(*fake, (dir.path() / folder).string(), std::nullopt, std::nullopt);
    ASSERT_TRUE(started) << started.error();
    ids.push_back((*started)["session_id"]);
    // Some audio in the session before its stop.
    ASSERT_TRUE(wait_for_samples_on_disk(dir.path() / folder / (ids.back() + ".mic.wav"), 1));
    ASSERT_TRUE(recorder->stop(*fake));
  }
  const std::string base = app::session_id_at(fixed);
  EXPECT_EQ(ids, (std::vector<std::string>{base, base + "-2"}));
  auto entries = app::upload_queue_entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].wav_path, (dir.path() / "a" / (base + ".wav")).string());
  EXPECT_EQ(entries[1].wav_path, (dir.path() / "b" / (base + "-2.wav")).string());
}

// The test seam swaps the process recorder's dependencies in place: whoever holds the
// recorder keeps a live object.
TEST(RecordingProcessRecorder, ReplacingTheDependenciesKeepsTheRecorder) {
  auto held = app::process_recorder().shared_from_this();
  auto deps = app::RecorderDeps::program();
  deps.start_mic = ScriptedMic::starter(std::make_shared<ScriptedMic>());
  app::set_process_recorder_deps(deps);
  EXPECT_EQ(app::process_recorder().shared_from_this(), held);
  EXPECT_EQ(held.use_count(), 2);  // ours and the process's: nothing else was made
}

// ---- a program killed mid-session -------------------------------------------------------

// The child: records into the folder of DORV_INTERRUPTED_DIR (real system audio, a scripted
// microphone) until it is killed. Run only by the test below.
TEST(RecordingInterrupted, DISABLED_ChildRecordsUntilKilled) {
  const char* folder = std::getenv("DORV_INTERRUPTED_DIR");
  ASSERT_NE(folder, nullptr);
  auto fake = dorv::shell::testing::FakeApp::create();
  fake->set_data_dir(fs::path(folder) / "data");
  app::RecorderDeps deps;
  deps.start_mic = ScriptedMic::starter(std::make_shared<ScriptedMic>());
  auto recorder = app::Recorder::create(deps);
  auto started = recorder->start(*fake, (fs::path(folder) / "rec").string(), std::nullopt, "Killed");
  ASSERT_TRUE(started) << started.error();
  // Renamed into place: the test reads the id as soon as the name exists.
  std::ofstream(fs::path(folder) / "started.part") << (*started)["session_id"].get<std::string>();
  fs::rename(fs::path(folder) / "started.part", fs::path(folder) / "started");
  for (;;) std::this_thread::sleep_for(1s);
}

// Loads the upload queue and journal: run alone (see `passes_in_own_process`).
TEST(RecordingFaultsAlone, AKilledProgramsRecordingIsFinishedAtTheNextStart) {
  EXPECT_TRUE(dorv::test::passes_in_own_process("RecordingFaults", "AKilledProgramsRecordingIsFinishedAtTheNextStart"));
}

TEST_F(RecordingFaults, DISABLED_AKilledProgramsRecordingIsFinishedAtTheNextStart) {
  pulse.play(tone(440, 60, 0.5), "dorv_null");
  ASSERT_TRUE(pulse.wait_until_playing("dorv_null"));  // see TheSoundServerDiesMidCapture
  dorv::testing::ScopedEnv child_dir("DORV_INTERRUPTED_DIR", dir.path().string());
  auto child = dorv::spawn_child({.program = "/proc/self/exe",
                                  .args = {"--gtest_also_run_disabled_tests",
                                           "--gtest_filter=RecordingInterrupted.DISABLED_ChildRecordsUntilKilled"},
                                  .env = dorv::testing::environment_for_test_child()});
  ASSERT_TRUE(child) << child.error();
  ASSERT_TRUE(dorv::testing::eventually([&] { return fs::exists(dir.path() / "started"); }));
  std::string id;
  std::ifstream(dir.path() / "started") >> id;
  // More than two seconds of microphone audio, so the headers were refreshed (once a second)
  // while the data went on; and the tone on disk.
  ASSERT_TRUE(wait_for_samples_on_disk(dir.path() / "rec" / (id + ".mic.wav"), 16000 * 5 / 2));
  ASSERT_TRUE(wait_for_tone_on_disk(dir.path() / "rec" / (id + ".sys.wav"), 440, 8000));  // as checked below
  child->kill(9);
  child->wait();
  // What the killed program left, read past the headers: they lag the data (refreshed once a
  // second, and the system side writes its lead silence at once).
  const auto mic_on_disk = samples_on_disk(dir.path() / "rec" / (id + ".mic.wav"));
  const auto sys_on_disk = samples_on_disk(dir.path() / "rec" / (id + ".sys.wav"));
  EXPECT_EQ(files_in(dir.path() / "rec"), (std::vector<std::string>{id + ".mic.wav", id + ".sys.wav"}));

  // The next start: the queue and journal are loaded, then the leftover session is finished.
  app::load_upload_queue(*fake);
  app::open_upload_journal(*fake);
  std::vector<std::string> notices;
  app::RecoveryDeps recovery;
  recovery.notify = [&](std::string, std::string body) { notices.push_back(std::move(body)); };
  // A merge that fails keeps everything for the start after.
  auto failing = recovery;
  failing.merge = [](const fs::path&, const fs::path&, const fs::path&) -> dorv::Result<std::uint64_t> {
    return dorv::Err("disk full");
  };
  EXPECT_EQ(app::recover_interrupted_recordings(*fake, failing), std::vector<std::string>{});
  EXPECT_EQ(files_in(dir.path() / "rec"), (std::vector<std::string>{id + ".mic.wav", id + ".sys.wav"}));
  EXPECT_EQ(app::session_marker_ids(dir.path() / "data"), std::vector<std::string>{id});

  dorv::testing::LogCapture log({"dorv_desktop_lib::recording"});
  EXPECT_EQ(app::recover_interrupted_recordings(*fake, recovery), std::vector<std::string>{id});
  EXPECT_EQ(files_in(dir.path() / "rec"), std::vector<std::string>{id + ".wav"});
  EXPECT_EQ(app::session_marker_ids(dir.path() / "data"), std::vector<std::string>{});
  // Every sample on disk, each side in its channel from the start, the shorter side padded.
  auto merged = read_stereo(dir.path() / "rec" / (id + ".wav"));
  EXPECT_GT(mic_on_disk.size(), 16000u * 2);
  const std::size_t frames = std::max(mic_on_disk.size(), sys_on_disk.size());
  ASSERT_EQ(merged.left.size(), frames);
  EXPECT_TRUE(std::equal(mic_on_disk.begin(), mic_on_disk.end(), merged.left.begin()));
  EXPECT_TRUE(std::equal(sys_on_disk.begin(), sys_on_disk.end(), merged.right.begin()));
  auto zero = [](std::int16_t v) { return v == 0; };
  EXPECT_TRUE(std::all_of(merged.left.begin() + static_cast<std::ptrdiff_t>(mic_on_disk.size()), merged.left.end(), zero));
  EXPECT_TRUE(std::all_of(merged.right.begin() + static_cast<std::ptrdiff_t>(sys_on_disk.size()), merged.right.end(), zero));
  EXPECT_GT(best_level(merged.left, 1000), 0.1 * 32767);  // the scripted microphone's tone
  EXPECT_GT(best_level(merged.right, 440), 0.2 * 32767);
  auto entries = app::upload_queue_entries();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].id, id);
  EXPECT_EQ(entries[0].explicit_title, "Killed");
  EXPECT_EQ(entries[0].bytes, fs::file_size(dir.path() / "rec" / (id + ".wav")));
  EXPECT_NEAR(entries[0].duration_secs, static_cast<double>(frames) / 16000, 1e-6);
  EXPECT_EQ(notices.size(), 1u);
  int recovered_lines = 0;
  for (const auto& text : log.texts()) recovered_lines += text.starts_with("recovered interrupted recording " + id);
  EXPECT_EQ(recovered_lines, 1);
  dorv::test::pump_main_context();
  int changed = 0;
  for (const auto& e : fake->emitted()) changed += e.event == "upload-queue:changed";
  EXPECT_EQ(changed, 1);
  // Nothing is left for a later start.
  EXPECT_EQ(app::recover_interrupted_recordings(*fake, recovery), std::vector<std::string>{});
}

}  // namespace
