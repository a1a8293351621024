#include "commands/recording.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".

namespace dorv::app::commands {

Result<Json> recording_start(const CommandContext& context, std::optional<std::string> output_dir,
                             std::optional<std::string> input_device,
                             std::optional<std::string> title) {
  return not_available(context);
}
Result<Json> recording_stop(const CommandContext& context) { return not_available(context); }
Result<Json> recording_status(const CommandContext& context) { return not_available(context); }
Result<Json> recording_mute_state(const CommandContext& context) { return not_available(context); }
Result<Json> recording_set_mic_muted(const CommandContext& context, bool muted) {
  return not_available(context);
}
Result<Json> recording_set_system_muted(const CommandContext& context, bool muted) {
  return not_available(context);
}
Result<Json> recording_set_blocked(const CommandContext& context,
                                   std::optional<std::string> reason) {
  return not_available(context);
}
Result<Json> recording_add_note(const CommandContext& context, std::string text) {
  return not_available(context);
}
Result<Json> recording_take_notes(const CommandContext& context) { return not_available(context); }
Result<Json> recording_take_screenshots(const CommandContext& context) {
  return not_available(context);
}
Result<Json> recorder_bar_hide(const CommandContext& context) { return not_available(context); }
Result<Json> recording_capture_screenshot(const CommandContext& context) {
  return not_available(context);
}
Result<Json> recording_list_input_devices(const CommandContext& context) {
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
