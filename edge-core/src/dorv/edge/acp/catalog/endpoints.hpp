// Where the agent catalog's network lookups go: the public ACP registry, the npm registry and
// the Python Package Index, with the limits every one of those requests keeps.
//
// Guarantees:
// - Every lookup is an HTTPS GET through the program's one HTTP client, with 5 s to connect,
//   10 s for each read, at most 5 redirects (each one HTTPS as well), certificates verified,
//   and a cap on the answer's size: an endless or huge answer ends as a failure, never as
//   memory exhaustion.
// - The npm registry is the one npm itself is configured with on this machine (its "registry"
//   setting, which also follows NPM_CONFIG_REGISTRY and the user's .npmrc), so a pinned
//   release is the one `npx` will fetch from the same place. npm is asked once per process,
//   with a time limit, through the child-process helper; its answer (or failure) is kept.
// - The Python Package Index is "https://pypi.org", or the index UV_INDEX_URL (else
//   PIP_INDEX_URL) names, for the same reason: `uvx` fetches from there.
//
// The settings are process-wide; tests and benchmarks point them at a loopback server with
// `set_catalog_network`. Nothing else changes them.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/http_client.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge::acp {

inline constexpr std::string_view kAcpRegistryBase = "https://cdn.agentclientprotocol.com";
inline constexpr std::string_view kPythonIndexBase = "https://pypi.org";

struct CatalogNetwork {
  std::string acp_registry_base{kAcpRegistryBase};
  // The program asked for the npm registry's address ("npm config get registry").
  std::string npm_program = "npm";
  std::chrono::milliseconds npm_timeout{10'000};
  // Trust only this CA file (a test's own authority) instead of the system's roots.
  std::optional<std::filesystem::path> ca_file;
  std::chrono::seconds connect_timeout{5};
  std::chrono::seconds read_timeout{10};  // no byte for this long ends a request
  long max_redirects = 5;
};

// The current settings (a copy).
CatalogNetwork catalog_network();
// Replaces the settings and forgets what was learnt with the old ones: npm's remembered answer
// and the ACP registry's cached result (registry.hpp). A fetch in progress finishes first.
void set_catalog_network(CatalogNetwork network);

// A GET of `url` with the settings' limits and trust.
http::Request catalog_request(const CatalogNetwork& network, std::string url);

// Performs `request` and hands the body to `feed` piece by piece as it arrives, so a decoder
// works while the answer streams and never holds more than `max_bytes` of it. An error status
// answers "{who} answered {status}" without reading the body; a transport failure answers the
// client's own text; a body over `max_bytes`, a piece `feed` refuses or a failed read answer
// "{decode_what}: {reason}". The caller finishes its decoder afterwards.
Status stream_catalog_answer(const http::Request& request, std::size_t max_bytes,
                             const std::function<Status(std::string_view)>& feed,
                             std::string_view who, std::string_view decode_what);

// The npm registry's base address without a trailing "/", asked of npm once per process.
// Errors: "npm is not installed" when the program is found nowhere on the tool search path;
// "npm config get registry: {}" when npm fails, times out or answers no https address.
Result<std::string> npm_registry_base();

// The same question without remembering the answer; `search_path` is the PATH to look in.
Result<std::string> ask_npm_registry(const CatalogNetwork& network, const std::string& search_path);

// The Python Package Index's base for "/pypi/{package}/json": UV_INDEX_URL, else
// PIP_INDEX_URL, else "https://pypi.org". An index address names the "simple" page list
// ("https://host/simple"); the JSON pages live beside it, so a last path segment "simple"
// (and trailing "/") is dropped.
std::string python_index_base();
std::string python_index_base_from(const std::optional<std::string>& uv_index_url,
                                   const std::optional<std::string>& pip_index_url);

}  // namespace dorv::edge::acp
