/*
 * Handles events of the window "main" and a second launch of the program. Events of other windows
 * return at once. A close request is vetoed and turned into a hide. Dropped paths go through the
 * picked-path registry and are emitted together. A second start passes its argv to the deep-link
 * extension before raising the window.
 */
#include "lib/window_events.hpp"

#include "dorv/common/log.hpp"
#include "dorv/shell/extensions/deep_link.hpp"
#include "lib/main_window.hpp"

namespace dorv::app {

std::optional<PickedFile> register_dropped_path(PickedPaths& registry, const std::filesystem::path& path) {
  auto picked = pick_registry_register(registry, path);
  if (!picked) return std::nullopt;
  return *picked;
}

void on_window_event(shell::AppHandle& app, const shell::WindowEvent& event) {
  if (event.label != kMainWindowLabel) return;
  switch (event.kind) {
    case shell::WindowEventKind::CloseRequested:
      // Setting prevent_close stops the shell from destroying the window, so hiding keeps its page
      // alive.
      if (event.prevent_close) *event.prevent_close = true;
      hide_main_window(app);
      log::logger("dorv_desktop_lib::window_events")->debug("main window closed: hidden, the app stays in the tray");
      break;
    case shell::WindowEventKind::DragDrop: {
      auto registry = app.state<PickedPaths>();
      if (!registry) return;
      std::vector<PickedFile> files;
      for (const auto& path : event.paths) {
        if (auto file = register_dropped_path(*registry, path)) files.push_back(std::move(*file));
      }
      if (!files.empty()) app.emit(kFileDropEvent, picked_files_json(files));
      break;
    }
    default:
      break;
  }
}

void on_second_start(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string& /*cwd*/) {
  log::logger("dorv_desktop_lib::window_events")->debug("second start with {} argument(s): showing the main window",
                                                        argv.empty() ? 0 : argv.size() - 1);
  shell::deep_link_handle_args(app, argv);
  show_main_window(app);
}

}  // namespace dorv::app
