// Window events of the application's windows and the second start of the program. Both run
// on the main thread and act on the window "main" only:
// - closing "main" hides it (the application lives on in the tray);
// - files dropped on "main" are registered as picked paths and reach the page as
//   "brand://file-drop" with [{"path","name"}, …] (paths that cannot be registered are left
//   out; nothing is emitted when none could be);
// - a second start hands its arguments to the deep-link extension and brings "main" forward.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "brand/picked_paths.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

inline constexpr const char* kFileDropEvent = "brand://file-drop";

void on_window_event(shell::AppHandle& app, const shell::WindowEvent& event);
void on_second_start(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

// The picked file of one dropped path, or nothing when it cannot be registered.
std::optional<PickedFile> register_dropped_path(PickedPaths& registry, const std::filesystem::path& path);

}  // namespace dorv::app
