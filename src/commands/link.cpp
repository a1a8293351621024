#include "commands/link.hpp"

#include "dorv/common/log.hpp"
#include "dorv/edge/agents.hpp"
#include "dorv/edge/logs.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/stt/runtime.hpp"
#include "commands/models.hpp"
#include "lib/setup.hpp"
#include "ws/link_host.hpp"

// The link commands start, stop and nudge the edge's link (dorv/edge/ws/commands.hpp) and read
// the edge log, and find or create the device's agents in the service's directory
// (dorv/edge/agents.hpp), and start and stop the speech-to-text runtime (dorv/stt/runtime.hpp),
// which the desktop always runs on the CPU with a host of its own.

namespace dorv::app::commands {

Result<Json> ws_connect(const CommandContext& context, std::string url, SecretString token) {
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
  edge::ws::ws_connect(std::move(link), std::move(url), std::string(token.view()));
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
  auto app = context.app;
  // Resolved only when no runtime runs yet (a running one just takes the model).
  std::filesystem::path data_dir;
  auto resolve = [&app, &data_dir]() -> Result<std::filesystem::path> {
    data_dir = DORV_TRY(resolve_app_data_dir(*app));
    return data_dir;
  };
  auto make_host = [&app, &data_dir] { return ws_host_new(app, data_dir); };
  stt::RuntimeOptions options;
  // A test's catalog managed on the application (models.hpp); the program has none.
  if (auto source = app->state<ModelSource>())
    options.catalog = std::shared_ptr<const edge::ModelCatalog>(source, &source->catalog);
  auto start = [&options](const std::filesystem::path& dir, std::string first_model,
                          std::shared_ptr<edge::ws::LinkHost> host) {
    return stt::start_transcription_runtime(dir, std::move(first_model), std::move(host),
                                            stt::ProviderPreference::Cpu, std::move(options));
  };
  DORV_TRY(edge::ws::edge_transcription_start(resolve, std::move(model), make_host, start));
  return Json(nullptr);
}
Result<Json> edge_transcription_stop(const CommandContext&) {
  edge::ws::edge_transcription_stop();
  return Json(nullptr);
}
Result<Json> edge_logs(const CommandContext& context, std::uint64_t limit,
                       std::optional<std::string> kind) {
  auto dir = resolve_app_data_dir(*context.app);
  if (!dir) return Err(dir.error());
  return edge::edge_logs(*dir, limit, kind);
}
Result<Json> create_edge_agent(const CommandContext&, std::string api_url, SecretString token,
                               std::string device_id, std::string name, std::string model,
                               std::string thinking) {
  return edge::find_or_create_agent(api_url, std::string(token.view()), device_id, edge::kChatChannel,
                                    edge::chat_agent_body(name, device_id, model, thinking));
}
Result<Json> create_transcription_agent(const CommandContext&, std::string api_url,
                                        SecretString token, std::string device_id, std::string name,
                                        std::optional<std::string> language) {
  return edge::find_or_create_agent(api_url, std::string(token.view()), device_id, edge::kTranscriptionChannel,
                                    edge::transcription_agent_body(name, device_id, language));
}

}  // namespace dorv::app::commands
