// Meeting recording commands: recording sessions, mute and block state, notes and screenshots, the
// recorder bar, input devices and the meeting detector.
//
// Handlers of the dispatcher's table (lib/command_table.cpp): each takes the call's context and
// its arguments, already read, in the order the front end's contract lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "dorv/common/json_read.hpp"

namespace dorv::app::commands {

Result<Json> recording_start(const CommandContext& context, std::optional<std::string> output_dir,
                             std::optional<std::string> input_device,
                             std::optional<std::string> title);
Result<Json> recording_stop(const CommandContext& context);
Result<Json> recording_status(const CommandContext& context);
Result<Json> recording_mute_state(const CommandContext& context);
Result<Json> recording_set_mic_muted(const CommandContext& context, bool muted);
Result<Json> recording_set_system_muted(const CommandContext& context, bool muted);
Result<Json> recording_set_blocked(const CommandContext& context,
                                   std::optional<std::string> reason);
Result<Json> recording_add_note(const CommandContext& context, std::string text);
Result<Json> recording_take_notes(const CommandContext& context);
Result<Json> recording_take_screenshots(const CommandContext& context);
Result<Json> recorder_bar_hide(const CommandContext& context);
Result<Json> recording_capture_screenshot(const CommandContext& context);
Result<Json> recording_list_input_devices(const CommandContext& context);
Result<Json> detector_other_input_active(const CommandContext& context);
Result<Json> detector_snapshot(const CommandContext& context);
Result<Json> detector_log(const CommandContext& context, std::string msg);

}  // namespace dorv::app::commands
