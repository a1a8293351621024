#include "llama/server_cache.hpp"

namespace dorv::app {

// No local model server exists in this build yet, so there is nothing to drop.
void llama_unload_server() {}

}  // namespace dorv::app
