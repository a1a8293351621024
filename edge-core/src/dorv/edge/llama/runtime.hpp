// The one cached llama-server (`llama_runtime`): reused while requests ask for the same model
// and options, replaced when they differ, dropped on unload and at exit.
//
// A request holds its `LlamaServerRef` for its whole length: a replaced or unloaded server
// keeps serving the requests that hold it and is killed and reaped when the last one lets
// go. The lock is held through a whole start (up to the health deadline), so starts, unloads
// and the exit path run one at a time. Blocking: call from the blocking pool.
#pragma once

#include <filesystem>

#include "dorv/common/result.hpp"
#include "dorv/edge/llama/server.hpp"

namespace dorv::edge {

// A running server for `model_path` and `opts`: the cached one when its model path (byte for
// byte) and all three options match, else a new one that takes the cache's place. A failed
// start returns its error and leaves the cached server as it was.
Result<LlamaServerRef> ensure_llama_server(const std::filesystem::path& model_path, const ServerOpts& opts,
                                           const LlamaTimings& timings = {});

// Empties the cache; the child stops once no request holds it.
void llama_unload_server();

// The cached server, if any (for status and tests).
LlamaServerRef cached_llama_server();

// At exit: stops a start in progress at its next poll, empties the cache and kills every
// llama-server child still held by a request or a one-off completion. When it returns, none
// of our llama-server children lives.
void stop_llama_servers_for_exit();

}  // namespace dorv::edge
