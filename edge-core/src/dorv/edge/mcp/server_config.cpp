#include "dorv/edge/mcp/server_config.hpp"

namespace dorv::edge {

using namespace dorv::json_read;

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
  static constexpr Field kFields[] = {
      field<&McpServerConfig::id>("id"),
      field<&McpServerConfig::name>("name"),
      field<&McpServerConfig::command>("command"),
      field<&McpServerConfig::args>("args", kOptional),
      field<&McpServerConfig::env>("env", kOptional),
      field<&McpServerConfig::enabled>("enabled"),
      field<&McpServerConfig::protected_browser>("protected_browser", kOptional),
      field<&McpServerConfig::tools>("tools", kOptional),
      field<&McpServerConfig::tags>("tags", kOptional),
  };
  return read_record<McpServerConfig>(json, RecordShape{"McpServerConfig", UnknownFields::Ignore},
                                      kFields);
}

}  // namespace dorv::edge
