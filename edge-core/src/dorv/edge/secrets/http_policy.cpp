/*
 * Decides whether an authenticated HTTP request is admitted by the aliases and grants passed in,
 * and turns an admitted one into a plan. `read_http_request` reads the tool arguments.
 * `check_http_request_policy` then runs its checks in a fixed order; only when all of them pass
 * does it call `find_http_grant`, which walks the alias's usages and asks `header_admitted` about
 * each caller header. Every refusal is one fixed error text.
 */
#include "dorv/edge/secrets/http_policy.hpp"

#include <algorithm>
#include <array>
#include <variant>

#include "dorv/common/ascii.hpp"
#include "dorv/edge/secrets/http.hpp"
#include "dorv/edge/secrets/references.hpp"

namespace dorv::edge {
namespace {

using namespace json_read;

// ASCII lowercasing byte by byte, so header names compare the same way in every check.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool contains(const std::vector<std::string>& list, std::string_view value) {
  return std::find(list.begin(), list.end(), value) != list.end();
}

// The header a grant's authentication is sent in.
std::string auth_header_name(const HttpAuth& auth) {
  // A header-mode grant sends its value in its own header; every other mode sends it in
  // "authorization".
  if (const auto* header = std::get_if<HttpAuthHeader>(&auth.mode)) return header->name;
  return "authorization";
}

const std::string& auth_field(const HttpAuth& auth) {
  // Every mode alternative has a `field` member. The returned reference points into `auth`, so it
  // lives as long as the grant.
  return std::visit([](const auto& mode) -> const std::string& { return mode.field; }, auth.mode);
}

bool header_admitted(const HttpGrant& grant, std::string_view name) {
  static constexpr std::array<std::string_view, 5> kAlwaysAdmitted = {"accept", "content-type", "if-match",
                                                                      "if-none-match", "idempotency-key"};
  const std::string lowered = lower(name);
  // The grant's own authentication header is refused before either allow list, so a caller can
  // never set it, even when the grant lists it.
  if (ascii_iequals(lowered, auth_header_name(grant.auth))) return false;
  if (std::find(kAlwaysAdmitted.begin(), kAlwaysAdmitted.end(), lowered) != kAlwaysAdmitted.end()) return true;
  return std::any_of(grant.allowed_headers.begin(), grant.allowed_headers.end(),
                     [&](const std::string& allowed) { return ascii_iequals(allowed, lowered); });
}

}  // namespace

Result<HttpRequest> HttpRequest::from_json(const Json& json) {
  static constexpr std::array<Field, 5> kFields = {
      field<&HttpRequest::reference>("reference"),
      field<&HttpRequest::url>("url"),
      field<&HttpRequest::method>("method", kOptional),
      field<&HttpRequest::headers>("headers", kOptional),
      field<&HttpRequest::body>("body", kOptional),
  };
  // Refusing unknown fields means any extra argument member fails the read.
  return read_record<HttpRequest>(json, RecordShape{"HttpRequest", UnknownFields::Refuse}, kFields);
}

Result<HttpRequest> read_http_request(const Json& arguments) {
  auto request = HttpRequest::from_json(arguments);
  // The reader's own error is replaced with one fixed text, so no argument content reaches the
  // message.
  if (!request) return Err(std::string(kInvalidAuthenticatedHttpRequest));
  return request;
}

bool is_valid_header_value(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // Example: "a\tb" passes, while a value holding "\r\n" or byte 127 fails.
    return (byte < 32 && byte != '\t') || byte == 127;
  });
}

const HttpGrant* find_http_grant(const SecretAlias& alias, std::string_view field, const HttpRequest& request,
                                 const Url& url) {
  const std::string path = url.pathname();
  const std::string origin = url.origin();
  for (const auto& usage : alias.usages) {
    const auto* grant = std::get_if<HttpGrant>(&usage.grant);
    if (grant == nullptr) continue;
    if (auth_field(grant->auth) != field) continue;
    if (!contains(grant->methods, request.method)) continue;
    if (!contains(grant->paths, path)) continue;
    // A grant whose origin does not parse is skipped rather than failing the search.
    auto granted = parse_secret_destination(grant->origin);
    if (!granted || granted->origin() != origin) continue;
    // Every caller header must be admitted by this grant, or the next grant is tried. With no
    // caller headers, `all_of` is true.
    const bool headers_ok = std::all_of(request.headers.begin(), request.headers.end(),
                                        [&](const auto& header) { return header_admitted(*grant, header.first); });
    if (headers_ok) return grant;
  }
  return nullptr;
}

Result<SecretHttpPlan> check_http_request_policy(const HttpRequest& request, std::span<const SecretAlias> aliases) {
  auto reference = parse_secret_reference(request.reference);
  if (!reference) return Err(std::move(reference).error());

  const auto limits = [] { return Err(std::string(kHttpInputLimits)); };
  if (request.url.size() > kMaxSecretUrlBytes) return limits();
  if (contains_control_character(request.url)) return limits();
  // A URL containing a backslash is refused outright.
  if (request.url.find('\\') != std::string::npos) return limits();
  if (request.body && request.body->size() > kMaxSecretBodyBytes) return limits();
  if (request.headers.size() > kMaxCallerHeaders) return limits();

  auto url = parse_secret_destination(request.url);
  if (!url) return Err(std::move(url).error());

  const auto unsupported = [] { return Err(std::string(kUnsupportedHttpPathOrMethod)); };
  const std::string path = url->pathname();
  if (url->fragment()) return unsupported();
  if (!check_secret_path_chars(path)) return unsupported();
  // The path as written must equal the parsed pathname, so grants are matched against exactly what
  // the caller wrote.
  if (written_url_path(request.url) != path) return unsupported();
  if (!is_supported_method(request.method)) return unsupported();

  const SecretAlias* alias = find_alias(aliases, reference->alias);
  if (alias == nullptr) return Err(std::string(kSecretAliasNotAvailable));

  // Names are stored lowercased, so "Accept" and "accept" count as repeats, even though the
  // byte-ordered map holds them as two entries.
  std::vector<std::string> seen;
  for (const auto& [name, value] : request.headers) {
    if (auto checked = check_header_name(name); !checked) return Err(std::move(checked).error());
    const auto refuse = [] { return Err(std::string(kHttpHeaderNotPermitted)); };
    std::string lowered = lower(name);
    if (contains(seen, lowered)) return refuse();
    if (value.size() > kMaxCallerHeaderValueBytes) return refuse();
    if (!is_valid_header_value(value)) return refuse();
    seen.push_back(std::move(lowered));
  }

  const HttpGrant* grant = find_http_grant(*alias, reference->field, request, *url);
  if (grant == nullptr) return Err(std::string(kHttpUseNotAllowed));
  // The alias is cloned, so the plan does not point into the caller's span.
  return SecretHttpPlan{clone_secret_alias(*alias), *grant, std::move(*url)};
}

std::string write_http_status_result(long status, bool success) {
  Json result = Json::object();
  result["status"] = status;
  result["success"] = success;
  return to_compact(result);
}

}  // namespace dorv::edge
