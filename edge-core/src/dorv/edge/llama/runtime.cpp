#include "dorv/edge/llama/runtime.hpp"

#include <mutex>

namespace dorv::edge {

namespace {

struct Runtime {
  std::mutex mutex;
  LlamaServerRef cached;
};

Runtime& llama_runtime() {
  static Runtime runtime;
  return runtime;
}

bool serves(const LlamaServer& server, const std::filesystem::path& model_path, const ServerOpts& opts) {
  return server.model_path().native() == model_path.native() && server.opts().ctx_size == opts.ctx_size &&
         server.opts().flash_attn == opts.flash_attn && server.opts().kv_cache_type == opts.kv_cache_type;
}

}  // namespace

Result<LlamaServerRef> ensure_llama_server(const std::filesystem::path& model_path, const ServerOpts& opts,
                                           const LlamaTimings& timings) {
  auto& runtime = llama_runtime();
  std::lock_guard lock(runtime.mutex);
  if (runtime.cached && serves(*runtime.cached, model_path, opts)) return runtime.cached;
  // The new child starts before the old one loses the cache's reference.
  LlamaServerRef started = DORV_TRY(spawn_llama_server(model_path, opts, timings));
  LlamaServerRef previous = std::exchange(runtime.cached, started);
  return started;
}

void llama_unload_server() {
  LlamaServerRef previous;
  {
    auto& runtime = llama_runtime();
    std::lock_guard lock(runtime.mutex);
    previous = std::move(runtime.cached);
  }
  // Released outside the lock: the kill and reap of an unused server need no lock.
}

LlamaServerRef cached_llama_server() {
  auto& runtime = llama_runtime();
  std::lock_guard lock(runtime.mutex);
  return runtime.cached;
}

void stop_llama_servers_for_exit() {
  // First the children (this also ends a start in progress, which holds the runtime lock, at
  // its next poll), then the cache.
  kill_all_llama_children();
  llama_unload_server();
  kill_all_llama_children();
}

}  // namespace dorv::edge
