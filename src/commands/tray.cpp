/*
 * Forwards the tray model and the tray title to the tray module, and answers null either way.
 */
#include "commands/tray.hpp"

#include "tray/tray.hpp"

namespace dorv::app::commands {

Result<Json> update_tray(const CommandContext& context, TrayModel model) {
  app::update_tray(*context.app, model);
  return nullptr;
}

Result<Json> set_tray_title(const CommandContext&, std::optional<std::string> title) {
  app::set_tray_title(title);
  return nullptr;
}

}  // namespace dorv::app::commands
