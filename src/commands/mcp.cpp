#include "commands/mcp.hpp"

#include "dorv/shell/app.hpp"
#include "mcp/servers.hpp"

// Commands whose subsystem has not landed answer "{command}: not available in this build".

namespace dorv::app::commands {

rt::Task<Result<Json>> mcp_sync_servers(const CommandContext& context,
                                        std::vector<edge::McpServerConfig> servers) {
  std::string identifier = context.app->config().identifier;
  co_await sync_mcp_servers(std::move(servers), std::move(identifier));
  co_return Json();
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
