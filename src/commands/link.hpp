// Cloud link commands: connecting and disconnecting the link, the speech-to-text runtime, the edge
// log and the agent directory.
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

namespace dorv::app::commands {

Result<Json> ws_connect(const CommandContext& context, std::string url, SecretString token);
Result<Json> ws_disconnect(const CommandContext& context);
Result<Json> ws_notify_tools_changed(const CommandContext& context);
Result<Json> edge_transcription_start(const CommandContext& context, std::string model);
Result<Json> edge_transcription_stop(const CommandContext& context);
Result<Json> edge_logs(const CommandContext& context, std::uint64_t limit,
                       std::optional<std::string> kind);
Result<Json> create_edge_agent(const CommandContext& context, std::string api_url,
                               SecretString token, std::string device_id, std::string name,
                               std::string model, std::string thinking);
Result<Json> create_transcription_agent(const CommandContext& context, std::string api_url,
                                        SecretString token, std::string device_id, std::string name,
                                        std::optional<std::string> language);

}  // namespace dorv::app::commands
