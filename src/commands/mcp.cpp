#include "commands/mcp.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".

namespace dorv::app::commands {

Result<Json> mcp_sync_servers(const CommandContext& context,
                              std::vector<edge::McpServerConfig> servers) {
  return not_available(context);
}
Result<Json> mcp_server_status(const CommandContext& context) { return not_available(context); }
Result<Json> mcp_list_tools(const CommandContext& context) { return not_available(context); }
Result<Json> mcp_call_tool(const CommandContext& context, std::string server, std::string name,
                           Json args) {
  return not_available(context);
}
Result<Json> tools_check_runtime(const CommandContext& context, std::string runtime) {
  return not_available(context);
}

}  // namespace dorv::app::commands
