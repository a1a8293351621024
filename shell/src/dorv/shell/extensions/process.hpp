// The process extension: "exit" {code?} ends the application through the shell's exit path
// (the run-event callbacks run first); "restart" does the same and then starts the program
// again, in place, with its original arguments — from the AppImage file when it runs as one,
// so that an installed update is what starts.
#pragma once

#include "dorv/shell/app.hpp"

namespace dorv::shell {

Extension make_process_extension();

// Asks the shell to exit with `code` and to start this program again once the exit event has
// been handled. Any thread.
void request_restart(AppHandle& app);

}  // namespace dorv::shell
