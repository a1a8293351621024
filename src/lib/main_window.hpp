// The main window ("main"): bringing it forward (a second start, the tray) and hiding it
// (closing it only hides it; the application lives on in the tray). Main thread only.
#pragma once

#include "dorv/shell/app.hpp"

namespace dorv::app {

inline constexpr const char* kMainWindowLabel = "main";

// Unminimises, shows and focuses "main", in that order; does nothing when it does not exist.
void show_main_window(shell::AppHandle& app);
// Hides "main" (its page and state stay alive); does nothing when it does not exist.
void hide_main_window(shell::AppHandle& app);

}  // namespace dorv::app
