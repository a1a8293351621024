// Tray commands: the meeting menu model and the tray label.
//
// Handlers of the dispatcher's table (lib/command_table.cpp): the model arrives read (a model
// that does not read is the dispatcher's argument error, and the menu stays as it was). Both
// do nothing and answer null when the desktop gave the process no tray icon.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "dorv/common/json_read.hpp"
#include "tray/tray_model.hpp"

namespace dorv::app::commands {

Result<Json> update_tray(const CommandContext& context, TrayModel model);
Result<Json> set_tray_title(const CommandContext& context, std::optional<std::string> title);

}  // namespace dorv::app::commands
