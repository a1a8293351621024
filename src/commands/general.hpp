// General commands of the application shell: device identity and information, notifications,
// opening URLs and paths, the main window and the manual-start flag.
//
// Handlers of the dispatcher's table (lib/command_table.cpp): each takes the call's context
// and its arguments, already read, in the order the front end's contract lists them. The work
// itself lives in commands/device, commands/desktop_open and tray/tray; failures of the
// desktop or of a window are ignored, as the front end has nothing to do about them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/common/runtime.hpp"

namespace dorv::app::commands {

Result<Json> device_id(const CommandContext& context, std::optional<std::string> fallback);
Result<Json> device_info(const CommandContext& context);
// Blocking work of the pool; never an error (defaults when the collection fails).
Result<Json> system_info(const CommandContext& context);
Result<Json> notify(const CommandContext& context, std::string title, std::string body);
rt::Task<Result<Json>> open_in_default_browser(const CommandContext& context, std::string url);
rt::Task<Result<Json>> open_path(const CommandContext& context, std::string path);
Result<Json> open_screen_recording_settings(const CommandContext& context);
Result<Json> hide_window_to_tray(const CommandContext& context);
Result<Json> set_authenticated(const CommandContext& context, bool authed);
Result<Json> update_in_place_supported(const CommandContext& context);
Result<Json> recorder_request_manual_start(const CommandContext& context);
Result<Json> recorder_take_manual_start(const CommandContext& context);
Result<Json> edge_set_screenshot_consent(const CommandContext& context, bool enabled);

}  // namespace dorv::app::commands
