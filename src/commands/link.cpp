#include "commands/link.hpp"

#include "dorv/common/log.hpp"
#include "dorv/edge/agents.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "lib/setup.hpp"
#include "ws/link_host.hpp"

// The link commands start, stop and nudge the edge's link (dorv/edge/ws/commands.hpp) and read
// the edge log, and find or create the device's agents in the service's directory
// (dorv/edge/agents.hpp); the speech-to-text runtime is a stub until its subsystem lands:
// it answers "{command}: not available in this build".

namespace dorv::app::commands {

Result<Json> ws_connect(const CommandContext& context, std::string url, std::string token) {
  // A data folder that cannot be resolved makes the command a logged no-op that still answers.
  auto data_dir = resolve_app_data_dir(*context.app);
  if (!data_dir) {
    static auto log = dorv::log::logger("dorv_desktop_lib::ws");
    log->warn("dorv ws: connect setup failed: {}", data_dir.error());
    return Json(nullptr);
  }
  edge::ws::LinkContext link;
  link.data_dir = *data_dir;
  link.host = ws_host_new(context.app, *data_dir);
  edge::ws::ws_connect(std::move(link), std::move(url), std::move(token));
  return Json(nullptr);
}

Result<Json> ws_disconnect(const CommandContext&) {
  edge::ws::ws_disconnect();
  return Json(nullptr);
}

Result<Json> ws_notify_tools_changed(const CommandContext&) {
  edge::ws::ws_notify_tools_changed();
  return Json(nullptr);
}

Result<Json> edge_transcription_start(const CommandContext& context, std::string model) {
  return not_available(context);
}
Result<Json> edge_transcription_stop(const CommandContext& context) {
  return not_available(context);
}
Result<Json> edge_logs(const CommandContext& context, std::uint64_t limit,
                       std::optional<std::string> kind) {
  auto dir = resolve_app_data_dir(*context.app);
  if (!dir) return Err(dir.error());
  return edge::edge_logs(*dir, limit, kind);
}
Result<Json> create_edge_agent(const CommandContext&, std::string api_url, std::string token,
                               std::string device_id, std::string name, std::string model,
                               std::string thinking) {
  return edge::find_or_create_agent(api_url, token, device_id, edge::kChatChannel,
                                    edge::chat_agent_body(name, device_id, model, thinking));
}
Result<Json> create_transcription_agent(const CommandContext&, std::string api_url,
                                        std::string token, std::string device_id, std::string name,
                                        std::optional<std::string> language) {
  return edge::find_or_create_agent(api_url, token, device_id, edge::kTranscriptionChannel,
                                    edge::transcription_agent_body(name, device_id, language));
}

}  // namespace dorv::app::commands
