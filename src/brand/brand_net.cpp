#include "brand/brand_net.hpp"

#include <curl/curl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>

#include "brand/brand_policy.hpp"
#include "dorv/common/ascii.hpp"
#include "dorv/common/secret_string.hpp"
#include "dorv/common/set_once.hpp"

namespace dorv::app {
namespace {

using Clock = std::chrono::steady_clock;

// libcurl (7.88) builds a request's head in a buffer of at most 1 MiB and fails a larger one
// as "Out of memory". Our URL and headers must leave room for the lines libcurl adds itself
// (request line, Host, Accept, Content-Length …).
constexpr std::size_t kRequestHeadLimit = 1024 * 1024 - 16 * 1024;

SetOnce<BrandNetOptions>& options_slot() {
  static SetOnce<BrandNetOptions> slot;
  return slot;
}

SetOnce<std::shared_ptr<BrandClient>>& client_slot() {
  static SetOnce<std::shared_ptr<BrandClient>> slot;
  return slot;
}

bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// scheme, host and effective port: what "the same origin" compares.
std::string origin_of(const Url& url) {
  auto port = url.port() ? url.port() : default_port(url.scheme());
  return fmt::format("{}://{}:{}", url.scheme(), url.hostname(), port ? *port : 0);
}

// Header lines may carry the page's credentials: zeroed before they are freed.
struct SlistDeleter {
  void operator()(curl_slist* list) const { wipe_slist(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

bool append(Slist& list, const char* line) {
  curl_slist* grown = curl_slist_append(list.get(), line);
  if (!grown) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

struct MimeDeleter {
  void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};
using Mime = std::unique_ptr<curl_mime, MimeDeleter>;

// Where libcurl is in one part's bytes; it may rewind (a retry on a reused connection, a
// 307/308 that sends the form again).
struct PartCursor {
  std::shared_ptr<const std::string> data;  // in memory, or
  std::optional<BrandFileSource> file;      // read while sending
  std::uint64_t size = 0;
  std::uint64_t position = 0;
  std::optional<std::string> error;  // why a file part stopped the send
  UniqueFd fd;                       // the file, open from its first byte read to its last
  bool end_checked = false;          // the last byte was read and the size found unchanged
};

// What stops a file part whose size is no longer `expected`: the size the file has now.
std::string changed_size(int fd, std::uint64_t expected) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return std::strerror(errno);
  return fmt::format("file changed size while it was sent ({} bytes expected, {} found)", expected,
                     static_cast<std::uint64_t>(info.st_size));
}

// Fills `wanted` bytes from the file at the cursor, opening it first if it is not open. A file
// that cannot be opened, ends early, is of another size once its last byte is read, or fails
// a read stops the transfer: libcurl has announced the part's length, and a shorter or padded
// part must not go out as a complete upload. The descriptor is let go of as soon as the last
// byte is read, before libcurl moves on to the next part.
size_t read_file_part(PartCursor& cursor, char* buffer, std::size_t wanted) {
  if (wanted == 0 && cursor.end_checked) return 0;
  if (!cursor.fd) {
    auto opened = cursor.file->open();
    if (!opened) {
      cursor.error = std::move(opened).error();
      return CURL_READFUNC_ABORT;
    }
    cursor.fd = std::move(*opened);
  }
  const int fd = cursor.fd.get();
  std::size_t filled = 0;
  while (filled < wanted) {
    ssize_t got = ::pread(fd, buffer + filled, wanted - filled, static_cast<off_t>(cursor.position + filled));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      cursor.error = std::strerror(errno);
      return CURL_READFUNC_ABORT;
    }
    if (got == 0) {
      cursor.error = changed_size(fd, cursor.size);
      return CURL_READFUNC_ABORT;
    }
    filled += static_cast<std::size_t>(got);
  }
  cursor.position += filled;
  if (cursor.position == cursor.size) {
    // Bytes added since the size was taken would not be sent: the part would be cut short.
    struct stat info {};
    if (::fstat(fd, &info) != 0 || static_cast<std::uint64_t>(info.st_size) != cursor.size) {
      cursor.error = changed_size(fd, cursor.size);
      return CURL_READFUNC_ABORT;
    }
    cursor.fd.reset();
    cursor.end_checked = true;
  }
  return filled;
}

size_t read_part(char* buffer, size_t size, size_t count, void* user) {
  auto* cursor = static_cast<PartCursor*>(user);
  auto n = static_cast<std::size_t>(std::min<std::uint64_t>(size * count, cursor->size - cursor->position));
  if (cursor->file) return read_file_part(*cursor, buffer, n);
  std::memcpy(buffer, cursor->data->data() + cursor->position, n);
  cursor->position += n;
  return n;
}

int seek_part(void* user, curl_off_t offset, int origin) {
  auto* cursor = static_cast<PartCursor*>(user);
  if (origin != SEEK_SET || offset < 0 || static_cast<std::uint64_t>(offset) > cursor->size) {
    return CURL_SEEKFUNC_CANTSEEK;
  }
  cursor->position = static_cast<std::uint64_t>(offset);
  cursor->end_checked = false;  // read again, the end is checked again
  return CURL_SEEKFUNC_OK;
}

// '"', CR and LF percent-encoded, as browsers (and libcurl) write names in a disposition
// line, so a name cannot break out of it.
std::string disposition_quoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"') {
      out += "%22";
    } else if (c == '\r') {
      out += "%0D";
    } else if (c == '\n') {
      out += "%0A";
    } else {
      out += c;
    }
  }
  return out;
}

Status add_part(curl_mime* mime, const BrandFormPart& part, std::vector<std::unique_ptr<PartCursor>>& cursors) {
  curl_mimepart* added = curl_mime_addpart(mime);
  if (!added) return Err("could not build the form");
  CURLcode rc = CURLE_OK;
  if (part.filename) {
    // libcurl would guess a Content-Type from a file name it knows of ("text/plain" for
    // ".txt"); a file part without a type of its own must have none, so the disposition
    // line is ours and libcurl never learns the file name.
    curl_slist* lines = curl_slist_append(nullptr, fmt::format("Content-Disposition: form-data; name=\"{}\"; filename=\"{}\"",
                                                                 disposition_quoted(part.name),
                                                                 disposition_quoted(*part.filename)).c_str());
    if (!lines) return Err("could not build the form");
    rc = curl_mime_headers(added, lines, 1);  // the part owns the list from here on
  } else {
    rc = curl_mime_name(added, part.name.c_str());
  }
  if (rc == CURLE_OK && part.content_type) rc = curl_mime_type(added, part.content_type->c_str());
  if (rc == CURLE_OK) {
    static const auto empty = std::make_shared<const std::string>();
    auto cursor = std::make_unique<PartCursor>();
    if (part.file) {
      cursor->file = part.file;
      cursor->size = part.file->size;
    } else {
      cursor->data = part.data ? part.data : empty;
      cursor->size = cursor->data->size();
    }
    cursors.push_back(std::move(cursor));
    rc = curl_mime_data_cb(added, static_cast<curl_off_t>(cursors.back()->size), read_part, seek_part, nullptr,
                           cursors.back().get());
  }
  if (rc != CURLE_OK) return Err(curl_easy_strerror(rc));
  return {};
}

// One request/response exchange (no redirect followed), as curl's callbacks see it.
struct Hop {
  CURL* curl = nullptr;
  const BrandReceiver* receiver = nullptr;
  BrandResponseHead head;
  bool final_seen = false;  // the final response's head went to the receiver
  bool redirect = false;    // this response is a redirect our loop follows
  std::string location;
  std::optional<std::string> receiver_error;
};

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t bytes = size * count;
  std::string_view line(data, bytes);
  if (hop->final_seen || hop->redirect) return bytes;  // trailers
  if (line.starts_with("HTTP/")) {
    hop->head.headers.clear();
    return bytes;
  }
  if (!trim(line).empty()) {
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      hop->head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                     std::string(trim(line.substr(colon + 1))));
    }
    return bytes;
  }
  long status = 0;
  curl_easy_getinfo(hop->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status / 100 == 1) return bytes;  // an interim response; the real one follows
  hop->head.status = status;
  if (auto location = hop->head.header("Location"); location && is_followed_redirect(status)) {
    hop->redirect = true;
    hop->location = std::string(*location);
    return bytes;
  }
  hop->final_seen = true;
  if (hop->receiver->on_head) {
    if (auto accepted = hop->receiver->on_head(hop->head); !accepted) {
      hop->receiver_error = std::move(accepted).error();
      return 0;
    }
  }
  return bytes;
}

