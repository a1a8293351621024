/*
 * Reads the protected-browser and server records from JSON through per-type field tables, compares
 * launch descriptions, and picks the keychain service name. Each record's fields are read by
 * `read_record`. `args` alone uses its own reader so that its errors name only a value's kind. The
 * spec copied out of a config is what the server set's equality check compares to decide on a
 * restart.
 */
#include "dorv/edge/mcp/server_config.hpp"

#include <fmt/format.h>

namespace dorv::edge {

using namespace dorv::json_read;

namespace {

// A server's arguments may hold a credential ("--api-key=…"): a wrong value is named by its
// kind and the field by its name, and the value is never quoted.
Status read_server_arguments(const Json& value, void* record) {
  // For example `"args": "x"` fails here whole, with the value described by its kind and never
  // shown.
  if (!value.is_array()) return Err(fmt::format("invalid type: {}, expected a sequence", describe_kind(value)));
  std::vector<std::string> arguments;
  arguments.reserve(value.size());
  for (const auto& element : value) {
    // The first non-string element stops the read before anything is stored, so the record's
    // `args` is left as it was.
    if (!element.is_string()) return Err(fmt::format("invalid type: {}, expected a string", describe_kind(element)));
    arguments.push_back(element.get<std::string>());
  }
  // `record` is the McpServerConfig that `read_record` is filling; the cast holds only because
  // this reader appears in no other field table.
  static_cast<McpServerConfig*>(record)->args = std::move(arguments);
  return {};
}

}  // namespace

Result<ProtectedBrowserConfig> ProtectedBrowserConfig::from_json(const Json& json) {
  static constexpr Field kFields[] = {
      field<&ProtectedBrowserConfig::playwright_module>("playwright_module"),
      field<&ProtectedBrowserConfig::headless>("headless", kOptional),
      field<&ProtectedBrowserConfig::certificate_spki>("certificate_spki", kOptional),
  };
  return read_record<ProtectedBrowserConfig>(
      json, RecordShape{"ProtectedBrowserConfig", UnknownFields::Refuse}, kFields);
}

Result<McpServerConfig> McpServerConfig::from_json(const Json& json) {
  // `named_in_errors` lets the custom reader's errors carry the field name `args` while the reader
  // itself keeps the value out.
  static constexpr Field kFields[] = {
      field<&McpServerConfig::id>("id"),
      field<&McpServerConfig::name>("name"),
      field<&McpServerConfig::command>("command"),
      Field{"args", kOptional, &read_server_arguments, /*named_in_errors=*/true},
      field<&McpServerConfig::env>("env", kOptional),
      field<&McpServerConfig::enabled>("enabled"),
      field<&McpServerConfig::protected_browser>("protected_browser", kOptional),
      field<&McpServerConfig::tools>("tools", kOptional),
      field<&McpServerConfig::tags>("tags", kOptional),
  };
  return read_record<McpServerConfig>(json, RecordShape{"McpServerConfig", UnknownFields::Ignore},
                                      kFields);
}

bool operator==(const ProtectedBrowserConfig& a, const ProtectedBrowserConfig& b) {
  return a.headless == b.headless && a.playwright_module == b.playwright_module &&
         a.certificate_spki == b.certificate_spki;
}

bool operator==(const McpServerSpec& a, const McpServerSpec& b) {
  // The env map compares as a map (entries, not insertion order).
  return a.protected_browser == b.protected_browser && a.command == b.command && a.args == b.args &&
         a.env == b.env;
}

McpServerSpec mcp_server_spec_from_config(const McpServerConfig& config) {
  // Aggregate initialization follows McpServerSpec's declaration order: command, args,
  // protected_browser, env.
  return McpServerSpec{config.command, config.args, config.protected_browser, config.env};
}

std::string keychain_service_name(std::string_view app_identifier) {
  // Only an exact match of the default identifier is mapped; any other identifier comes back as
  // given.
  if (app_identifier == kDefaultAppIdentifier) return "dorv-desktop";
  return std::string(app_identifier);
}

}  // namespace dorv::edge
