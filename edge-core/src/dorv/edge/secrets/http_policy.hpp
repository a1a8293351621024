// Whether an authenticated HTTPS request may be made at all, decided locally by the usage
// grants of the active catalog: the tool's arguments (`HttpRequest`), the policy check that
// turns them into a plan (the alias, the first grant that admits the request, the parsed
// URL), and the tool's result text. Pure functions with fixed error texts; none of them ever
// puts a URL, a header, a reference or a value into a message.
#pragma once

#include <span>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/url.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

inline constexpr std::string_view kInvalidAuthenticatedHttpRequest = "invalid authenticated HTTP request";
inline constexpr std::string_view kHttpInputLimits = "authenticated HTTP request exceeds its input limits";
inline constexpr std::string_view kUnsupportedHttpPathOrMethod = "unsupported authenticated HTTP path or method";
inline constexpr std::string_view kSecretAliasNotAvailable = "secret alias is not available";
inline constexpr std::string_view kHttpHeaderNotPermitted = "HTTP request header is not permitted";
inline constexpr std::string_view kHttpUseNotAllowed = "HTTP secret use is not allowed by local policy";

inline constexpr std::size_t kMaxSecretUrlBytes = 8192;
inline constexpr std::size_t kMaxSecretBodyBytes = 65'536;
inline constexpr std::size_t kMaxCallerHeaders = 16;
inline constexpr std::size_t kMaxCallerHeaderValueBytes = 4096;

// The arguments of "secret_http_request", as an object or as an array in member order
// (reference, url, method, headers, body; the last three may be left out).
struct HttpRequest {
  std::string reference;
  std::string url;
  std::string method = "GET";
  json_read::StringMap headers;  // ordered by name (byte order)
  std::optional<std::string> body;
  static Result<HttpRequest> from_json(const Json& json);
};

// Any reading failure (unknown, repeated or mistyped member, missing reference or url, a
// header value that is not a text) is "invalid authenticated HTTP request".
Result<HttpRequest> read_http_request(const Json& arguments);

struct SecretHttpPlan {
  SecretAlias alias;  // as it was in the active catalog at the check
  HttpGrant grant;    // the first grant that admitted the request
  Url url;
};

// A header value HTTP can carry: no byte below 32 other than tab, and no 127.
bool is_valid_header_value(std::string_view value);

// The first http grant of `alias` whose field, method, path, origin and caller headers all
// admit the request; nullptr when none does.
const HttpGrant* find_http_grant(const SecretAlias& alias, std::string_view field, const HttpRequest& request,
                                 const Url& url);

// The reference, the input limits, the destination, the path and method, the alias, the
// caller headers and a grant, in that order; the first refusal is the answer.
Result<SecretHttpPlan> check_http_request_policy(const HttpRequest& request, std::span<const SecretAlias> aliases);

// {"status":N,"success":B}, compact.
std::string write_http_status_result(long status, bool success);

}  // namespace dorv::edge