size_t on_write(char* data, size_t size, size_t count, void* user) {
  auto* hop = static_cast<Hop*>(user);
  size_t bytes = size * count;
  if (!hop->final_seen) return bytes;  // a redirect's own body is nobody's
  if (hop->receiver->on_body) {
    if (auto written = hop->receiver->on_body(std::string_view(data, bytes)); !written) {
      hop->receiver_error = std::move(written).error();
      return 0;
    }
  }
  return bytes;
}

class CurlBrandClient final : public BrandClient {
 public:
  static Result<std::shared_ptr<CurlBrandClient>> build(BrandNetOptions options) {
    static std::once_flag global;
    std::call_once(global, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    auto client = std::shared_ptr<CurlBrandClient>(new CurlBrandClient(std::move(options)));
    client->share_ = curl_share_init();
    if (!client->share_) return Err("could not create the shared DNS and TLS cache");
    CURLSHcode rc = curl_share_setopt(client->share_, CURLSHOPT_LOCKFUNC, lock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share_, CURLSHOPT_UNLOCKFUNC, unlock);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share_, CURLSHOPT_USERDATA, client.get());
    if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    if (rc == CURLSHE_OK) rc = curl_share_setopt(client->share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    if (rc != CURLSHE_OK) return Err(curl_share_strerror(rc));
    for (const auto& pin : client->options_.resolve) {
      if (!append(client->pins_, pin.c_str())) return Err("could not build the address pins");
    }
    return client;
  }

  ~CurlBrandClient() override {
    for (CURL* handle : idle_) curl_easy_cleanup(handle);
    if (share_) curl_share_cleanup(share_);
  }

  std::expected<BrandResponseHead, BrandSendError> send(const BrandHttpCall& call,
                                                        const BrandReceiver& receiver) override {
    const auto deadline = Clock::now() + call.time_limit;
    Url current = call.url;
    std::string method = call.method;
    std::optional<std::string> body = call.body;
    auto form = call.form;
    auto headers = call.headers;
    for (int followed = 0;; ++followed) {
      auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (remaining.count() <= 0) return failure(BrandStage::Request, curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
      Hop hop;
      hop.receiver = &receiver;
      if (auto done = exchange(current, method, headers, body, form.get(), call.head_only && method == "HEAD", remaining, hop);
          !done) {
        return std::unexpected(std::move(done).error());
      }
      if (!hop.redirect) return std::move(hop.head);

      auto next = Url::parse(hop.location, current);
      if (!next) return failure(BrandStage::Request, "bad redirect location: " + next.error().message);
      if (auto allowed = brand_redirect_policy(*next, followed); !allowed) {
        return failure(BrandStage::Request, "redirect refused: " + allowed.error());
      }
      long status = hop.head.status;
      if ((status == 303 && method != "HEAD") || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.reset();
        form.reset();
        std::erase_if(headers, [](const auto& h) {
          return ascii_iequals(h.first, "Content-Type") || ascii_iequals(h.first, "Content-Encoding") ||
                 ascii_iequals(h.first, "Content-Language") || ascii_iequals(h.first, "Content-Location");
        });
      }
      if (origin_of(*next) != origin_of(current)) {
        std::erase_if(headers, [](const auto& h) {
          return ascii_iequals(h.first, "Authorization") || ascii_iequals(h.first, "Cookie") ||
                 ascii_iequals(h.first, "Proxy-Authorization");
        });
      }
      current = std::move(*next);
    }
  }

 private:
  explicit CurlBrandClient(BrandNetOptions options) : options_(std::move(options)) {}

  static std::unexpected<BrandSendError> failure(BrandStage stage, std::string message) {
    return std::unexpected(BrandSendError{BrandFailure{stage, std::move(message)}, std::nullopt});
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<CurlBrandClient*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<CurlBrandClient*>(user)->locks_[static_cast<std::size_t>(data) % kLocks].unlock();
  }

  // An idle handle keeps its connections (and they stay with this thread's use of it until
  // it is put back); a new one starts empty.
  CURL* acquire() {
    {
      std::lock_guard guard(pool_mutex_);
      if (!idle_.empty()) {
        CURL* handle = idle_.back();
        idle_.pop_back();
        curl_easy_reset(handle);
        return handle;
      }
    }
    return curl_easy_init();
  }

  void release(CURL* handle) {
    std::lock_guard guard(pool_mutex_);
    if (idle_.size() < kMaxIdle) {
      idle_.push_back(handle);
    } else {
      curl_easy_cleanup(handle);
    }
  }

  std::expected<void, BrandSendError> exchange(const Url& url, const std::string& method,
                                               const std::vector<BrandHeader>& headers,
                                               const std::optional<std::string>& body,
                                               const std::vector<BrandFormPart>* form, bool head_only,
                                               std::chrono::milliseconds remaining, Hop& hop) {
    CURL* c = acquire();
    if (!c) return failure(BrandStage::Request, "could not start an HTTP request");
    struct Release {
      CurlBrandClient* self;
      CURL* handle;
      ~Release() { self->release(handle); }
    } release_on_exit{this, c};
    hop.curl = c;

    // libcurl refuses a request head beyond its limit with "Out of memory"; say what it is.
    std::size_t head_bytes = url.href().size();
    for (const auto& [name, value] : headers) head_bytes += name.size() + value.size() + 4;
    if (head_bytes > kRequestHeadLimit) return failure(BrandStage::Request, "the request headers are too large");
    Slist lines;
    bool has_content_type = false;
    for (const auto& [name, value] : headers) {
      has_content_type = has_content_type || ascii_iequals(name, "Content-Type");
      // "Name:" would remove the header, and so would "Name:   ", which libcurl trims to it;
      // "Name;" sends it with an empty value, which is what a blank value is once trimmed.
      const bool blank = value.view().find_first_not_of(" \t") == std::string_view::npos;
      // The line is built where it is wiped after use; libcurl's copy goes with the list.
      SecretString line;
      line.reserve(name.size() + 2 + value.size());
      line += name;
      line += blank ? std::string_view(";") : std::string_view(": ");
      if (!blank) line += value.view();
      if (!append(lines, line.c_str())) {
        return failure(BrandStage::Request, "could not build the request headers");
      }
    }
    if (body && !has_content_type && !append(lines, "Content-Type:")) {
      // A body goes as given: no content type of libcurl's.
      return failure(BrandStage::Request, "could not build the request headers");
    }
    // Browsers send no Expect: 100-continue; waiting for it costs a round trip or a second.
    if ((body || form) && !append(lines, "Expect:")) {
      return failure(BrandStage::Request, "could not build the request headers");
    }
    Mime mime;
    std::vector<std::unique_ptr<PartCursor>> cursors;
    if (form) {
      mime.reset(curl_mime_init(c));
      if (!mime) return failure(BrandStage::Request, "could not build the form");
      for (const auto& part : *form) {
        if (auto added = add_part(mime.get(), part, cursors); !added) return failure(BrandStage::Request, added.error());
      }
    }

    char error_buffer[CURL_ERROR_SIZE] = {};
    const std::string href = url.href();
    curl_easy_setopt(c, CURLOPT_SHARE, share_);
    curl_easy_setopt(c, CURLOPT_URL, href.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<std::int64_t>(1, remaining.count())));
    if (options_.ca_file) curl_easy_setopt(c, CURLOPT_CAINFO, options_.ca_file->c_str());
    if (pins_) curl_easy_setopt(c, CURLOPT_RESOLVE, pins_.get());
    if (lines) curl_easy_setopt(c, CURLOPT_HTTPHEADER, lines.get());
    if (head_only) {
      curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (method != "GET" || body || form) {
      curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    if (mime) curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    if (body) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    }
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, on_write);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &hop);

    CURLcode rc = curl_easy_perform(c);
    if (mime) curl_easy_setopt(c, CURLOPT_MIMEPOST, nullptr);  // the form dies with this call
    for (std::size_t i = 0; i < cursors.size(); ++i) {
      if (cursors[i]->error) return std::unexpected(BrandSendError{{}, {}, BrandPartError{i, std::move(*cursors[i]->error)}});
    }
    if (hop.receiver_error) return std::unexpected(BrandSendError{std::nullopt, std::move(hop.receiver_error)});
    if (rc != CURLE_OK) {
      std::string message = error_buffer[0] != '\0' ? std::string(error_buffer) : curl_easy_strerror(rc);
      return failure(hop.final_seen ? BrandStage::Body : BrandStage::Request, std::move(message));
    }
    if (!hop.final_seen && !hop.redirect) return failure(BrandStage::Request, "no response");
    return {};
  }

