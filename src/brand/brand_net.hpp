// The brand bridge's one HTTP client and the requests every brand command sends through it.
//
// What it guarantees:
// - Only URLs that passed `brand_url_gate` are sent, and libcurl only ever sees our own
//   serialization of them: no caller text or Location header reaches libcurl's URL parser
//   (the two parsers disagree on inputs such as "https://a.test\@127.0.0.1/").
// - Redirects are followed by our loop, never by libcurl: 301/302/303/307/308 with a Location
//   resolved by our parser and checked by `brand_redirect_policy` before anything connects
//   to it, at most five. 303 (and 301/302 after a POST) continue as GET without the body;
//   307/308 keep method and body. A hop to another origin drops Authorization, Cookie and
//   Proxy-Authorization for the rest of the chain.
// - One time limit covers the whole chain (connections, redirects, the body).
// - Header lines go out as given after a check: a name that is not an HTTP token, a control
//   character in a value, or a header that steers framing or the virtual host fails before
//   anything is sent; an empty value is sent empty.
// - DNS results and TLS sessions are shared across requests; connections are reused through a
//   pool of idle easy handles (libcurl cannot share connections between threads).
//
// Calls block: run them on the blocking pool. Proxies follow libcurl's environment rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/set_once.hpp"
#include "dorv/common/url.hpp"

