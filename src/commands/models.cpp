#include "commands/models.hpp"

#include "dorv/common/log.hpp"
#include "dorv/edge/llama/runtime.hpp"
#include "dorv/edge/models/store.hpp"
#include "dorv/edge/ws/inference_config.hpp"
#include "lib/setup.hpp"

// The catalogs, status and downloads answer from the edge's model store
// (dorv/edge/models/); inference_run and llama_smoke_test live in inference.cpp; the other
// inference commands answer "{command}: not available in this build" until their subsystem lands.

namespace fs = std::filesystem;

namespace dorv::app::commands {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = dorv::log::logger("dorv_desktop_lib::commands");
  return log;
}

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
// The status records carry one member more than the store gives, "download": whether the
// model's download can run in this build and why not ({"ready","detail"}), so that the
// panels can say so before anyone presses Download.
Result<Json> model_status(const CommandContext& context, std::string id) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  const edge::ModelCatalog& catalog = model_catalog_of(context);
  Json record = DORV_TRY(edge::model_status(data_dir, id, catalog));
  record["download"] = edge::download_readiness_json(edge::llm_download_readiness(id, catalog));
  return record;
}
Result<Json> transcription_model_status(const CommandContext& context, std::string id) {
  fs::path data_dir = DORV_TRY(resolve_app_data_dir(*context.app));
  const edge::ModelCatalog& catalog = model_catalog_of(context);
  Json record = DORV_TRY(edge::transcription_model_status(data_dir, id, catalog));
  record["download"] = edge::download_readiness_json(edge::transcription_download_readiness(id, catalog));
  return record;
}
Result<Json> inference_warmup(const CommandContext& context, std::string id,
                              std::optional<edge::ServerOpts> opts) {
  // Callers warm up on a guess (the page's last choice): a model that is unknown or not
  // downloaded answers null and starts nothing, leaving only this line to say why.
  auto data_dir = resolve_app_data_dir(*context.app);
  if (!data_dir) {
    logger()->info("inference warm-up of {} skipped: {}", id, data_dir.error());
    return Json(nullptr);
  }
  auto path = edge::resolve_llm_model_path(*data_dir, id, model_catalog_of(context));
  if (!path) {
    logger()->info("inference warm-up of {} skipped: not in the catalog or not downloaded", id);
    return Json(nullptr);
  }
  // The reference is dropped at once: the cached server stays up for the next request.
  auto server = edge::ensure_llama_server(*path, opts.value_or(edge::default_server_opts()));
  if (!server) return Err(server.error());
  return Json(nullptr);
}

Result<Json> inference_unload(const CommandContext&) {
  // Unloading waits for a start in progress (up to its health deadline), so this runs on the
  // blocking pool; the configuration is cleared after the unload, as callers expect.
  edge::llama_unload_server();
  edge::clear_edge_inference_config();
  return Json(nullptr);
}

Result<Json> edge_inference_set_config(const CommandContext&, std::string model,
                                       std::optional<edge::ServerOpts> opts) {
  edge::set_edge_inference_config({std::move(model), opts.value_or(edge::default_server_opts())});
  return Json(nullptr);
}

}  // namespace dorv::app::commands
