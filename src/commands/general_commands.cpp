/*
 * Application-level bodies of the shell's general commands, taking the application handle and
 * decoded arguments directly. Each calls one notification, window, tray or recording function and
 * answers JSON null, except the in-place update flag, the manual-start take and the tray update.
 */
#include "commands/general_commands.hpp"

#include <cstdlib>

#include "dorv/edge/screenshot_consent.hpp"
#include "dorv/shell/extensions/notification.hpp"
#include "lib/main_window.hpp"
#include "recording/companions.hpp"
#include "tray/tray.hpp"

namespace dorv::app {

Json notify(const std::string& title, const std::string& body) {
  shell::show_desktop_notification(title, body);
  return nullptr;
}

Json hide_window_to_tray(shell::AppHandle& app) {
  hide_main_window(app);
  return nullptr;
}

Json set_authenticated(shell::AppHandle& app, bool authed) {
  if (!authed) close_recorder_bar(app);
  return nullptr;
}

// True when APPIMAGE is set at all, even to an empty string.
Json update_in_place_supported() { return std::getenv("APPIMAGE") != nullptr; }

Json recorder_request_manual_start(shell::AppHandle& app) {
  tray_manual_start(app);
  return nullptr;
}

Json recorder_take_manual_start() { return take_manual_start(); }

Json edge_set_screenshot_consent(bool enabled) {
  edge::set_screenshot_consent(enabled);
  return nullptr;
}

Result<Json> update_tray_command(shell::AppHandle& app, const Json& model) {
  // DORV_TRY returns the reader's error before update_tray runs, so a malformed model touches
  // nothing on the tray.
  TrayModel parsed = DORV_TRY(parse_tray_model(model));
  update_tray(app, parsed);
  return Json(nullptr);
}

// A missing title is passed on as nullopt rather than as an empty string.
Json set_tray_title_command(const std::optional<std::string>& title) {
  set_tray_title(title);
  return nullptr;
}

}  // namespace dorv::app
