/*
 * Forwards MCP server syncing and stopping to the shared server-set coroutines.
 */
#include "mcp/servers.hpp"

#include "dorv/edge/mcp/server_set.hpp"

namespace dorv::app {

rt::Task<void> sync_mcp_servers(std::vector<edge::McpServerConfig> servers, std::string app_identifier) {
  edge::mcp::McpSyncOptions options;
  // The launch environment is built from the keychain service name for this application
  // identifier.
  options.launch = edge::mcp::default_launch_environment(edge::keychain_service_name(app_identifier));
  co_await edge::mcp::mcp_sync_servers(std::move(servers), std::move(options));
}

rt::Task<void> stop_all_mcp_servers() { co_await edge::mcp::stop_all_mcp_servers(); }

}  // namespace dorv::app
