#include "lib/window_events.hpp"

namespace dorv::app {

void on_window_event(shell::AppHandle&, const shell::WindowEvent&) {}
void on_second_start(shell::AppHandle&, const std::vector<std::string>&, const std::string&) {}

}  // namespace dorv::app
