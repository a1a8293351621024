// Process start and the run operation: logging, TLS, environment, the application context
// (built on its own thread), the shell builder with its registrations, the event loop.
#pragma once

namespace dorv::app {

// Reopens closed standard descriptors on /dev/null and ignores SIGPIPE.
void prepare_process();

// Builds and runs the application; never returns.
[[noreturn]] void app_run(int argc, char** argv);

}  // namespace dorv::app
