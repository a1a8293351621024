// The recorder: at most one recording session per process, with its start and stop, the state
// the front end sees ("recording:state"), and the process-wide companions of a session (the
// blocked reason, the two mute flags, the notes and the pending screenshots).
//
// Guarantees:
// - Never two sessions: a start marks the recorder "starting" under its lock and releases the
//   lock while the captures open (the microphone may take long to report ready), then stores
//   the session under the lock. While starting, another start answers "a recording is already
//   in progress", a stop "no recording in progress", the status the idle shape and
//   `is_recording` true. Nothing else ever waits for a start.
// - A start that fails leaves no half session: the system capture is stopped and its file
//   deleted; it announces nothing and leaves the tray as it was.
// - Ids are never reused: when a file of the session's id exists already, or an upload-queue
//   entry or a running session's marker has that id (two starts in the same second, in any
//   folders), the id gets "-2", "-3" … and the captures create their files exclusively.
// - Both captures keep their files to one clock that starts with the session, so the merge
//   lines them up sample for sample (see mic_capture.hpp and system_audio.hpp).
// - A capture that goes wrong mid-session (device lost, sound server gone, output removed) is
//   announced at once: "recording:state" again, with "capture_faults" [{side, at_ms, error}];
//   the stop's answer carries the same key. What it recorded is kept: the final file is the
//   stereo merge of both files, the shorter side silent to the end.
// - A running session has a marker in the local data folder (interrupted.hpp); the stop
//   removes it once the recording is queued, so a program end never orphans the files.
// - A stop announces "finalizing", then, on every path, posts one idle reset (tray image, bar
//   closed, "idle" state) to the main thread; the reset is skipped when a newer session is
//   stored by the time it runs.
// - What the recorder needs from others (microphone, merge, finalize, meeting snapshot, tray,
//   bar) comes in `RecorderDeps`, so tests and later builds can supply their own.
// Threads: start and stop block (call them on the blocking pool); the rest is cheap and safe
// from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"
#include "recording/finalize.hpp"
#include "recording/meeting_snapshot.hpp"
#include "recording/mic_capture.hpp"
#include "recording/system_audio.hpp"

namespace dorv::app {

inline constexpr const char* kRecordingStateEvent = "recording:state";

struct RecorderDeps {
  MicStarter start_mic = start_mic_capture;
  std::function<Result<std::uint64_t>(const std::filesystem::path& mic, const std::filesystem::path& sys,
                                      const std::filesystem::path& out)>
      merge = merge_stereo_wav;
  std::function<void(shell::AppHandle&, const FinishedRecording&)> finalize = finalize_recording;
  std::function<MeetingSnapshot()> snapshot = take_meeting_snapshot;
  std::function<void(std::string_view)> debug_log = detector_debug_log;
  std::function<void(shell::AppHandle&, bool)> set_tray;    // default: set_tray_recording
  std::function<void(shell::AppHandle&)> open_bar;          // default: spawn_recorder_bar_thread
  std::function<void(shell::AppHandle&)> close_bar;         // default: close_recorder_bar
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };

  // The program's own companions for the three empty slots.
  static RecorderDeps program();
};

// The running session's files, for the screenshot command.
struct SessionFiles {
  std::string session_id;
  std::filesystem::path wav_path;
};

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  static std::shared_ptr<Recorder> create(RecorderDeps deps);
  ~Recorder();

  // `recording_start`: StartedRecording {session_id, wav_path, sample_rate, channels} or the
  // error text.
  Result<Json> start(shell::AppHandle& app, const std::optional<std::string>& output_dir,
                     const std::optional<std::string>& input_device, const std::optional<std::string>& title);
  // `recording_stop`: StoppedRecording {session_id, wav_path, duration_secs, bytes}.
  Result<Json> stop(shell::AppHandle& app);
  // `recording_status`: the recording shape while a session is stored, else idle.
  Json status() const;
  bool is_recording() const;  // true while starting too

  std::optional<std::string> blocked_reason() const;
  // `recording_set_blocked`: blank or absent clears; a set reason closes the bar when idle.
  void set_blocked(shell::AppHandle& app, const std::optional<std::string>& reason);

  void set_mic_muted(bool muted) { mute_->mic.store(muted); }
  void set_system_muted(bool muted) { mute_->system.store(muted); }
  Json mute_state() const;
  const std::shared_ptr<MuteFlags>& mute_flags() const { return mute_; }

  void add_note(std::string text);
  std::vector<std::string> take_notes();
  void add_pending_screenshot(std::filesystem::path path);
  // Runs `capture` with the pending screenshots' lock held, so two captures never interleave
  // and `take_screenshots` waits meanwhile; the path it answers is appended to the list.
  Result<std::filesystem::path> add_screenshot_with(
      const std::function<Result<std::filesystem::path>(const std::vector<std::filesystem::path>& pending)>& capture);
  std::vector<std::string> take_screenshots();

  std::optional<SessionFiles> current_session() const;

  // Swaps the dependencies in place (the recorder stays the same object, so every holder of
  // it stays valid); only while idle, else false and nothing changes.
  bool replace_deps(RecorderDeps deps);

 private:
  struct Session;
  struct FaultLog;
  enum class Phase { Idle, Starting, Recording };

  explicit Recorder(RecorderDeps deps);
  Result<std::filesystem::path> recordings_folder(shell::AppHandle& app,
                                                  const std::optional<std::string>& output_dir) const;
  std::string unique_session_id(const std::filesystem::path& folder, const std::optional<std::filesystem::path>& data_dir,
                                std::chrono::system_clock::time_point now) const;
  // A capture of the session that `faults` belongs to went wrong: announce the state again.
  void capture_fault(const std::shared_ptr<FaultLog>& faults, shell::AppHandlePtr app);
  void post_idle_reset(shell::AppHandle& app);

  RecorderDeps deps_;
  mutable std::mutex mutex_;  // guards phase_ and session_
  Phase phase_ = Phase::Idle;
  std::unique_ptr<Session> session_;

  mutable std::mutex blocked_mutex_;
  std::optional<std::string> blocked_;
  std::shared_ptr<MuteFlags> mute_ = std::make_shared<MuteFlags>();
  std::mutex notes_mutex_;
  std::vector<std::string> notes_;
  std::mutex shots_mutex_;
  std::vector<std::filesystem::path> screenshots_;
};

// The process's recorder, created on first use with `RecorderDeps::program()`.
Recorder& process_recorder();
// Replaces the process recorder's dependencies in place (tests that drive the real program with
// a scripted microphone). Only while idle; the recorder object is never replaced.
void set_process_recorder_deps(RecorderDeps deps);

// The first whitespace-separated word of the configured product name ("Dorv Desktop" when
// none is configured), or "Dorv" when it has none: the default recordings subfolder.
std::string short_product_name(const shell::AppConfig& config);

// "rec-%Y%m%dT%H%M%S" of `time` in local time.
std::string session_id_at(std::chrono::system_clock::time_point time);

Json idle_recording_state();

}  // namespace dorv::app
