/*
 * Stateless checks and small builders for secret HTTP requests. They accept or refuse a
 * destination URL, a path, a method or a header name using fixed messages. They also cut a URL's
 * path as written, list the alias fields an authentication mode reads, and derive the HEAD grant a
 * browser usage sends first. Nothing is kept between calls.
 */
#include "dorv/edge/secrets/http.hpp"

#include <algorithm>
#include <array>

#include "dorv/common/ascii.hpp"

namespace dorv::edge {

Result<Url> parse_secret_destination(std::string_view text) {
  auto url = Url::parse(text);
  if (!url) return Err(std::string(kInvalidSecretDestination));
  // These cases are refused together: a scheme other than https, no host, or any user name or
  // password in the URL.
  if (url->scheme() != "https" || !url->host() || !url->username().empty() ||
      !url->password().empty()) {
    return Err(std::string(kSecretDestinationNeedsHttps));
  }
  return std::move(*url);
}

bool check_secret_path_chars(std::string_view path) {
  if (path.empty() || path.size() > kMaxSecretPathBytes || path.front() != '/') return false;
  if (path.find("//") != std::string_view::npos) return false;
  const bool allowed = std::all_of(path.begin(), path.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           c == '/' || c == '-' || c == '_' || c == '.' || c == '~';
  });
  if (!allowed) return false;
  // Splits the path after its leading '/' into pieces and refuses a '.' or '..' piece. For
  // example, '/a/./b' yields 'a' then '.', which is refused; '/a/' yields 'a' then an empty piece
  // and passes, so a trailing slash is allowed.
  std::size_t start = 1;
  for (;;) {
    const auto end = path.find('/', start);
    std::string_view piece = path.substr(start, end == std::string_view::npos ? end : end - start);
    if (piece == "." || piece == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

std::string_view written_url_path(std::string_view text) {
  const auto scheme_end = text.find("://");
  std::string_view rest = scheme_end == std::string_view::npos ? text : text.substr(scheme_end + 3);
  const auto first = rest.find_first_of("/?#");
  if (first == std::string_view::npos || rest[first] != '/') return "/";
  rest.remove_prefix(first);
  return rest.substr(0, rest.find_first_of("?#"));
}

bool is_supported_method(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kMethods{"GET",   "HEAD",   "POST",   "PUT",
                                                            "PATCH", "DELETE", "OPTIONS"};
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

namespace {

// The token characters of HTTP field names.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

Status check_header_name(std::string_view name) {
  static constexpr std::array<std::string_view, 13> kRefused{
      "host",    "authorization", "cookie", "set-cookie", "connection", "content-length",
      "transfer-encoding", "te", "trailer", "upgrade", "expect", "via", "forwarded"};
  static constexpr std::array<std::string_view, 4> kRefusedPrefixes{
      "proxy-", "x-forwarded-", "x-original-", "x-rewrite-"};
  auto refuse = [] { return Err(std::string(kHeaderCouldOverride)); };
  if (name.empty() || name.size() > kMaxHeaderNameBytes) return refuse();
  if (!std::all_of(name.begin(), name.end(), is_token_char)) return refuse();
  // Compares a lower-cased copy so the lists match any case. For example, 'X-Forwarded-For'
  // becomes 'x-forwarded-for' and matches a refused prefix.
  std::string lower(name);
  std::transform(lower.begin(), lower.end(), lower.begin(), ascii_lower);
  if (std::find(kRefused.begin(), kRefused.end(), lower) != kRefused.end()) return refuse();
  for (auto prefix : kRefusedPrefixes)
    if (lower.starts_with(prefix)) return refuse();
  // Matched anywhere in the name, for example 'x-http-method-override'.
  if (lower.find("method-override") != std::string::npos) return refuse();
  return {};
}

std::vector<std::string> auth_secret_fields(const HttpAuth& auth) {
  if (const auto* bearer = std::get_if<HttpAuthBearer>(&auth.mode)) return {bearer->field};
  if (const auto* header = std::get_if<HttpAuthHeader>(&auth.mode)) return {header->field};
  // Any mode that is neither bearer nor header is read as basic; std::get throws if it is not
  // basic.
  const auto& basic = std::get<HttpAuthBasic>(auth.mode);
  if (basic.username_field == basic.field) return {basic.field};
  return {basic.username_field, basic.field};
}

Result<HttpGrant> browser_preflight_grant(const BrowserGrant& grant) {
  auto page = parse_secret_destination(grant.page_url);
  if (!page) return Err(std::move(page).error());
  HttpGrant preflight;
  preflight.origin = grant.origin;
  preflight.methods = {"HEAD"};
  // The path is the parser's pathname of page_url, not the text that written_url_path would
  // return.
  preflight.paths = {page->pathname()};
  preflight.auth = HttpAuth{HttpAuthBearer{grant.field}};
  preflight.allow_private = grant.allow_private;
  preflight.ca_pem = grant.ca_pem;
  return preflight;
}

}  // namespace dorv::edge
