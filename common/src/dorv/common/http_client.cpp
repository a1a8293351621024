#include "dorv/common/http_client.hpp"

#include <curl/curl.h>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <mutex>

namespace dorv::http {
namespace {

void global_init_once() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  std::string* body;
  std::size_t cap;
  bool over = false;
};

std::size_t on_data(char* data, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t n = size * count;
  if (sink->body->size() + n > sink->cap) {
    sink->over = true;
    return 0;  // curl ends the transfer with CURLE_WRITE_ERROR
  }
  sink->body->append(data, n);
  return n;
}

// The idle limit: curl's low-speed check averages over a window, so a trickle that then stops
// could outlive the limit; this ends the transfer once no byte has moved for `limit`.
struct Idle {
  std::chrono::steady_clock::duration limit;
  std::chrono::steady_clock::time_point last = std::chrono::steady_clock::now();
  curl_off_t down = 0;
  curl_off_t up = 0;
  bool expired = false;
};

int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* idle = static_cast<Idle*>(user);
  auto now = std::chrono::steady_clock::now();
  if (down != idle->down || up != idle->up) {
    idle->down = down;
    idle->up = up;
    idle->last = now;
    return 0;
  }
  if (now - idle->last >= idle->limit) {
    idle->expired = true;
    return 1;  // curl ends the transfer with CURLE_ABORTED_BY_CALLBACK
  }
  return 0;
}

std::string describe(CURLcode code, const char* detail) {
  std::string text = curl_easy_strerror(code);
  if (detail && *detail) {
    std::string more(detail);
    while (!more.empty() && (more.back() == '\n' || more.back() == '\r')) more.pop_back();
    text += ": " + more;
  }
  return text;
}

}  // namespace

Result<Response> exchange(const Request& request) {
  global_init_once();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Err("cannot create an HTTP client");
  CURL* h = curl.get();

  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(nullptr, curl_slist_free_all);
  for (const auto& line : request.headers) headers.reset(curl_slist_append(headers.release(), line.c_str()));
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> pins(nullptr, curl_slist_free_all);
  for (const auto& pin : request.resolve) pins.reset(curl_slist_append(pins.release(), pin.c_str()));

  Response response;
  Sink sink{&response.body, request.max_body};
  char detail[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(h, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, request.method.c_str());
  if (request.method == "HEAD") curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  if (request.body) {
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
  }
  if (headers) curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  if (pins) curl_easy_setopt(h, CURLOPT_RESOLVE, pins.get());
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  if (request.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, request.ca_file->c_str());
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
  Idle idle{request.read_timeout};
  if (request.read_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &idle);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  }
  if (request.total_timeout.count() > 0) {
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
  }
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_data);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, detail);

  CURLcode code = curl_easy_perform(h);
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
  if (code == CURLE_OK) return response;
  std::string error = sink.over    ? fmt::format("the response body is over {} bytes", request.max_body)
                      : idle.expired ? fmt::format("no data for {} s", request.read_timeout.count())
                                     : describe(code, detail);
  if (response.status == 0) return Err(std::move(error));
  response.body_error = std::move(error);
  return response;
}

}  // namespace dorv::http
