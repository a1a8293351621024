// Options of the local llama server as the front end sends them under "opts": context size,
// flash-attention mode and KV-cache type. When given, all three keys are required (no
// per-key defaults); an absent or null "opts" means `default_server_opts()`.
#pragma once

#include <cstdint>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge {

struct ServerOpts {
  std::uint32_t ctx_size = 16384;
  std::string flash_attn = "auto";
  std::string kv_cache_type = "f16";
  // Reads {"ctxSize", "flashAttn", "kvCacheType"} (other keys ignored) or a three-value array.
  static Result<ServerOpts> from_json(const Json& json);
};

inline ServerOpts default_server_opts() { return ServerOpts{}; }

}  // namespace dorv::edge
