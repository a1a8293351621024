// The meeting detector at run time: the microphone watcher thread ("dorv-mic-watch") reports
// each change of the microphone probe's `any` answer; the engine thread runs the state machine
// (detector/engine.hpp) on those reports, waiting on its channel with a timed wait until the
// machine's next deadline (it never polls); the optional diagnostics thread writes the debug
// log's window summaries. A detection emits "meeting:detected" and, unless recording is
// blocked, shows the recorder bar and posts a desktop notification; an announced meeting's end
// emits "meeting:ended" and closes the bar unless a recording runs.
//
// The program starts one detector at setup and keeps it for the life of the process. Tests
// start their own with shortened timings and their own ports, and stop it: the watcher ends,
// which closes the channel, which ends the engine.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "detector/engine.hpp"
#include "detector/mic_probe.hpp"
#include "detector/windows.hpp"
#include "dorv/common/json.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

inline constexpr const char* kMeetingDetectedEvent = "meeting:detected";
inline constexpr const char* kMeetingEndedEvent = "meeting:ended";
inline constexpr const char* kMicWatcherThreadName = "dorv-mic-watch";

// {"active", "platform", "title"}: the payload of "meeting:detected" and `detector_snapshot`.
Json meeting_payload(bool active, const std::optional<MeetingWindow>& meeting);

// What `detector_snapshot` answers: inactive without a microphone capture, else the first
// meeting window (or none). Blocking; runs the probes on the calling thread.
Json detector_snapshot_now();

// What the detector uses of the rest of the program; the defaults are the real ones.
struct DetectorPorts {
  // One kept connection for the watcher's probe once a second (see mic_probe.hpp).
  std::function<MicProbeAnswer()> probe_mic = [connection = std::make_shared<MicProbeConnection>()] {
    return connection->probe();
  };
  std::function<std::optional<MeetingWindow>()> scan = scan_meeting_windows;
  std::function<bool()> is_recording;                               // default: the recorder's
  std::function<std::optional<std::string>()> blocked_reason;       // default: the recorder's
  std::function<void(shell::AppHandle&)> open_bar;                  // default: spawn_recorder_bar_thread
  std::function<void(shell::AppHandle&)> close_bar;                 // default: close_recorder_bar
  std::function<void(std::string title, std::string body)> notify;  // default: a desktop notification
  std::function<void(std::string_view)> log;                        // default: detector_debug_log
  std::function<bool()> debug_enabled;                              // default: detector_debug_enabled
  EngineTimings timings;
  std::chrono::milliseconds watch_interval{1000};
};

class MeetingDetector {
 public:
  // Runs the start sequence: engine thread, diagnostics thread when the debug log is on, one
  // probe on the calling thread (a microphone already in use seeds an "on" report), then the
  // watcher. A watcher that cannot be started is logged ("meeting detector failed to start:
  // spawn mic watcher: {}") and the detector runs without it; an engine or diagnostics thread
  // that cannot be started is fatal to the process.
  static std::unique_ptr<MeetingDetector> start(shell::AppHandle& app, DetectorPorts ports = {});
  // Stops and joins the threads (tests; the program never stops its detector).
  ~MeetingDetector();
  MeetingDetector(const MeetingDetector&) = delete;
  MeetingDetector& operator=(const MeetingDetector&) = delete;

 private:
  MeetingDetector() = default;
  bool sleep_unless_stopped(std::chrono::milliseconds interval);

  std::mutex mutex_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread engine_, watcher_, diagnostics_;
};

// The setup step: starts the process's detector and keeps it for the life of the process.
void start_meeting_detector(shell::AppHandle& app);

}  // namespace dorv::app
