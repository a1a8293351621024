// Window events of the application's windows and the second start of the program.
#pragma once

#include <string>
#include <vector>

#include "dorv/shell/app.hpp"

namespace dorv::app {

void on_window_event(shell::AppHandle& app, const shell::WindowEvent& event);
void on_second_start(shell::AppHandle& app, const std::vector<std::string>& argv, const std::string& cwd);

}  // namespace dorv::app
