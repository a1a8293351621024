// A blocking HTTPS request with libcurl: one easy handle per call, run on the blocking pool.
//
// What it guarantees:
// - Certificates and host names are always verified, against the system's trust roots or the
//   CA file the request names. With `https_only` (the default) neither the URL nor any
//   redirect may leave HTTPS.
// - No wait is unbounded: the connection (TCP and TLS) has its own limit, and a transfer that
//   gets no byte for `read_timeout` ends ("no data received for {n} s"). A request may also
//   ask for a minimum speed, so that a peer sending a byte now and then cannot hold it forever
//   ("fewer than {n} bytes received in {s} s").
// - The caller sees the final response (after the redirects it allowed) in two steps: its
//   status and headers once they have all arrived, before any body byte, then the body in
//   pieces. Either callback can stop the transfer.
// - A failure says whether it came before the final status (`Stage::Transport`: name
//   resolution, connection, TLS, redirects, a time limit while waiting) or while the body was
//   being read (`Stage::Body`), because callers answer the two differently.
//
// It keeps no state between calls: no connection reuse, no cookies, no proxy other than
// libcurl's own environment rules (which a request can switch off).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::http {

struct Request {
  std::string method = "GET";
  std::string url;
  // "Name: value" lines. A line holding a control character other than tab (CR, LF, NUL …)
  // fails the call before anything is sent, naming the header but not its value.
  std::vector<std::string> headers;
  std::optional<std::string> body;   // sent as the request body when present
  std::chrono::seconds connect_timeout{10};
  // No byte for this long ends the transfer; zero disables the limit.
  std::chrono::seconds read_timeout{30};
  // Limit on the whole call; zero means none (large downloads).
  std::chrono::seconds total_timeout{0};
  // At least `bytes` (headers and body) in each `window` from the start of the call, windows
  // counted one after the other; zero bytes means no such limit.
  struct MinimumSpeed {
    std::uint64_t bytes = 0;
    std::chrono::seconds window{60};
  } minimum_speed;
  // The clock that the read limit and the minimum speed are measured on (a test may run it
  // faster than time so that a minute's limit is judged in a second).
  std::function<std::chrono::steady_clock::time_point()> clock = std::chrono::steady_clock::now;
  // Redirects followed; 0 answers a redirect as the final response.
  long max_redirects = 0;
  bool https_only = true;
  // Trust only this CA file instead of the system's roots (a test's own authority, a grant's
  // certificate).
  std::optional<std::filesystem::path> ca_file;
  // Address pins in curl's "host:port:address" form (CURLOPT_RESOLVE): the host name is still
  // what the certificate must match.
  std::vector<std::string> resolve;
  // Receive buffer size asked of curl (the largest piece a body callback gets); 0 keeps
  // curl's default.
  std::size_t receive_buffer = 0;
  // Connect only to loopback addresses (127.0.0.0/8, ::1), whatever the name resolves to.
  bool loopback_only = false;
  // Use the proxy that the environment names (http_proxy, https_proxy …); false connects
  // directly, so a request meant for this machine never goes through another one.
  bool environment_proxy = true;
};

struct ResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::string url;                                           // after redirects

  // The first header of that name, compared ignoring ASCII case.
  std::optional<std::string_view> header(std::string_view name) const;
};

enum class Stage {
  Transport,  // before the final status arrived
  Body,       // after it, while reading the body
};

struct Failure {
  Stage stage = Stage::Transport;
  // True when a callback of the caller ended the transfer (the caller knows why).
  bool stopped = false;
  std::string message;  // curl's text, with its detail where it gives one
};

// Called once with the final response's status and headers. Return false to stop.
using HeadHandler = std::function<bool(const ResponseHead&)>;
// Called with each piece of the final response's body. Return false to stop.
using BodySink = std::function<bool(std::string_view)>;

// The statuses whose Location a request with `max_redirects` follows (the others are answered
// as the final response).
bool is_followed_redirect(long status);

// Runs `request`. Answers the final response's head when the body has been read to its end.
std::expected<ResponseHead, Failure> perform(const Request& request, const HeadHandler& on_head,
                                             const BodySink& on_body);

// ---- one exchange held in memory ----
// For small API calls: the status and the whole body, without streaming.

struct Response {
  long status = 0;
  std::string body;                       // what arrived, up to the failure if any
  std::optional<std::string> body_error;  // the body could not be read to its end
};

// `perform` with the body collected up to `max_body` bytes (more ends the transfer with
// "the response body is over {} bytes"). A failure before the final status is the error; a
// failure after it comes back as the response with `body_error` set, because callers treat
// the two differently (an error status with an unreadable body still says what happened).
std::expected<Response, std::string> exchange(const Request& request,
                                              std::size_t max_body = 16 * 1024 * 1024);

}  // namespace dorv::http
