/*
 * Runs the meeting detector as up to three threads around one channel of mic reports. A watcher
 * polls the microphone probe and sends each change of "any capture" as a bool. The engine thread
 * feeds reports and deadlines to DetectorEngine and turns its announcements into events, the
 * recorder bar and a notification. When debugging is on, a diagnostics thread runs passes at an
 * interval. The destructor sets stopping_, wakes the sleepers and joins the threads;
 * start_meeting_detector's instance is never destroyed.
 */
#include "detector/detector.hpp"

#include <pthread.h>

#include <cstdlib>
#include <system_error>

#include "detector/debug_log.hpp"
#include "detector/diagnostics.hpp"
#include "dorv/common/log.hpp"
#include "dorv/shell/extensions/notification.hpp"
#include "native_text.hpp"
#include "recording/channel.hpp"
#include "recording/companions.hpp"

namespace dorv::app {
namespace {

using Clock = DetectorEngine::Clock;

// Only empty ports are filled, so ports set by a caller survive. scan, probe_mic, timings and
// watch_interval are taken as given.
void fill_defaults(DetectorPorts& ports) {
  if (!ports.is_recording) ports.is_recording = is_recording;
  if (!ports.blocked_reason) ports.blocked_reason = blocked_reason;
  if (!ports.open_bar) ports.open_bar = spawn_recorder_bar_thread;
  if (!ports.close_bar) ports.close_bar = close_recorder_bar;
  if (!ports.notify) {
    ports.notify = [](std::string title, std::string body) {
      shell::show_desktop_notification(std::move(title), std::move(body));
    };
  }
  if (!ports.log) ports.log = detector_debug_log;
  if (!ports.debug_enabled) ports.debug_enabled = detector_debug_enabled;
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` is not
  // scanned again: replacing "{p}" with "{p}x" in "{p}" gives "{p}x".
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

void announce(shell::AppHandle& app, const DetectorPorts& ports, const Announcement& announcement) {
  // An end emits its event but closes the bar only when no recording runs, so a recording in
  // progress keeps its bar.
  if (announcement.kind == Announcement::Kind::Ended) {
    app.emit(kMeetingEndedEvent, nullptr);
    if (!ports.is_recording()) ports.close_bar(app);
    return;
  }
  app.emit(kMeetingDetectedEvent, meeting_payload(true, announcement.meeting));
  // A blocked detection still emits the detected event, but it opens no bar and sends no
  // notification.
  if (ports.blocked_reason()) return;
  ports.open_bar(app);
  ports.notify(brand_short_name(app.config()),
               replace_all(native_text("native.meeting_detected"), "{platform}", announcement.meeting.platform));
}

void run_engine(shell::AppHandlePtr app, DetectorPorts ports, Receiver<bool> reports) {
  DetectorEngine engine({ports.is_recording, ports.scan, ports.log}, ports.timings);
  for (;;) {
    std::optional<bool> report;
    std::optional<Announcement> announcement;
    // With a deadline pending, the wait ends with either a report or the deadline, and an empty
    // report means the deadline came first. With no deadline it blocks for the next report. In
    // both cases a closed channel ends the thread.
    if (auto deadline = engine.deadline()) {
      auto waited = reports.recv_until(*deadline, report);
      if (waited == Receiver<bool>::Wait::Closed) return;
      announcement = report ? engine.on_report(*report, Clock::now()) : engine.on_deadline(Clock::now());
    } else {
      report = reports.recv();
      if (!report) return;
      announcement = engine.on_report(*report, Clock::now());
    }
    if (announcement) announce(*app, ports, *announcement);
  }
}

}  // namespace

Json meeting_payload(bool active, const std::optional<MeetingWindow>& meeting) {
  Json payload = Json::object();
  payload["active"] = active;
  payload["platform"] = meeting ? Json(meeting->platform) : Json(nullptr);
  payload["title"] = meeting ? Json(meeting->title) : Json(nullptr);
  return payload;
}

Json detector_snapshot_now() {
  auto mic = probe_mic_capture();
  // A failed probe or no capture answers inactive, with null platform and title. Otherwise the
  // answer is active, with whatever the window scan found.
  if (!mic || !mic->any) return meeting_payload(false, std::nullopt);
  return meeting_payload(true, scan_meeting_windows());
}

bool MeetingDetector::sleep_unless_stopped(std::chrono::milliseconds interval) {
  std::unique_lock lock(mutex_);
  // Returns false as soon as stopping_ is set, and true after a full interval. The predicate
  // catches a stop that was signalled before the wait began.
  return !wake_.wait_for(lock, interval, [&] { return stopping_; });
}

std::unique_ptr<MeetingDetector> MeetingDetector::start(shell::AppHandle& app, DetectorPorts ports) {
  fill_defaults(ports);
  std::unique_ptr<MeetingDetector> detector(new MeetingDetector);
  auto [sender, receiver] = make_channel<bool>();

  // An engine or diagnostics thread that cannot start ends the process: without them the
  // program would run on silently half-built.
  try {
    // Each thread gets its own copy of the ports. The engine holds a shared handle to the
    // application, so the application outlives the thread.
    detector->engine_ = std::thread(run_engine, app.shared_from_this(), ports, std::move(receiver));
    if (ports.debug_enabled()) {
      detector->diagnostics_ = std::thread([self = detector.get(), ports] {
        DetectorDiagnostics diagnostics({ports.probe_mic, list_client_windows, ports.log});
        diagnostics.begin();
        do {
          diagnostics.pass();
        } while (self->sleep_unless_stopped(kDiagnosticsInterval));
      });
    }
  } catch (const std::system_error& error) {
    log::logger("dorv_desktop_lib")->critical("meeting detector thread: {}", error.what());
    std::abort();
  }

  // The seed probe connects to the sound server; it runs first on the watcher's thread rather
  // than here, where it would hold up the main thread while the first page loads.
  auto seed = [](const DetectorPorts& ports, Sender<bool>& sender) {
    // Sends true only when the probe reports capture; an idle microphone or a failed probe seeds
    // nothing.
    if (auto mic = ports.probe_mic(); mic && mic->any) {
      ports.log("start: mic already active → seeding initial mic-on");
      (void)sender.send(true);
    }
  };

  try {
    detector->watcher_ = std::thread([self = detector.get(), ports, seed, sender]() mutable {
      pthread_setname_np(pthread_self(), kMicWatcherThreadName);
      seed(ports, sender);
      // `last` starts false, so only a change of state, or a first sighting of capture, is sent.
      bool last = false;
      do {
        if (auto mic = ports.probe_mic(); mic && mic->any != last) {
          // A failed send means the engine's receiver is gone, so the watcher ends.
          if (!sender.send(mic->any)) return;
          last = mic->any;
        }
      } while (self->sleep_unless_stopped(ports.watch_interval));
    });
  } catch (const std::system_error& error) {
    // The unstarted watcher's sender goes with this scope: the engine handles the seed, if any,
    // and ends.
    seed(ports, sender);
    // A watcher that cannot start is logged as an error, and the detector is still returned.
    log::logger("dorv_desktop_lib")
        ->error("meeting detector failed to start: {}", fmt::format("spawn mic watcher: {}", error.what()));
  }
  return detector;
}

MeetingDetector::~MeetingDetector() {
  {
    // stopping_ is set under the mutex so a sleeper checking its predicate cannot miss it.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The watcher is joined before the engine because the engine ends only when the channel closes.
  // That needs the watcher's sender to be gone.
  if (watcher_.joinable()) watcher_.join();
  if (diagnostics_.joinable()) diagnostics_.join();
  if (engine_.joinable()) engine_.join();
}

// The static makes only the first call start a detector; later calls do nothing.
void start_meeting_detector(shell::AppHandle& app) {
  // Lives until the process ends: the threads are never stopped.
  static MeetingDetector* detector = MeetingDetector::start(app).release();
  (void)detector;
}

}  // namespace dorv::app