  static constexpr std::size_t kLocks = 8;
  static constexpr std::size_t kMaxIdle = 16;
  BrandNetOptions options_;
  CURLSH* share_ = nullptr;
  Slist pins_;
  std::array<std::mutex, kLocks> locks_;
  std::mutex pool_mutex_;
  std::vector<CURL*> idle_;
};

}  // namespace

bool set_brand_net_options(BrandNetOptions options) {
  if (client_slot().get()) return false;
  return options_slot().set(std::move(options));
}

ScopedBrandNetOptions::ScopedBrandNetOptions() : client_(client_slot()), options_(options_slot()) {}

const BrandNetOptions& brand_net_options() {
  static const BrandNetOptions defaults;
  const BrandNetOptions* set = options_slot().get();
  return set ? *set : defaults;
}

Status brand_redirect_policy(const Url& next, int followed) {
  if (followed >= kBrandMaxRedirects) return Err(fmt::format("brand_net: more than {} redirects", kBrandMaxRedirects));
  return brand_url_policy_check(effective_brand_net_policy(), next);
}

std::optional<std::string_view> BrandResponseHead::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (ascii_iequals(key, name)) return std::string_view(value);
  }
  return std::nullopt;
}

Result<std::shared_ptr<BrandClient>> brand_client() {
  if (const auto* client = client_slot().get()) return *client;
  auto built = CurlBrandClient::build(brand_net_options());
  if (!built) return Err(fmt::format("brand_net: client: {}", built.error()));
  client_slot().set(std::shared_ptr<BrandClient>(std::move(*built)));
  // Two first calls may both build; the first stored wins and both use it.
  return *client_slot().get();
}

