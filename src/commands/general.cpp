#include "commands/general.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".

namespace dorv::app::commands {

Result<Json> device_id(const CommandContext& context, std::optional<std::string> fallback) {
  return not_available(context);
}
Result<Json> device_info(const CommandContext& context) { return not_available(context); }
Result<Json> system_info(const CommandContext& context) { return not_available(context); }
Result<Json> notify(const CommandContext& context, std::string title, std::string body) {
  return not_available(context);
}
Result<Json> open_in_default_browser(const CommandContext& context, std::string url) {
  return not_available(context);
}
Result<Json> open_path(const CommandContext& context, std::string path) {
  return not_available(context);
}
Result<Json> open_screen_recording_settings(const CommandContext& context) {
  return not_available(context);
}
Result<Json> hide_window_to_tray(const CommandContext& context) { return not_available(context); }
Result<Json> set_authenticated(const CommandContext& context, bool authed) {
  return not_available(context);
}
Result<Json> update_in_place_supported(const CommandContext& context) {
  return not_available(context);
}
Result<Json> recorder_request_manual_start(const CommandContext& context) {
  return not_available(context);
}
Result<Json> recorder_take_manual_start(const CommandContext& context) {
  return not_available(context);
}
Result<Json> edge_set_screenshot_consent(const CommandContext& context, bool enabled) {
  return not_available(context);
}

}  // namespace dorv::app::commands
