#include "commands/models.hpp"

#include "dorv/edge/models/catalog.hpp"
#include "dorv/edge/models/download.hpp"
#include "dorv/edge/models/store.hpp"
#include "lib/setup.hpp"

// The catalogs, status and downloads answer from the edge's model store
// (dorv/edge/models/); the inference commands are stubs until their subsystem lands: each
// answers "{command}: not available in this build".

namespace fs = std::filesystem;

namespace dorv::app::commands {
namespace {

// Progress messages go to the page's channel as JSON text; a failed send is ignored.
edge::ProgressSink progress_sink(shell::Channel channel) {
  return [channel = std::move(channel)](const std::string& message) { channel.send(Json(message)); };
}

}  // namespace

Result<Json> download_model(const CommandContext& context, std::string id, shell::Channel on_progress) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  auto sink = progress_sink(std::move(on_progress));
  fs::path path = DORV_TRY(edge::download_model(data_dir, id, sink));
  return Json(edge::model_path_text(path));
}
Result<Json> download_transcription_model(const CommandContext& context, std::string id,
                                          shell::Channel on_progress) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  auto sink = progress_sink(std::move(on_progress));
  fs::path path = DORV_TRY(edge::download_transcription_model(data_dir, id, sink));
  return Json(edge::model_path_text(path));
}
Result<Json> model_catalog(const CommandContext&) { return edge::model_catalog_json(); }
Result<Json> transcription_model_catalog(const CommandContext&) {
  return edge::transcription_model_catalog_json();
}
Result<Json> model_status(const CommandContext& context, std::string id) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  return edge::model_status(data_dir, id);
}
Result<Json> transcription_model_status(const CommandContext& context, std::string id) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  return edge::transcription_model_status(data_dir, id);
}
Result<Json> inference_warmup(const CommandContext& context, std::string id,
                              std::optional<edge::ServerOpts> opts) {
  return not_available(context);
}
Result<Json> inference_run(const CommandContext& context, std::string model_path,
                           std::optional<Json> tools, std::vector<Json> messages,
                           std::uint32_t max_tokens, std::optional<edge::ServerOpts> opts,
                           std::optional<bool> enable_thinking, shell::Channel on_token) {
  return not_available(context);
}
Result<Json> inference_unload(const CommandContext& context) { return not_available(context); }
Result<Json> llama_smoke_test(const CommandContext& context, std::string model_path,
                              std::string prompt) {
  return not_available(context);
}
Result<Json> edge_inference_set_config(const CommandContext& context, std::string model,
                                       std::optional<edge::ServerOpts> opts) {
  return not_available(context);
}

}  // namespace dorv::app::commands
