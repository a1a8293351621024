// The record of one configured MCP server as the front end sends it (`mcp_sync_servers`),
// with its protected-browser settings, and the part of it that decides how the server is
// launched (`McpServerSpec`: a running server is restarted exactly when this description changes).
//
// Keys not listed are ignored in a server record and refused in the protected-browser
// settings ("unknown field `x`, expected one of `playwright_module`, `headless`,
// `certificate_spki`"). Both records are also accepted as JSON arrays of their values in
// field order; trailing fields that have defaults may be left out.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge {

struct ProtectedBrowserConfig {
  std::string playwright_module;  // absolute path of the browser automation module
  bool headless = true;
  std::vector<std::string> certificate_spki;  // base64 SHA-256 public-key pins
  static Result<ProtectedBrowserConfig> from_json(const Json& json);
};

struct McpServerConfig {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  // Values may be "keyring://tool_secret.…" references, or credentials themselves: they are
  // wiped when freed, and a wrong one is never quoted in an error.
  json_read::SecretMap env;
  bool enabled = false;
  std::optional<ProtectedBrowserConfig> protected_browser;
  std::optional<std::vector<std::string>> tools;  // none: every tool is offered
  std::optional<std::vector<std::string>> tags;
  static Result<McpServerConfig> from_json(const Json& json);
};

// The launch settings of a server. `id`, `name`, `enabled`, `tools` and `tags` are not part
// of it, so changing them never restarts a server.
struct McpServerSpec {
  std::string command;
  std::vector<std::string> args;
  std::optional<ProtectedBrowserConfig> protected_browser;
  json_read::SecretMap env;
};

// Equal when command, args (in order), env (as a map: order irrelevant) and the
// protected-browser settings (absent in both, or equal in all three fields) are equal.
bool operator==(const ProtectedBrowserConfig& a, const ProtectedBrowserConfig& b);
bool operator==(const McpServerSpec& a, const McpServerSpec& b);

McpServerSpec mcp_server_spec_from_config(const McpServerConfig& config);

// The keychain service under which tool secrets (and the brand's keychain keys) are kept: the
// application identifier, except that the maker's default identifier `kDefaultAppIdentifier`
// maps to "dorv-desktop".
inline constexpr std::string_view kDefaultAppIdentifier = "com.zyq.desktop";
std::string keychain_service_name(std::string_view app_identifier);

}  // namespace dorv::edge
