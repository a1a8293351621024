// The user's MCP servers, run as child processes.
#pragma once

#include "dorv/common/runtime.hpp"

namespace dorv::app {

// Stops every running MCP server; completes at once when none runs.
rt::Task<void> stop_all_mcp_servers();

}  // namespace dorv::app
