// Serving the embedded front end under the app's own scheme (app://localhost/…): the lookup
// with its fallbacks, media types and, for pages, the Content-Security-Policy header (the
// configured policy with nonces and the page's hash sources added to its directives).
// Pure functions: the GTK side (app.cpp) only turns an `AssetResponse` into a WebKit answer.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/shell/asset_table.hpp"

namespace dorv::shell {

// Placeholders a page may carry; each occurrence becomes a fresh random number and a
// "'nonce-{}'" source of the matching directive.
inline constexpr std::string_view kScriptNoncePlaceholder = "__DORV_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__DORV_STYLE_NONCE__";

struct AssetResponse {
  std::string key;           // the key actually served
  std::string body;          // decompressed bytes (nonces filled in for pages)
  std::string mime_type;
  std::optional<std::string> csp;  // only for ".html"
};

// The key of a request path: percent-decoded, no query or fragment, no trailing "/", with a
// leading "/"; an empty path is "/index.html".
std::string asset_key_for_path(std::string_view request_path);

// The media type for a key's extension.
std::string_view mime_type_for(std::string_view key);

// Appends `sources` to the directive `name` of `policy` ("script-src" …); adds the directive
// when the policy has none. Other directives stay byte for byte.
std::string append_to_directive(std::string_view policy, std::string_view name,
                                const std::vector<std::string>& sources);

// Looks up a request path with the fallback chain (key, key + ".html", key + "/index.html",
// "/index.html"); nullopt only when even "/index.html" is absent or a file cannot be decoded.
std::optional<AssetResponse> serve_asset(const EmbeddedAssets& assets, std::string_view request_path,
                                         std::string_view configured_csp);

}  // namespace dorv::shell
