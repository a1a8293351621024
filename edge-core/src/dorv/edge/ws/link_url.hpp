// Reading the link URL that the front end gives `ws_connect`, as far as the connection needs
// it: scheme, host, port, the Host header and the request target.
//
// Only absolute "scheme://authority/path?query" URLs are read; user information is dropped
// from the Host header; the fragment is never sent. Characters that could break the request
// line (controls, spaces, non-ASCII bytes) are refused, so the URL cannot add headers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"

namespace dorv::edge::ws {

struct LinkUrl {
  std::string scheme;       // lower case: "ws", "wss" or whatever was written
  std::string host;         // for name resolution and TLS: no brackets around an IPv6 literal
  std::string host_header;  // the authority as written, without user information
  std::uint16_t port = 0;   // explicit, or the scheme's default (80 for ws, 443 for wss)
  bool host_is_ip = false;  // an IPv4 or IPv6 literal (no server name indication then)
  std::string target;       // path and query for the request line; "/" when empty
};

// The parse error text goes after "bad ws url: ".
Result<LinkUrl> parse_link_url(std::string_view text);

// 127.0.0.0/8, ::1 or the name "localhost": the only hosts a plain ws link may reach.
bool is_loopback_host(std::string_view host);

}  // namespace dorv::edge::ws
