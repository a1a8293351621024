/*
 * Turns the front end's "opts" JSON into ServerOpts by binding each of three camel-case keys to
 * its member through a static field table.
 */
#include "dorv/edge/llama/server_opts.hpp"

#include "dorv/common/json_read.hpp"

namespace dorv::edge {

using namespace dorv::json_read;

Result<ServerOpts> ServerOpts::from_json(const Json& json) {
  static constexpr Field kFields[] = {
      field<&ServerOpts::ctx_size>("ctxSize"),
      field<&ServerOpts::flash_attn>("flashAttn"),
      field<&ServerOpts::kv_cache_type>("kvCacheType"),
  };
  // Keys outside the table are ignored rather than refused.
  return read_record<ServerOpts>(json, RecordShape{"ServerOpts", UnknownFields::Ignore}, kFields);
}

}  // namespace dorv::edge
