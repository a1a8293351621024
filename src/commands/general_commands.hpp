// The general commands of the front end that are not about the device or opening things:
// notifications, the main window and the tray, the signed-in switch, the in-place update
// question, manual starts of a recording and the screenshot consent. Each takes its decoded
// arguments and answers what the command answers (JSON null unless said otherwise).
//
// All of them run on the main thread (the dispatcher calls them synchronously); failures of
// the desktop or of a window are ignored, as the front end has nothing to do about them.
#pragma once

#include <optional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

Json notify(const std::string& title, const std::string& body);
Json hide_window_to_tray(shell::AppHandle& app);
Json set_authenticated(shell::AppHandle& app, bool authed);
Json update_in_place_supported();
Json recorder_request_manual_start(shell::AppHandle& app);
Json recorder_take_manual_start();
Json edge_set_screenshot_consent(bool enabled);

// `update_tray` with its "model" argument as sent: a model that does not read is the
// reader's message (the dispatcher wraps it as an argument error) and the menu stays.
Result<Json> update_tray_command(shell::AppHandle& app, const Json& model);
Json set_tray_title_command(const std::optional<std::string>& title);

}  // namespace dorv::app
