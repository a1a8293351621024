// The user's MCP servers, run as child processes: the application's side of the server set
// (the keychain service of the configured application, the exit stop).
#pragma once

#include <string>
#include <vector>

#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/server_config.hpp"

namespace dorv::app {

// Brings the running servers in line with `servers`; start errors are recorded, not returned.
// `app_identifier` is the compiled-in application identifier.
rt::Task<void> sync_mcp_servers(std::vector<edge::McpServerConfig> servers, std::string app_identifier);

// Stops every running MCP server (at most 3 s each); completes at once when none runs.
rt::Task<void> stop_all_mcp_servers();

}  // namespace dorv::app
