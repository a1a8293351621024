// General HTTP requests of the brand web app (`brand_http`, `brand_http_bytes`) through the
// brand network policy and the shared brand client: any method, the body as given (no content
// type added), every status answered as part of the reply, never as an error.
//
// The whole body is held in memory, so it stops at the client's memory cap; the time limit
// covers the connection, every redirect and the body. Calls block: run them on the pool.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "brand/requests.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::app {

struct BrandHttpReply {
  long status = 0;
  std::optional<std::string> content_type;  // the first Content-Type, when visible ASCII and tabs
  std::string body;                         // the exact bytes
};

// Gate, method, client, send, read. Texts: the gate's and the client's unchanged,
// "brand_net: bad method: invalid HTTP method", "brand_net: request failed: {}" (also for an
// invalid header), "brand_net: read body: {}" (also past `body_cap`).
Result<BrandHttpReply> brand_http_exchange(const BrandHttpRequest& req, std::chrono::milliseconds time_limit,
                                           std::uint64_t body_cap);

// A Content-Type value the reply may carry: visible ASCII (space to "~") and tabs only.
std::optional<std::string> visible_header_value(std::optional<std::string_view> value);

// {"status", "body"}: the body as UTF-8 with every ill-formed sequence replaced by U+FFFD.
Json brand_http_text_reply(const BrandHttpReply& reply);
// {"status", "content_type", "body_b64"}.
Json brand_http_bytes_reply(const BrandHttpReply& reply);

}  // namespace dorv::app
