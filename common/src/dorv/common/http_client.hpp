// One blocking HTTP(S) exchange over a libcurl easy handle, run on the blocking pool.
//
// Guarantees:
// - No wait is unbounded: the connection (TCP and TLS) has its own limit, a transfer in which
//   no byte moves for `read_timeout` ends ("no data for {} s"), and `total_timeout` bounds the
//   whole call when set.
// - Redirects are never followed: a 3xx is the answer. So a credential in a header never
//   reaches a host the caller did not name.
// - https verifies the certificate chain and the host name, against the system's roots or
//   the CA file the request names; `resolve` pins names to addresses (the name is still what
//   the certificate must match).
// - The body is held in memory up to `max_body` bytes; more ends the exchange.
// - A failure before any response status is an error (curl's text with its detail). Once a
//   status has arrived the answer is a `Response`, and a body that could not be read whole is
//   reported beside it (`body_error`), because callers treat the two differently.
//
// It keeps no state between calls: no connection reuse, no cookies; proxies follow libcurl's
// own environment rules. Headers and bodies are never logged (they carry credentials).
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::http {

struct Request {
  std::string method = "GET";
  std::string url;
  std::vector<std::string> headers;  // "Name: value" lines
  std::optional<std::string> body;   // sent as the request body when present
  std::chrono::milliseconds connect_timeout{10'000};
  // No byte moving for this long ends the transfer; zero disables the limit.
  std::chrono::seconds read_timeout{30};
  // Limit on the whole call; zero means none.
  std::chrono::milliseconds total_timeout{0};
  std::size_t max_body = 16 * 1024 * 1024;
  // Trust only this CA file instead of the system's roots.
  std::optional<std::filesystem::path> ca_file;
  // Address pins in curl's "host:port:address" form (CURLOPT_RESOLVE).
  std::vector<std::string> resolve;
};

struct Response {
  long status = 0;
  std::string body;                       // what arrived, up to the failure if any
  std::optional<std::string> body_error;  // the body could not be read to its end
};

// Runs `request`. The error is libcurl's description of what failed before a status came.
Result<Response> exchange(const Request& request);

}  // namespace dorv::http
