/*
 * Checks a secret catalog from the top down and stops at the first fault, returning one catalog
 * message or a helper's own error text. validate_secret_catalog checks the alias count and names.
 * validate_alias checks the fields, the locator for the alias's provider and every usage. An HTTP
 * grant is checked for its origin, methods, paths, auth fields, headers and CA text. A browser
 * grant is checked for its shape, the HTTP grant derived from it, its two URLs, its bindings and
 * its actions.
 */
#include "dorv/edge/secrets/validation.hpp"

#include <algorithm>
#include <unordered_set>
#include <variant>

#include "dorv/common/ascii.hpp"
#include "dorv/edge/secrets/http.hpp"
#include "dorv/edge/secrets/native.hpp"
#include "dorv/edge/secrets/references.hpp"

namespace dorv::edge {

namespace m = catalog_messages;

namespace {

constexpr std::size_t kMaxMethods = 7;
constexpr std::size_t kMaxPaths = 32;
constexpr std::size_t kMaxAllowedHeaders = 16;
// This is the length of kPemBegin.
constexpr std::size_t kMinCaPemBytes = 27;
constexpr std::size_t kMaxCaPemBytes = 32768;
constexpr std::size_t kMaxOpLocatorBytes = 1024;
constexpr std::size_t kMaxSelectorBytes = 512;
constexpr std::size_t kMaxBrowserUrlBytes = 8192;
constexpr std::size_t kMaxBindings = 4;
constexpr std::size_t kMaxActions = 16;
constexpr std::string_view kPemBegin = "-----BEGIN CERTIFICATE-----";
constexpr std::string_view kPemEnd = "-----END CERTIFICATE-----";

Status fail(std::string_view message) { return Err(std::string(message)); }

// The code point at `i` of well-formed UTF-8 and its length; invalid bytes read as U+FFFD.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  // The lead byte alone sets the length. Example: E2 80 83 has length 3, and the code point builds
  // from 0x02 to 0x80 to 0x2003 (U+2003, a space). A sequence that runs past the end reads as
  // U+FFFD with length 1.
  const auto b = static_cast<unsigned char>(text[i]);
  std::size_t length = b < 0x80 ? 1 : b < 0xe0 ? 2 : b < 0xf0 ? 3 : 4;
  if (i + length > text.size()) return {U'\uFFFD', 1};
  char32_t cp = length == 1 ? b : length == 2 ? (b & 0x1f) : length == 3 ? (b & 0x0f) : (b & 0x07);
  for (std::size_t k = 1; k < length; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3f);
  return {cp, length};
}

// The Unicode White_Space property.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f ||
         c == 0x205f || c == 0x3000;
}

