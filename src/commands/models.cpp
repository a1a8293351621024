#include "commands/models.hpp"

#include "dorv/edge/models/store.hpp"
#include "lib/setup.hpp"

// The catalogs, status and downloads answer from the edge's model store
// (dorv/edge/models/); inference_run and llama_smoke_test live in inference.cpp; the other
// inference commands answer "{command}: not available in this build" until their subsystem lands.

namespace fs = std::filesystem;

namespace dorv::app::commands {
namespace {

// Progress messages go to the page's channel as JSON text; a failed send is ignored.
edge::ProgressSink progress_sink(shell::Channel channel) {
  return [channel = std::move(channel)](const std::string& message) { channel.send(Json(message)); };
}

// The catalog and download settings of this application: a managed `ModelSource` (tests),
// else the compiled-in catalog with the system's trust roots.
edge::DownloadSettings model_settings(const CommandContext& context) {
  edge::DownloadSettings settings;
  if (auto source = context.app ? context.app->state<ModelSource>() : nullptr) {
    settings = source->settings;
    settings.catalog = &source->catalog;  // the state outlives the call: the app holds it
  }
  return settings;
}

const edge::ModelCatalog& model_catalog_of(const CommandContext& context) {
  auto source = context.app ? context.app->state<ModelSource>() : nullptr;
  return source ? source->catalog : edge::builtin_model_catalog();
}

}  // namespace

Result<Json> download_model(const CommandContext& context, std::string id, shell::Channel on_progress) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  auto sink = progress_sink(std::move(on_progress));
  fs::path path = DORV_TRY(edge::download_model(data_dir, id, sink, model_settings(context)));
  return Json(edge::model_path_text(path));
}
Result<Json> download_transcription_model(const CommandContext& context, std::string id,
                                          shell::Channel on_progress) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  auto sink = progress_sink(std::move(on_progress));
  fs::path path = DORV_TRY(edge::download_transcription_model(data_dir, id, sink, model_settings(context)));
  return Json(edge::model_path_text(path));
}
Result<Json> model_catalog(const CommandContext& context) {
  return edge::model_catalog_json(model_catalog_of(context));
}
Result<Json> transcription_model_catalog(const CommandContext& context) {
  return edge::transcription_model_catalog_json(model_catalog_of(context));
}
Result<Json> model_status(const CommandContext& context, std::string id) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  return edge::model_status(data_dir, id, model_catalog_of(context));
}
Result<Json> transcription_model_status(const CommandContext& context, std::string id) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  return edge::transcription_model_status(data_dir, id, model_catalog_of(context));
}
Result<Json> inference_warmup(const CommandContext& context, std::string id,
                              std::optional<edge::ServerOpts> opts) {
  return not_available(context);
}
Result<Json> inference_unload(const CommandContext& context) { return not_available(context); }
Result<Json> edge_inference_set_config(const CommandContext& context, std::string model,
                                       std::optional<edge::ServerOpts> opts) {
  return not_available(context);
}

}  // namespace dorv::app::commands
