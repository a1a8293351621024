/*
 * Turns a request path into a key of the embedded file table and walks a chain of fallback keys.
 * It then decompresses the asset and picks its media type from the extension. For ".html" keys it
 * replaces each nonce placeholder with a fresh random number. The matching "'nonce-…'" sources and
 * the page's hash sources are merged into the script-src and style-src directives of the
 * configured policy. Apart from the random numbers and the logging, the result depends only on the
 * arguments.
 */
#include "dorv/shell/asset_server.hpp"

#include <openssl/rand.h>

#include <glib.h>

#include "dorv/common/log.hpp"

namespace dorv::shell {
namespace {

// Created on first use and reused by every later call through the function-local static.
auto& logger() {
  static auto log = log::logger("dorv_shell::assets");
  return log;
}

// Takes eight bytes from OpenSSL; if RAND_bytes does not report success, two 32-bit glib random
// values become the high and low halves instead.
std::uint64_t random_u64() {
  std::uint64_t value = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&value), sizeof value) != 1) {
    value = g_random_int();
    value = (value << 32) | g_random_int();
  }
  return value;
}

// Replaces every occurrence of `placeholder` by a fresh number; returns the numbers used.
std::vector<std::string> fill_nonces(std::string& body, std::string_view placeholder) {
  std::vector<std::string> nonces;
  std::size_t pos = 0;
  // The search resumes after the inserted number, so text already replaced is not scanned again
  // and each placeholder gets its own number.
  while ((pos = body.find(placeholder, pos)) != std::string::npos) {
    std::string nonce = std::to_string(random_u64());
    body.replace(pos, placeholder.size(), nonce);
    pos += nonce.size();
    nonces.push_back(std::move(nonce));
  }
  return nonces;
}

bool ends_with(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

}  // namespace

std::string asset_key_for_path(std::string_view request_path) {
  // Query and fragment are cut before decoding, so an encoded "%3F" stays part of the path;
  // "/a%20b.js?v=1" becomes "/a b.js".
  auto cut = request_path.find_first_of("?#");
  if (cut != std::string_view::npos) request_path = request_path.substr(0, cut);
  std::string path(request_path);
  // When glib cannot decode the escapes it returns null and the undecoded path is kept.
  if (char* decoded = g_uri_unescape_string(path.c_str(), nullptr)) {
    path = decoded;
    g_free(decoded);
  }
  while (!path.empty() && path.back() == '/') path.pop_back();
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  // "/" and "" both end here and become "/index.html"; "/docs/" becomes "/docs".
  if (path.empty()) path = "index.html";
  return "/" + path;
}

std::string_view mime_type_for(std::string_view key) {
  struct Entry {
    std::string_view ext, type;
  };
  static constexpr Entry kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},  {".mjs", "text/javascript"},
      {".css", "text/css"},          {".wasm", "application/wasm"}, {".json", "application/json"},
      {".svg", "image/svg+xml"},     {".png", "image/png"},       {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},       {".gif", "image/gif"},       {".webp", "image/webp"},
      {".ico", "image/x-icon"},      {".woff2", "font/woff2"},    {".woff", "font/woff"},
      {".ttf", "font/ttf"},          {".otf", "font/otf"},        {".txt", "text/plain"},
      {".map", "application/json"},  {".pdf", "application/pdf"},
  };
  // The first matching suffix wins and the match is case-sensitive, so "logo.PNG" falls through to
  // application/octet-stream.
  for (const auto& entry : kTypes) {
    if (ends_with(key, entry.ext)) return entry.type;
  }
  return "application/octet-stream";
}

// Splits the policy on ';' and copies each segment unchanged, leading spaces included. Sources are
// appended to the first segment that names the directive. Example: "default-src 'self'; script-src
// 'self'" with "'nonce-7'" gives "default-src 'self'; script-src 'self' 'nonce-7'". Without a
// script-src, the result is "default-src 'self'; script-src 'nonce-7'". An empty policy yields
// just "script-src 'nonce-7'".
std::string append_to_directive(std::string_view policy, std::string_view name,
                                const std::vector<std::string>& sources) {
  if (sources.empty()) return std::string(policy);
  std::string joined;
  for (const auto& source : sources) joined += " " + source;
  std::string result;
  bool found = false;
  std::size_t start = 0;
  while (start <= policy.size()) {
    std::size_t end = policy.find(';', start);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view directive = policy.substr(start, end - start);
    std::string_view trimmed = directive;
    while (!trimmed.empty() && trimmed.front() == ' ') trimmed.remove_prefix(1);
    result += directive;
    // Requiring a space after the name keeps "script-src-elem" from matching "script-src"; only
    // leading spaces are trimmed, and the comparison is case-sensitive.
    if (!found && (trimmed == name || trimmed.starts_with(std::string(name) + " "))) {
      found = true;
      result += joined;
    }
    // Stopping here before the ';' means no separator is added after the last segment.
    if (end == policy.size()) break;
    result += ';';
    start = end + 1;
  }
  if (!found) {
    if (!result.empty()) result += "; ";
    result += std::string(name) + joined;
  }
  return result;
}

std::optional<AssetResponse> serve_asset(const EmbeddedAssets& assets, std::string_view request_path,
                                         std::string_view configured_csp) {
  // For "/about" the lookups are "/about", "/about.html", "/about/index.html", then "/index.html";
  // the trailing slash is already gone, so "/docs/" reaches "/docs/index.html".
  const std::string requested = asset_key_for_path(request_path);
  std::string key = requested;
  const EmbeddedFile* file = find_file(assets, key);
  if (!file) {
    logger()->debug("Asset `{}` not found; fallback to {}.html", requested, requested);
    key = requested + ".html";
    file = find_file(assets, key);
  }
  if (!file) {
    logger()->debug("Asset `{}` not found; fallback to {}/index.html", requested, requested);
    key = requested + "/index.html";
    file = find_file(assets, key);
  }
  if (!file) {
    logger()->debug("Asset `{}` not found; fallback to index.html", requested);
    key = "/index.html";
    file = find_file(assets, key);
  }
  if (!file) return std::nullopt;

  // A body that does not decode gives nullopt, which the caller answers like a missing asset.
  auto body = brotli_decompress(file->compressed);
  if (!body) {
    logger()->error("embedded file `{}` cannot be decoded", key);
    return std::nullopt;
  }
  AssetResponse response{key, std::move(*body), std::string(mime_type_for(key)), std::nullopt};
  // The test uses the key actually served, so a path that fell back to "/index.html" also gets
  // nonces and a policy.
  if (ends_with(key, ".html")) {
    std::vector<std::string> script_sources, style_sources;
    for (auto& nonce : fill_nonces(response.body, kScriptNoncePlaceholder))
      script_sources.push_back("'nonce-" + nonce + "'");
    for (auto& nonce : fill_nonces(response.body, kStyleNoncePlaceholder))
      style_sources.push_back("'nonce-" + nonce + "'");
    // Hash sources follow the nonce sources within each directive.
    for (std::string_view source : page_hash_sources(assets, key)) script_sources.emplace_back(source);
    for (std::string_view source : page_style_hash_sources(assets, key)) style_sources.emplace_back(source);
    // The configured policy passes through twice: script-src first, then style-src on that result.
    std::string csp = append_to_directive(configured_csp, "script-src", script_sources);
    csp = append_to_directive(csp, "style-src", style_sources);
    response.csp = std::move(csp);
  }
  return response;
}

}  // namespace dorv::shell
