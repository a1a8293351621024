#include "mcp/servers.hpp"

namespace dorv::app {

// No MCP server is started in this build yet.
rt::Task<void> stop_all_mcp_servers() { co_return; }

}  // namespace dorv::app
