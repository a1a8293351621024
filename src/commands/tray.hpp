// Tray commands: the meeting menu model and the tray label.
//
// Handlers of the dispatcher's table (lib/dispatcher.cpp): each takes the call's context and
// its arguments, already read, in the order the front end's contract lists them. Commands
// whose subsystem is not part of this build answer "{command}: not available in this build".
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
