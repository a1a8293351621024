// Tool server (MCP) commands: synchronising the configured servers, their status and tools, tool
// calls and the runtime check.
//
// Handlers of the dispatcher's table (lib/command_table.cpp): each takes the call's context and
// its arguments, already read, in the order the front end's contract lists them.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "commands/context.hpp"
#include "dorv/common/json_read.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/mcp/server_config.hpp"

namespace dorv::app::commands {

// Answers null once the list has been read and the whole sync has run.
rt::Task<Result<Json>> mcp_sync_servers(const CommandContext& context,
                                        std::vector<edge::McpServerConfig> servers);
// The configured servers that run or failed at their last start, ids sorted byte-wise:
// [{"id", "running", "error"}].
rt::Task<Result<Json>> mcp_server_status(const CommandContext& context);
// Every usable server's tools: [{"server", "name", "description", "input_schema"}]; a refusal of
// the output gate is logged and answers [].
rt::Task<Result<Json>> mcp_list_tools(const CommandContext& context);
// Calls one tool behind the output gate; answers its joined text, "error: {text}" or "error"
// when the tool marks its result as an error. Secret references in `args` are refused first.
rt::Task<Result<Json>> mcp_call_tool(const CommandContext& context, std::string server, std::string name,
                                     Json args);
// {"installed", "version"} of "node" or "uv" (anything else: not installed).
rt::Task<Result<Json>> tools_check_runtime(const CommandContext& context, std::string runtime);

}  // namespace dorv::app::commands
