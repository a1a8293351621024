// The request-side rules shared by the catalog validation and the secret executors: what a
// grant may name is checked by the same functions as what a request may send, so a request is
// only ever judged by rules its granting catalog also passed. Pure functions; their only
// texts are the fixed messages below (no URL, header or value is ever put into one).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/common/url.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

inline constexpr std::string_view kInvalidSecretDestination = "invalid secret destination URL";
inline constexpr std::string_view kSecretDestinationNeedsHttps =
    "secret destinations require HTTPS without userinfo";
inline constexpr std::string_view kHeaderCouldOverride =
    "HTTP header could override authentication or routing";
inline constexpr std::size_t kMaxSecretPathBytes = 1024;
inline constexpr std::size_t kMaxHeaderNameBytes = 128;

// An absolute https URL with a host and no user name or password. A URL the parser cannot
// read exactly (outside its supported part of the standard) is refused as invalid.
Result<Url> parse_secret_destination(std::string_view text);

// 1 to 1,024 bytes, beginning "/", no "//", only ASCII letters, digits and "/-_.~", and no
// "." or ".." piece (a trailing "/" is allowed). Percent-encoding is refused.
bool check_secret_path_chars(std::string_view path);

// The path of a URL text exactly as written, without parsing: after the first "://" (or from
// the start), from the first of "/?#" when it is "/" up to the next "?" or "#"; else "/".
std::string_view written_url_path(std::string_view text);

// Exactly GET, HEAD, POST, PUT, PATCH, DELETE or OPTIONS (upper case).
bool is_supported_method(std::string_view method);

// Refuses (with kHeaderCouldOverride) names over 128 bytes, names that are not an HTTP token,
// and names that steer routing or authentication ("host", "authorization", "proxy-…",
// "x-forwarded-…", "…method-override…" and the rest), ignoring ASCII case.
Status check_header_name(std::string_view name);

// The alias fields an authentication mode reads: bearer and header their "field"; basic its
// "username_field" then its "field" (once when they are the same).
std::vector<std::string> auth_secret_fields(const HttpAuth& auth);

// The grant of the HEAD request a browser usage sends to its page before a login: the
// usage's origin, method HEAD, the page's parsed path, bearer of the usage's field (nothing
// secret is sent), its allow_private and ca_pem, no caller headers. Fails with
// parse_secret_destination's text when "page_url" is not an acceptable destination.
Result<HttpGrant> browser_preflight_grant(const BrowserGrant& grant);

}  // namespace dorv::edge
