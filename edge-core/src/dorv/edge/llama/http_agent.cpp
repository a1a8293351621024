/*
 * Implements `HttpAgent` on libcurl easy handles, one new handle per request. `new_handle` applies
 * the shared settings. `get_status` adds a whole-request time-out and discards the body, while
 * `post_json` adds headers and routes each received piece through `on_post_body`. That callback
 * buffers the bodies of error answers up to `kLlamaReadCap` and forwards the others to `on_body`.
 * It aborts by returning `CURL_WRITEFUNC_ERROR`, and `post_json` reads the flags it left to tell a
 * requested stop from a failure.
 */
#include "dorv/edge/llama/http_agent.hpp"

#include <curl/curl.h>

#include <memory>

namespace dorv::edge {

namespace {

// Let `unique_ptr` release the handle and the header list on every return path.
struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct HeaderListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using CurlHandle = std::unique_ptr<CURL, CurlDeleter>;

// A handle for one request on a fresh loopback connection with the agent's time-outs.
CurlHandle new_handle(const std::string& url, const HttpAgent::Options& options, char* error_buffer) {
  CurlHandle curl(curl_easy_init());
  if (!curl) return curl;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http");
  // Keeps libcurl from using signals for its time-outs, which matters when requests run on several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(c, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_NODELAY, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options.connect_timeout.count()));
  // "Silence" is less than one byte per second over the whole read time-out. curl averages
  // the speed over its last few seconds, so the end comes up to ~5 s after the time-out.
  long silence_s = static_cast<long>((options.read_timeout.count() + 999) / 1000);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, silence_s < 1 ? 1L : silence_s);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
  // Cleared so `curl_error_text` can tell whether curl wrote a message. Callers declare the buffer
  // before the handle, so the handle is destroyed first.
  error_buffer[0] = '\0';
  return curl;
}

std::string curl_error_text(CURLcode rc, const char* error_buffer) {
  return error_buffer[0] != '\0' ? std::string(error_buffer) : std::string(curl_easy_strerror(rc));
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// Shared between `post_json` and `on_post_body`; `status` stays 0 until a response code has been
// read.
struct PostState {
  CURL* curl = nullptr;
  const std::function<BodyStep(std::string_view)>* on_body = nullptr;
  long status = 0;
  bool stopped = false;
  bool error_body_too_long = false;
  std::string error_body;
};

size_t on_post_body(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<PostState*>(user);
  const size_t length = size * count;
  // The write callback runs only after the headers, so the code is known by the first piece and
  // looked up once.
  if (state->status == 0) curl_easy_getinfo(state->curl, CURLINFO_RESPONSE_CODE, &state->status);
  if (state->status >= 400) {
    // A body of exactly kLlamaReadCap bytes is kept; one byte more aborts the transfer.
    if (state->error_body.size() + length > kLlamaReadCap) {
      state->error_body_too_long = true;
      return CURL_WRITEFUNC_ERROR;
    }
    state->error_body.append(data, length);
    return length;
  }
  if ((*state->on_body)(std::string_view(data, length)) == BodyStep::Stop) {
    // Remembered so `post_json` treats the write error this abort causes as success.
    state->stopped = true;
    return CURL_WRITEFUNC_ERROR;
  }
  return length;
}

}  // namespace

std::expected<long, HttpError> HttpAgent::get_status(const std::string& url, std::chrono::milliseconds limit) const {
  char error_buffer[CURL_ERROR_SIZE];
  CurlHandle curl = new_handle(url, options_, error_buffer);
  if (!curl) return std::unexpected(HttpError{HttpError::Kind::Transport, 0, "could not create an HTTP request"});
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, discard_body);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) {
    return std::unexpected(HttpError{HttpError::Kind::Transport, 0, curl_error_text(rc, error_buffer)});
  }
  long status = 0;
  curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &status);
  return status;
}

std::expected<void, HttpError> HttpAgent::post_json(const std::string& url, const std::string& bearer,
                                                    const std::string& body,
                                                    const std::function<BodyStep(std::string_view)>& on_body) const {
  char error_buffer[CURL_ERROR_SIZE];
  CurlHandle curl = new_handle(url, options_, error_buffer);
  if (!curl) return std::unexpected(HttpError{HttpError::Kind::Transport, 0, "could not create an HTTP request"});
  std::string authorization = "Authorization: Bearer " + bearer;
  std::unique_ptr<curl_slist, HeaderListDeleter> headers(curl_slist_append(nullptr, authorization.c_str()));
  curl_slist* list = headers.get();
  // A failed append leaves the list built so far owned by `headers`, which frees it.
  if (list) list = curl_slist_append(list, "Content-Type: application/json");
  // curl would otherwise wait a second for "100 Continue" before sending a large body.
  if (list) list = curl_slist_append(list, "Expect:");
  if (!list) return std::unexpected(HttpError{HttpError::Kind::Transport, 0, "could not create an HTTP request"});

  PostState state;
  state.curl = curl.get();
  state.on_body = &on_body;
  curl_easy_setopt(curl.get(), CURLOPT_HTTPHEADER, list);
  // libcurl does not copy POSTFIELDS data, so `body` must stay alive until perform returns; as the
  // caller's argument it does.
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(curl.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, on_post_body);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &state);
  CURLcode rc = curl_easy_perform(curl.get());
  // Checked first, because the requested stop shows up as a write error in `rc`.
  if (state.stopped) return {};
  // No body piece arrived (an empty body or no answer at all), so the code is read here.
  if (state.status == 0) curl_easy_getinfo(curl.get(), CURLINFO_RESPONSE_CODE, &state.status);
  if (state.error_body_too_long) {
    return std::unexpected(HttpError{HttpError::Kind::Body, state.status, "error body longer than 16 MiB"});
  }
  if (state.status >= 400) {
    // An error body that cannot be read whole counts as empty; the status still tells.
    if (rc != CURLE_OK) state.error_body.clear();
    return std::unexpected(HttpError{HttpError::Kind::Status, state.status, std::move(state.error_body)});
  }
  if (rc != CURLE_OK) {
    // Status 0 means no response arrived; otherwise the answer began and its body broke off.
    auto kind = state.status == 0 ? HttpError::Kind::Transport : HttpError::Kind::Body;
    return std::unexpected(HttpError{kind, state.status, curl_error_text(rc, error_buffer)});
  }
  return {};
}

}  // namespace dorv::edge
