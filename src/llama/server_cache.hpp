// The cached local model server (llama-server child process).
#pragma once

namespace dorv::app {

// Drops the cached server; the child stops when nothing else holds it. No-op when none runs.
void llama_unload_server();

}  // namespace dorv::app
