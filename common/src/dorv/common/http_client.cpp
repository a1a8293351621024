#include "dorv/common/http_client.hpp"

#include <curl/curl.h>

#include "dorv/common/ascii.hpp"
#include "dorv/common/secret_string.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>

namespace dorv::http {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The state of one transfer, shared by curl's callbacks.
struct Transfer {
  CURL* curl = nullptr;
  const Request* request = nullptr;
  const HeadHandler* on_head = nullptr;
  const BodySink* on_body = nullptr;
  ResponseHead head;       // of the response whose headers are arriving
  bool final_seen = false; // the final response's head was handed over
  bool stopped = false;    // a callback of the caller ended the transfer
  std::chrono::steady_clock::time_point last_byte = request->clock();
  bool idle_timeout = false;  // no byte arrived within the read limit
  // The minimum speed's current window: when it began and the bytes received in it.
  std::chrono::steady_clock::time_point window_start = last_byte;
  std::uint64_t window_bytes = 0;
  bool too_slow = false;  // a window ended with fewer bytes than the minimum

  void received(std::size_t bytes) {
    last_byte = request->clock();
    window_bytes += bytes;
  }
};

// curl calls this often while data flows and about once a second while nothing arrives.
int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  const auto now = t->request->clock();
  if (t->request->read_timeout.count() > 0 && now - t->last_byte > t->request->read_timeout) {
    t->idle_timeout = true;
    return 1;
  }
  const auto& minimum = t->request->minimum_speed;
  if (minimum.bytes > 0 && now - t->window_start >= minimum.window) {
    if (t->window_bytes < minimum.bytes) {
      t->too_slow = true;
      return 1;
    }
    t->window_start = now;
    t->window_bytes = 0;
  }
  return 0;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  t->received(bytes);
  std::string_view line(data, bytes);
  if (t->final_seen) return bytes;  // trailers
  if (line.starts_with("HTTP/")) {
    t->head.headers.clear();
    return bytes;
  }
  if (trim(line).empty()) {
    // The end of one response's header block: is this the response the caller gets?
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (status / 100 == 1) return bytes;
    if (t->request->max_redirects > 0 && is_followed_redirect(status) && t->head.header("Location")) {
      return bytes;  // curl follows it (or fails for too many)
    }
    t->head.status = status;
    char* url = nullptr;
    curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &url);
    if (url) t->head.url = url;
    t->final_seen = true;
    if (*t->on_head && !(*t->on_head)(t->head)) {
      t->stopped = true;
      return 0;
    }
    return bytes;
  }
  auto colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                 std::string(trim(line.substr(colon + 1))));
  }
  return bytes;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t bytes = size * count;
  t->received(bytes);
  // The bodies of redirects that curl follows are not the caller's.
  if (!t->final_seen) return bytes;
  if (*t->on_body && !(*t->on_body)(std::string_view(data, bytes))) {
    t->stopped = true;
    return 0;
  }
  return bytes;
}

