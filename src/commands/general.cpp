/*
 * Adapts the dispatcher's handlers to the application's functions. Each handler unpacks its
 * context, dereferences `context.app` where the work needs the application, and answers the
 * callee's result. The device and desktop-opening handlers pass results through unchanged, so
 * their errors reach the front end as they are, while the side-effect handlers answer JSON null.
 */
#include "commands/general.hpp"

#include <cstdlib>
#include <exception>

#include "commands/desktop_open.hpp"
#include "commands/device.hpp"
#include "dorv/common/log.hpp"
#include "dorv/edge/screenshot_consent.hpp"
#include "dorv/shell/extensions/notification.hpp"
#include "lib/main_window.hpp"
#include "recording/companions.hpp"
#include "tray/tray.hpp"

namespace dorv::app::commands {

// `context.app` must be set here, as it is dereferenced directly; the same holds for every handler
// below that uses it.
Result<Json> device_id(const CommandContext& context, std::optional<std::string> fallback) {
  return app::device_id(*context.app, fallback);
}

Result<Json> device_info(const CommandContext&) { return app::device_info(); }

// Only a std::exception is caught: its message is logged as a warning and the default record is
// answered in place of whatever the collection had gathered.
Result<Json> system_info(const CommandContext&) {
  try {
    return app::collect_system_info();
  } catch (const std::exception& e) {
    log::logger("dorv_desktop_lib::commands")->warn("system info task failed: {}", e.what());
    return app::default_system_info();
  }
}

Result<Json> notify(const CommandContext&, std::string title, std::string body) {
  shell::show_desktop_notification(std::move(title), std::move(body));
  return nullptr;
}

rt::Task<Result<Json>> open_in_default_browser(const CommandContext&, std::string url) {
  return app::open_in_default_browser(std::move(url));
}

rt::Task<Result<Json>> open_path(const CommandContext&, std::string path) {
  return app::open_path(std::move(path));
}

Result<Json> open_screen_recording_settings(const CommandContext&) {
  return app::open_screen_recording_settings();
}

Result<Json> hide_window_to_tray(const CommandContext& context) {
  hide_main_window(*context.app);
  return nullptr;
}

Result<Json> set_authenticated(const CommandContext& context, bool authed) {
  // Only signing out acts: false closes the recorder bar, and true changes nothing.
  if (!authed) close_recorder_bar(*context.app);
  return nullptr;
}

Result<Json> update_in_place_supported(const CommandContext&) {
  // True whenever APPIMAGE is present in the environment, whatever its value, even an empty one.
  return std::getenv("APPIMAGE") != nullptr;
}

Result<Json> recorder_request_manual_start(const CommandContext& context) {
  tray_manual_start(*context.app);
  return nullptr;
}

Result<Json> recorder_take_manual_start(const CommandContext&) { return take_manual_start(); }

Result<Json> edge_set_screenshot_consent(const CommandContext&, bool enabled) {
  edge::set_screenshot_consent(enabled);
  return nullptr;
}

}  // namespace dorv::app::commands
