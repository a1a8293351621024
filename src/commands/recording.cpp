/*
 * Turns each recording and detector command into one call on the process's recorder, the session
 * helpers, the screenshot capture or the detector probes, then shapes the reply. A setter answers
 * null, and a getter answers what its call returns. Handlers that need the application dereference
 * context.app, and the others ignore their context.
 */
#include "commands/recording.hpp"

#include "detector/debug_log.hpp"
#include "dorv/common/utf8.hpp"
#include "detector/detector.hpp"
#include "detector/mic_probe.hpp"
#include "recording/companions.hpp"
#include "recording/devices.hpp"
#include "recording/recorder.hpp"
#include "recording/session_screenshot.hpp"

namespace dorv::app::commands {

// Sessions, mute and block state, notes, screenshots taken and the bar: the process's recorder.

Result<Json> recording_start(const CommandContext& context, std::optional<std::string> output_dir,
                             std::optional<std::string> input_device,
                             std::optional<std::string> title) {
  // All three optional arguments go through as read, so any defaults for a missing directory,
  // device or title are applied by start_recording_session.
  return start_recording_session(*context.app, output_dir, input_device, title);
}
Result<Json> recording_stop(const CommandContext& context) {
  return stop_recording_session(*context.app);
}
Result<Json> recording_status(const CommandContext&) { return process_recorder().status(); }
Result<Json> recording_mute_state(const CommandContext&) {
  return process_recorder().mute_state();
}
Result<Json> recording_set_mic_muted(const CommandContext&, bool muted) {
  process_recorder().set_mic_muted(muted);
  return nullptr;
}
Result<Json> recording_set_system_muted(const CommandContext&, bool muted) {
  process_recorder().set_system_muted(muted);
  return nullptr;
}
Result<Json> recording_set_blocked(const CommandContext& context,
                                   std::optional<std::string> reason) {
  process_recorder().set_blocked(*context.app, reason);
  return nullptr;
}
Result<Json> recording_add_note(const CommandContext&, std::string text) {
  process_recorder().add_note(std::move(text));
  return nullptr;
}
Result<Json> recording_take_notes(const CommandContext&) {
  // The value from take_notes is wrapped in Json as it comes back; the screenshot list below is
  // treated the same way.
  return Json(process_recorder().take_notes());
}
Result<Json> recording_take_screenshots(const CommandContext&) {
  return Json(process_recorder().take_screenshots());
}
Result<Json> recorder_bar_hide(const CommandContext& context) {
  close_recorder_bar(*context.app);
  return nullptr;
}

Result<Json> recording_list_input_devices(const CommandContext&) { return list_input_devices(); }

// A failed capture passes its error through unchanged. A successful one answers the file's path as
// text.
Result<Json> recording_capture_screenshot(const CommandContext&) {
  auto path = capture_session_screenshot(process_recorder());
  if (!path) return Err(std::move(path).error());
  // utf8_lossy turns a path whose bytes are not valid UTF-8 into a string anyway, so the reply is
  // always text.
  return Json(utf8_lossy(path->native()));
}

// The meeting detector: the probes run on the calling thread; the engine is not consulted.
Result<Json> detector_other_input_active(const CommandContext&) {
  // When the probe yields nothing, the answer is false rather than an error; otherwise it is the
  // probe's `other` flag.
  auto mic = probe_mic_capture();
  return mic && mic->other;
}
Result<Json> detector_snapshot(const CommandContext&) { return detector_snapshot_now(); }
Result<Json> detector_log(const CommandContext&, std::string msg) {
  // The "[js] " prefix sets the front end's lines apart from the detector's own lines. With the
  // debug switch off, detector_debug_log writes nothing.
  detector_debug_log("[js] " + msg);
  return nullptr;
}

}  // namespace dorv::app::commands