// curl's address holds `addrlen` bytes from `addr` on (an IPv6 address is longer than the
// member's declared type).
bool is_loopback_address(const curl_sockaddr& address) {
  if (address.family == AF_INET && address.addrlen >= sizeof(sockaddr_in)) {
    sockaddr_in in{};
    std::memcpy(&in, &address.addr, sizeof in);
    return (ntohl(in.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.family == AF_INET6 && address.addrlen >= sizeof(sockaddr_in6)) {
    sockaddr_in6 in6{};
    std::memcpy(&in6, &address.addr, sizeof in6);
    if (IN6_IS_ADDR_LOOPBACK(&in6.sin6_addr)) return true;
    return IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr) && in6.sin6_addr.s6_addr[12] == 127;
  }
  return false;
}

// Refuses every connection to an address that is not this machine's.
curl_socket_t open_loopback_socket(void*, curlsocktype purpose, curl_sockaddr* address) {
  if (purpose != CURLSOCKTYPE_IPCXN || !is_loopback_address(*address)) return CURL_SOCKET_BAD;
  return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
// Header lines may carry credentials (a bearer token): zeroed before they are freed.
struct WipingSlistDeleter {
  void operator()(curl_slist* list) const { wipe_slist(list); }
};

void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::optional<std::string_view> ResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

std::expected<ResponseHead, Failure> perform(const Request& request, const HeadHandler& on_head,
                                             const BodySink& on_body) {
  global_init();
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) return std::unexpected(Failure{Stage::Transport, false, "could not start an HTTP request"});
  CURL* c = handle.get();

  Transfer transfer{c, &request, &on_head, &on_body, {}, false, false};
  char error_buffer[CURL_ERROR_SIZE] = {};

  const char* protocols = request.https_only ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count() * 1000));
  if (request.read_timeout.count() > 0 || request.minimum_speed.bytes > 0) {
    // Timed by hand from the last byte: curl's low-speed limit averages over several seconds,
    // so a stall right after data would wait that much longer than the limit. The minimum
    // speed is checked here too (curl calls this about once a second even when idle).
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &transfer);
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count() * 1000));
  }
  if (request.max_redirects > 0) {
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, request.max_redirects);
  }
  if (request.loopback_only) curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, open_loopback_socket);
  if (!request.environment_proxy) curl_easy_setopt(c, CURLOPT_PROXY, "");
  if (request.receive_buffer > 0) {
    curl_easy_setopt(c, CURLOPT_BUFFERSIZE, static_cast<long>(request.receive_buffer));
  }
  if (request.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (request.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  }
  if (request.body) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
  }
  std::unique_ptr<curl_slist, WipingSlistDeleter> headers;
  for (const auto& line : request.headers) {
    // A CR or LF in a value (a token from elsewhere) would end the line and start another
    // header of the sender's choosing; no control character but tab belongs in a field. The
    // value is not quoted: it may be a credential.
    if (std::any_of(line.begin(), line.end(), [](char ch) {
          auto b = static_cast<unsigned char>(ch);
          return (b < 0x20 && b != '\t') || b == 0x7f;
        })) {
      return std::unexpected(Failure{Stage::Transport, false,
                                     "the request header " + line.substr(0, line.find(':')).substr(0, 64) +
                                         " holds a control character"});
    }
    curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
    if (!grown) return std::unexpected(Failure{Stage::Transport, false, "could not build the request headers"});
    headers.release();
    headers.reset(grown);
  }
  if (headers) curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  std::unique_ptr<curl_slist, SlistDeleter> pins;
  for (const auto& pin : request.resolve) {
    curl_slist* grown = curl_slist_append(pins.get(), pin.c_str());
    if (!grown) return std::unexpected(Failure{Stage::Transport, false, "could not build the address pins"});
    pins.release();
    pins.reset(grown);
  }
  if (pins) curl_easy_setopt(c, CURLOPT_RESOLVE, pins.get());
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);

  CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && !transfer.final_seen) {
    // A response without a header block end cannot happen over HTTP; be safe anyway.
    return std::unexpected(Failure{Stage::Transport, false, "no response"});
  }
  if (rc != CURLE_OK) {
    Failure failure;
    failure.stage = transfer.final_seen ? Stage::Body : Stage::Transport;
    failure.stopped = transfer.stopped;
    if (transfer.idle_timeout) {
      failure.message = "no data received for " + std::to_string(request.read_timeout.count()) + " s";
    } else if (transfer.too_slow) {
      failure.message = "fewer than " + std::to_string(request.minimum_speed.bytes) + " bytes received in " +
                        std::to_string(request.minimum_speed.window.count()) + " s";
    } else {
      failure.message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
    }
    return std::unexpected(std::move(failure));
  }
  return std::move(transfer.head);
}

std::expected<Response, std::string> exchange(const Request& request, std::size_t max_body) {
  Response response;
  bool over = false;
  auto head = [&](const ResponseHead& received) {
    response.status = received.status;
    return true;
  };
  auto body = [&](std::string_view piece) {
    if (response.body.size() + piece.size() > max_body) {
      over = true;
      return false;
    }
    response.body.append(piece);
    return true;
  };
  auto done = perform(request, head, body);
  if (done) return response;
  std::string message = over ? "the response body is over " + std::to_string(max_body) + " bytes"
                             : std::move(done.error().message);
  if (done.error().stage == Stage::Transport) return std::unexpected(std::move(message));
  response.body_error = std::move(message);
  return response;
}

}  // namespace dorv::http
