#include "llama/device_discovery.hpp"

namespace dorv::app {

// Seam: the device probe belongs to the local-model runtime, which is not built yet.
std::optional<LlamaDevice> cached_llama_device() { return std::nullopt; }

}  // namespace dorv::app
