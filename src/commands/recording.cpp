#include "commands/recording.hpp"

#include "recording/companions.hpp"
#include "recording/devices.hpp"
#include "recording/recorder.hpp"

namespace dorv::app::commands {

// Sessions, mute and block state, notes, screenshots taken and the bar: the process's recorder.

Result<Json> recording_start(const CommandContext& context, std::optional<std::string> output_dir,
                             std::optional<std::string> input_device,
                             std::optional<std::string> title) {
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

// Stubs until their subsystems land: each answers "{command}: not available in this build".
Result<Json> recording_capture_screenshot(const CommandContext& context) {
  return not_available(context);
}
Result<Json> detector_other_input_active(const CommandContext& context) {
  return not_available(context);
}
Result<Json> detector_snapshot(const CommandContext& context) { return not_available(context); }
Result<Json> detector_log(const CommandContext& context, std::string msg) {
  return not_available(context);
}

}  // namespace dorv::app::commands