bool is_reserved_header(std::string_view name) {
  // These decide where a message ends or which virtual host answers it. libcurl writes its
  // own framing and Host from our URL; a page's copy would override them and let one request
  // carry a second one on a pooled connection, or reach a host the policy never judged.
  static constexpr std::string_view kReserved[] = {"Host",    "Content-Length", "Transfer-Encoding",
                                                   "Connection", "Keep-Alive", "TE",
                                                   "Trailer", "Upgrade",        "Expect"};
  for (auto reserved : kReserved) {
    if (ascii_iequals(name, reserved)) return true;
  }
  return name.size() >= 6 && ascii_iequals(name.substr(0, 6), "Proxy-");
}

static bool has_control_character(std::string_view value) {
  return std::any_of(value.begin(), value.end(), [](char ch) {
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

Result<std::vector<BrandHeader>> checked_headers(const json_read::SecretMap& map) {
  std::vector<BrandHeader> lines;
  for (const auto& [name, value] : map) {
    if (!is_token(name) || has_control_character(value.view())) return Err(fmt::format("invalid header {}", name));
    if (is_reserved_header(name)) return Err(fmt::format("header not allowed: {}", name));
    lines.emplace_back(name, value);
  }
  return lines;
}

Result<std::string> brand_method(std::string_view method) {
  if (!is_token(method)) return Err("brand_net: bad method: invalid HTTP method");
  std::string upper(method);
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return upper;
}

std::string BoundedBody::over() const { return fmt::format("body exceeds the {}-byte limit", cap_); }

std::string bounded_send_error(const BrandSendError& error) {
  if (error.receiver_error) return fmt::format("brand_net: read body: {}", *error.receiver_error);
  if (error.part_error) return fmt::format("brand_net: request failed: {}", error.part_error->message);
  if (error.failure->stage == BrandStage::Request) {
    return fmt::format("brand_net: request failed: {}", error.failure->message);
  }
  return fmt::format("brand_net: read body: {}", error.failure->message);
}

Status BoundedBody::begin(const BrandResponseHead& head) {
  if (auto length = head.header("Content-Length")) {
    std::uint64_t declared = 0;
    auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && declared > cap_)) return Err(over());
    if (ec == std::errc() && end == length->data() + length->size()) bytes_.reserve(declared);
  }
  return {};
}

Status BoundedBody::write(std::string_view piece) {
  if (bytes_.size() + piece.size() > cap_) return Err(over());
  bytes_.append(piece);
  return {};
}

Status brand_request(std::chrono::milliseconds time_limit, std::string_view url,
                     const json_read::SecretMap& headers, const BrandBodySink& sink) {
  auto gated = brand_url_gate(url);
  if (!gated) return Err(std::move(gated).error());
  auto client = brand_client();
  if (!client) return Err(std::move(client).error());
  auto lines = checked_headers(headers);
  if (!lines) return Err(fmt::format("brand_net: request failed: {}", lines.error()));

  BrandHttpCall call;
  call.url = std::move(*gated);
  call.headers = std::move(*lines);
  call.time_limit = time_limit;
  BrandReceiver receiver;
  receiver.on_head = [&sink](const BrandResponseHead& head) -> Status {
    if (head.status >= 400) return Err(fmt::format("brand_net: HTTP {}", head.status));
    return sink.begin ? sink.begin(head) : Status{};
  };
  receiver.on_body = [&sink](std::string_view piece) -> Status { return sink.write ? sink.write(piece) : Status{}; };
  auto sent = (*client)->send(call, receiver);
  if (sent) return {};
  auto& error = sent.error();
  if (error.receiver_error) return Err(std::move(*error.receiver_error));
  if (error.failure->stage == BrandStage::Request) {
    return Err(fmt::format("brand_net: request failed: {}", error.failure->message));
  }
  return Err(fmt::format("brand_net: read body: {}", error.failure->message));
}

}  // namespace dorv::app
