// Process start and the run operation: logging, TLS, environment, the application context
// (built on its own thread), the shell builder with its registrations, the event loop.
#pragma once

namespace dorv::app {

// Reopens closed standard descriptors on /dev/null, ignores SIGPIPE, closes the process's
// memory to others and keeps every process it starts from writing a core file.
void prepare_process();

// Sets the soft core-file limit to 0 (inherited by every child and web process) unless
// DORV_CORE_DUMPS is "1".
void keep_children_from_dumping_core();

// Sets WEBKIT_DISABLE_DMABUF_RENDERER to "1" only when it is absent.
void disable_dmabuf_renderer_unless_set();

// The orderly end of the children the program runs (llama-server, MCP servers): what the
// shell's Exit event does, which a termination signal reaches too. Blocks until they stopped.
void stop_children_for_exit();

// Builds and runs the application; never returns.
[[noreturn]] void app_run(int argc, char** argv);

}  // namespace dorv::app
