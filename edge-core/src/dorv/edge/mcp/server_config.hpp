// The record of one configured MCP server as the front end sends it (`mcp_sync_servers`),
// with its protected-browser settings.
//
// Keys not listed are ignored in a server record and refused in the protected-browser
// settings ("unknown field `x`, expected one of `playwright_module`, `headless`,
// `certificate_spki`"). Both records are also accepted as JSON arrays of their values in
// field order; trailing fields that have defaults may be left out.
#pragma once

#include <optional>
#include <string>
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
  json_read::StringMap env;  // values may be "keyring://tool_secret.…" references
  bool enabled = false;
  std::optional<ProtectedBrowserConfig> protected_browser;
  std::optional<std::vector<std::string>> tools;  // none: every tool is offered
  std::optional<std::vector<std::string>> tags;
  static Result<McpServerConfig> from_json(const Json& json);
};

}  // namespace dorv::edge
