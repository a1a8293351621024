#include "commands/link.hpp"

#include "dorv/edge/logs.hpp"
#include "lib/setup.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".

namespace dorv::app::commands {

Result<Json> ws_connect(const CommandContext& context, std::string url, std::string token) {
  return not_available(context);
}
Result<Json> ws_disconnect(const CommandContext& context) { return not_available(context); }
Result<Json> ws_notify_tools_changed(const CommandContext& context) {
  return not_available(context);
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
Result<Json> create_edge_agent(const CommandContext& context, std::string api_url,
                               std::string token, std::string device_id, std::string name,
                               std::string model, std::string thinking) {
  return not_available(context);
}
Result<Json> create_transcription_agent(const CommandContext& context, std::string api_url,
                                        std::string token, std::string device_id, std::string name,
                                        std::optional<std::string> language) {
  return not_available(context);
}

}  // namespace dorv::app::commands
