#include "commands/tray.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".

namespace dorv::app::commands {

Result<Json> update_tray(const CommandContext& context, TrayModel model) {
  return not_available(context);
}
Result<Json> set_tray_title(const CommandContext& context, std::optional<std::string> title) {
  return not_available(context);
}

}  // namespace dorv::app::commands