namespace dorv::app {

// How the client reaches its peers; set before its first use (tests: their CA and address
// pins for public-looking names). Defaults: the system's roots, the system's resolver.
struct BrandNetOptions {
  std::optional<std::filesystem::path> ca_file;
  std::vector<std::string> resolve;  // "host:port:address" pins (CURLOPT_RESOLVE)
  // The commands' time limits, and the most a body held in memory may have.
  std::chrono::milliseconds download_limit{300'000};
  std::chrono::milliseconds fetch_limit{120'000};
  std::chrono::milliseconds save_limit{300'000};
  std::chrono::milliseconds http_limit{30'000};         // brand_http
  std::chrono::milliseconds http_bytes_limit{300'000};  // brand_http_bytes
  std::uint64_t memory_body_cap = 104'857'600;
};
// False (nothing changed) once the client was built or options were set before.
bool set_brand_net_options(BrandNetOptions options);
// The options in force (the defaults until set).
const BrandNetOptions& brand_net_options();

class BrandClient;

// For tests only: the client options as they stand before setup (the defaults, no client
// built) for one scope, so each test of a program that runs many sets its own (its server's
// CA and pins, its limits) and gets a client built with them; the options and client found
// before are put back when the scope ends. A client a request still holds stays alive. One
// scope at a time.
class ScopedBrandNetOptions {
 public:
  ScopedBrandNetOptions();

 private:
  SetOnce<std::shared_ptr<BrandClient>>::EmptiedForTesting client_;
  SetOnce<BrandNetOptions>::EmptiedForTesting options_;
};

// The redirects a chain may follow.
inline constexpr int kBrandMaxRedirects = 5;

// Follow (accepted) or the refusal text: "brand_net: more than 5 redirects" once five were
// followed, else the policy check's text for `next`. `followed` is the number of redirects
// already followed in this chain.
Status brand_redirect_policy(const Url& next, int followed);

struct BrandResponseHead {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names as sent, in order
  std::optional<std::string_view> header(std::string_view name) const;  // first, any case
};

// The bytes of a part that stay in a regular file on disk. The file is opened when libcurl
// first asks for the part's bytes and closed once its last byte is read (or when the send
// ends), so a form of thousands of files holds one file descriptor at a time. It is read with
// pread while the request goes out, straight into libcurl's send buffer, so a large file is
// never held in memory; a rewind (a retry, a 307/308) opens it again if it was closed. The
// part is exactly `size` bytes: a file that cannot be opened, ends before them, is of another
// size once they are read, or fails a read ends the send with `BrandSendError::part_error`,
// never with a shorter or padded part.
struct BrandFileSource {
  // Opens the file for reading, checking that it is still the file the caller means; the
  // error text is what `BrandPartError::message` carries. Called on the sending thread.
  std::function<Result<UniqueFd>()> open;
  std::uint64_t size = 0;
};

// One part of a multipart/form-data body. The bytes are shared, not copied: libcurl reads
// them through a callback, so bytes in memory are held once, by their caller.
struct BrandFormPart {
  std::string name;
  std::optional<std::string> filename;      // none: a plain field
  // None: the part has no Content-Type line (nothing is guessed from the file name).
  std::optional<std::string> content_type;
  std::shared_ptr<const std::string> data;  // the bytes in memory, unless `file` is set
  std::optional<BrandFileSource> file;
};

// A request header: its name, and its value, which may be a credential (a bearer token, a
// cookie) and is wiped when freed.
using BrandHeader = std::pair<std::string, SecretString>;

struct BrandHttpCall {
  std::string method = "GET";
  Url url;  // passed the gate
  std::vector<BrandHeader> headers;
  std::optional<std::string> body;
  // A multipart/form-data body (libcurl writes its Content-Type with the boundary); 307 and
  // 308 send it again, 303 (and 301/302 after POST) drop it like a body.
  std::shared_ptr<const std::vector<BrandFormPart>> form;
  bool head_only = false;  // HEAD: no body is awaited
  std::chrono::milliseconds time_limit{0};
};

// Where a failure happened: before the final response's headers, or while reading its body.
enum class BrandStage { Request, Body };
struct BrandFailure {
  BrandStage stage = BrandStage::Request;
  std::string message;  // libcurl's or the redirect loop's description
};

// Receives the final response: its head once, then the body in pieces. A callback's error
// text stops the transfer and is answered unchanged.
struct BrandReceiver {
  std::function<Status(const BrandResponseHead&)> on_head;
  std::function<Status(std::string_view)> on_body;
};

// A file part that could not be read to its size while it was sent.
struct BrandPartError {
  std::size_t part = 0;  // its index in the form
  // The opener's error, the OS's description of the failed read, or "file changed size while
  // it was sent ({} bytes expected, {} found)".
  std::string message;
};

// What `BrandClient::send` answers: the final head, a failure of the exchange, the text a
// receiver callback returned, or a file part that could not be read (exactly one is set).
struct BrandSendError {
  std::optional<BrandFailure> failure;
  std::optional<std::string> receiver_error;
  std::optional<BrandPartError> part_error;
};

class BrandClient {
 public:
  virtual ~BrandClient() = default;
  virtual std::expected<BrandResponseHead, BrandSendError> send(const BrandHttpCall& call,
                                                                const BrandReceiver& receiver) = 0;
};

// The shared client, built on first use; "brand_net: client: {}" when it cannot be built
// (nothing is kept, the next call tries again).
Result<std::shared_ptr<BrandClient>> brand_client();

// The header lines of a call, checked: "invalid header {name}" for a name that is not a
// token or a value holding a control character other than tab; "header not allowed: {name}"
// for a header that steers framing, the connection or the virtual host (Host,
// Content-Length, Transfer-Encoding, Connection, Keep-Alive, TE, Trailer, Upgrade, Expect,
// Proxy-*), in any letter case.
bool is_reserved_header(std::string_view name);
Result<std::vector<BrandHeader>> checked_headers(const json_read::SecretMap& map);

// The method text upper-cased (ASCII) when it is an HTTP token, extension methods included;
// else "brand_net: bad method: invalid HTTP method".
Result<std::string> brand_method(std::string_view method);

// A body held in memory, at most `cap` bytes: a declared Content-Length above the cap is
// refused before any byte is read. Its error: "body exceeds the {cap}-byte limit".
class BoundedBody {
 public:
  explicit BoundedBody(std::uint64_t cap) : cap_(cap) {}
  Status begin(const BrandResponseHead& head);
  Status write(std::string_view piece);
  std::string take() { return std::move(bytes_); }

 private:
  std::string over() const;
  std::uint64_t cap_;
  std::string bytes_;
};

// The text of a failed send whose body went into a `BoundedBody`: "brand_net: request failed:
// {}" before the final headers, "brand_net: read body: {}" after them or for the body's own error.
std::string bounded_send_error(const BrandSendError& error);

// ---- GET through the policy, for download, fetch and save ----

// Called with the final status (below 400) and headers before any body byte, then with the
// body in pieces; an error text from either ends the request and is answered unchanged.
struct BrandBodySink {
  std::function<Status(const BrandResponseHead&)> begin;
  std::function<Status(std::string_view)> write;
};

// Gate, client, GET with the time limit. Texts: the gate's and the client's unchanged;
// "brand_net: request failed: {}" before the final headers; "brand_net: HTTP {}" for a final
// status of 400 or more (the body is not read); "brand_net: read body: {}" after the headers.
Status brand_request(std::chrono::milliseconds time_limit, std::string_view url,
                     const json_read::SecretMap& headers, const BrandBodySink& sink);

}  // namespace dorv::app
