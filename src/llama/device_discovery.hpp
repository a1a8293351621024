// The accelerator the local language model would use, as `system_info` reports it.
//
// The local-model runtime fills this once per process by asking llama-server for its device
// list; until that runtime is built the answer is "no accelerator". Blocking on first use:
// call it from the blocking pool.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace dorv::app {

struct LlamaDevice {
  std::string name;
  std::uint64_t memory_bytes = 0;
};

std::optional<LlamaDevice> cached_llama_device();

}  // namespace dorv::app