// `text` without Unicode white space at both ends.
std::string_view trim_unicode_space(std::string_view text) {
  // Leading white space is skipped one code point at a time. A text made only of spaces ends with
  // begin at its size and gives an empty view.
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [cp, length] = decode_at(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += length;
  }
  // end moves to just past each non-space code point, so trailing spaces are left out. Example: "
  // a" followed by U+3000 gives begin 1 and end 2, which is "a".
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [cp, length] = decode_at(text, i);
    i += length;
    if (!is_unicode_space(cp)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::size_t count_of(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  // The search restarts one byte after each hit, so overlapping hits are counted too.
  for (auto at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    ++count;
  return count;
}

bool check_ca_pem(std::string_view pem) {
  // After trimming, the text must hold exactly one BEGIN and one END marker of any PEM type, so a
  // chain of several certificates fails. The body between the markers is not parsed here.
  pem = trim_unicode_space(pem);
  return pem.size() >= kMinCaPemBytes && pem.size() <= kMaxCaPemBytes &&
         pem.starts_with(kPemBegin) && pem.ends_with(kPemEnd) &&
         count_of(pem, "-----BEGIN") == 1 && count_of(pem, "-----END") == 1;
}

bool contains(std::span<const std::string> fields, std::string_view field) {
  return std::find(fields.begin(), fields.end(), field) != fields.end();
}

// The authentication header a grant sets itself, which a caller may not supply.
std::string_view auth_header_name(const HttpAuth& auth) {
  // A header-mode grant names its own header; every other mode uses "authorization", which is
  // compared ignoring case below.
  if (const auto* header = std::get_if<HttpAuthHeader>(&auth.mode)) return header->name;
  return "authorization";
}

// A page or submit URL of a browser usage: an exact https URL on the granted origin.
Status check_browser_url(std::string_view text, const std::string& granted_origin) {
  auto url = parse_secret_destination(text);
  if (!url) return Err(std::move(url).error());
  // The text must equal the parser's serialization exactly, so any text the parser would rewrite
  // fails. It must also share the granted origin's serialized form and carry no query or fragment.
  const bool exact = text.size() <= kMaxBrowserUrlBytes &&
                     text.find('\\') == std::string_view::npos &&
                     !contains_control_character(text) && url->href() == text &&
                     url->origin() == granted_origin && !url->fragment() && !url->query() &&
                     check_secret_path_chars(url->pathname());
  if (!exact) return fail(m::kBrowserPages);
  return {};
}

Status validate_browser_grant(const BrowserGrant& grant, std::span<const std::string> fields) {
  // The server name follows the alias-name rules. The grant needs 1 to 4 bindings, at most 16
  // actions and a usable form selector.
  const bool shape = !grant.server.empty() && grant.server.size() <= kMaxAliasNameBytes &&
                     check_alias_chars(grant.server) && contains(fields, grant.field) &&
                     !grant.bindings.empty() && grant.bindings.size() <= kMaxBindings &&
                     grant.actions.size() <= kMaxActions && check_selector_text(grant.form_selector);
  if (!shape) return fail(m::kBrowserPolicy);

  // The HTTP grant derived from the browser grant must pass the same rules as a declared HTTP
  // grant.
  auto preflight = browser_preflight_grant(grant);
  if (!preflight) return Err(std::move(preflight).error());
  if (auto status = validate_http_grant(*preflight, fields); !status) return status;

  auto origin = parse_secret_destination(grant.origin);
  if (!origin) return Err(std::move(origin).error());
  // Both URLs are compared with this serialized origin, not with the raw origin text.
  const std::string granted_origin = origin->origin();
  if (auto status = check_browser_url(grant.page_url, granted_origin); !status) return status;
  if (auto status = check_browser_url(grant.submit_url, granted_origin); !status) return status;

  // Each binding must name a listed field and a valid selector. Neither a field nor a selector may
  // be bound twice.
  std::unordered_set<std::string_view> bound_fields, selectors;
  for (const auto& binding : grant.bindings) {
    if (!contains(fields, binding.field) || !check_selector_text(binding.selector) ||
        !bound_fields.insert(binding.field).second || !selectors.insert(binding.selector).second) {
      return fail(m::kBrowserBindings);
    }
  }
  // The grant's own secret field must be one of the bound fields.
  if (!bound_fields.contains(grant.field)) return fail(m::kBrowserFieldBound);

  std::unordered_set<std::string_view> names;
  // Action names follow the alias-name rules and must be unique byte for byte.
  for (const auto& action : grant.actions) {
    if (action.name.empty() || action.name.size() > kMaxAliasNameBytes ||
        !check_alias_chars(action.name) || !names.insert(action.name).second ||
        !check_selector_text(action.selector)) {
      return fail(m::kBrowserActions);
    }
  }
  return {};
}

Status validate_alias(const SecretAlias& alias) {
  if (alias.fields.empty() || alias.fields.size() > kMaxAliasFields ||
      alias.usages.size() > kMaxAliasUsages) {
    return fail(m::kCounts);
  }
  std::unordered_set<std::string_view> fields;
  for (const auto& field : alias.fields)
    if (!check_reference_field(field) || !fields.insert(field).second) return fail(m::kFields);

  auto locator = alias.provider.value == SecretProvider::Native ? check_native_locator(alias)
                                                                 : check_op_locator(alias);
  if (!locator) return locator;

  std::unordered_set<std::string_view> browser_fields;
  for (const auto& usage : alias.usages) {
    if (const auto* http = std::get_if<HttpGrant>(&usage.grant)) {
      if (auto status = validate_http_grant(*http, alias.fields); !status) return status;
      continue;
    }
    // A usage that is not an HttpGrant is read as a BrowserGrant.
    const auto& browser = std::get<BrowserGrant>(usage.grant);
    if (auto status = validate_browser_grant(browser, alias.fields); !status) return status;
    // An alias may have at most one browser usage per field.
    if (!browser_fields.insert(browser.field).second) return fail(m::kOneBrowserPolicy);
  }
  return {};
}

}  // namespace

bool check_selector_text(std::string_view text) {
  // The size bound applies to the untrimmed text, and a selector made only of white space fails.
  return text.size() <= kMaxSelectorBytes && !trim_unicode_space(text).empty() &&
         !contains_control_character(text);
}

Status check_native_locator(const SecretAlias& alias) {
  // The native parser's own error text is passed through unchanged. A native alias may not name an
  // account.
  if (auto id = parse_native_locator(alias.locator); !id) return Err(std::move(id).error());
  if (alias.account) return fail(m::kNativeAccount);
  return {};
}

Status check_op_locator(const SecretAlias& alias) {
  const auto& locator = alias.locator;
  // Only the length, the prefix and control characters are checked; the rest of the locator is not
  // parsed here.
  if (locator.size() < 5 || locator.size() > kMaxOpLocatorBytes || !locator.starts_with("op://") ||
      contains_control_character(locator)) {
    return fail(m::kOpLocator);
  }
  return {};
}

Status validate_http_grant(const HttpGrant& grant, std::span<const std::string> fields) {
  auto origin = parse_secret_destination(grant.origin);
  if (!origin) return Err(std::move(origin).error());
  // A destination with a path, query or fragment gives an href that differs from the origin plus
  // "/", so it fails.
  if (origin->href() != origin->origin() + "/") return fail(m::kExactOrigin);

  if (grant.methods.empty() || grant.methods.size() > kMaxMethods ||
      !std::all_of(grant.methods.begin(), grant.methods.end(),
                   [](const std::string& method) { return is_supported_method(method); })) {
    return fail(m::kMethods);
  }
  if (grant.paths.empty() || grant.paths.size() > kMaxPaths ||
      !std::all_of(grant.paths.begin(), grant.paths.end(),
                   [](const std::string& path) { return check_secret_path_chars(path); })) {
    return fail(m::kPaths);
  }
  // Every secret field that the auth mode uses must be one of the alias's fields.
  for (const auto& field : auth_secret_fields(grant.auth))
    if (!contains(fields, field)) return fail(m::kAuthFields);
  if (const auto* header = std::get_if<HttpAuthHeader>(&grant.auth.mode)) {
    if (auto status = check_header_name(header->name); !status) return status;
  }
  if (grant.allowed_headers.size() > kMaxAllowedHeaders) return fail(m::kTooManyHeaders);
  const std::string_view auth_header = auth_header_name(grant.auth);
  // Each allowed header name must be valid, and none may equal the auth header ignoring ASCII
  // case. For example, under the default mode "Authorization" fails.
  for (const auto& header : grant.allowed_headers) {
    if (auto status = check_header_name(header); !status) return status;
    if (ascii_iequals(header, auth_header)) return fail(m::kAuthHeaderByCaller);
  }
  if (grant.ca_pem && !check_ca_pem(*grant.ca_pem)) return fail(m::kCaPem);
  return {};
}

Status validate_secret_catalog(std::span<const SecretAlias> aliases) {
  if (aliases.size() > kMaxCatalogAliases) return fail(m::kTooManyAliases);
  // Duplicate names are caught byte for byte, so find_alias's first match is the only match.
  std::unordered_set<std::string_view> names;
  names.reserve(aliases.size());
  for (const auto& alias : aliases) {
    if (alias.alias.empty() || alias.alias.size() > kMaxAliasNameBytes ||
        !check_alias_chars(alias.alias) || !names.insert(alias.alias).second) {
      return fail(m::kAliasNames);
    }
    if (auto status = validate_alias(alias); !status) return status;
  }
  return {};
}

}  // namespace dorv::edge
