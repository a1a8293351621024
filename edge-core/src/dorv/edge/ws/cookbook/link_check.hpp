// Whether the link a cookbook request arrived on may ask for cookbook work, and the service
// addresses derived from its URL.
//
// The link URL must carry this device's device_id and acp_manageable=true among its query
// pairs, be a ws or wss URL without credentials whose path ends in "/ws", and lead to the API
// base the request names. A plain "ws" link must point at this machine: kit archives fetched
// over plain http from elsewhere could be swapped on the way together with the hash that
// vouches for them, and a kit runs as code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/common/url.hpp"
#include "dorv/edge/ws/cookbook/request.hpp"

namespace dorv::edge::ws::cookbook {

struct CookbookLink {
  Url service;                          // the link URL with the scheme http or https
  std::vector<std::string> base_path;   // the path's segments before the final "ws"
  std::string api_base;                 // serialized: base path + "/api", no query or fragment
};

// Checks `link_url` against `expected` in the order of the reply codes: "invalid_connection"
// (unparsable, credentials), "device_not_manageable" (device_id, acp_manageable),
// "invalid_connection" (scheme, plain ws off this machine, path), "identity_mismatch" (the API
// base differs from "api_url" without its trailing slashes).
Result<CookbookLink> check_link_url(std::string_view link_url, const Identity& expected);

// Where the kit archive of `start` lies: base path + "/docs/cookbooks/{name}-{version}.zip"
// on the link's http(s) origin, no query, no fragment.
std::string archive_url(const CookbookLink& link, const Start& start);

}  // namespace dorv::edge::ws::cookbook
