#include "commands/models.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".
// inference_run and llama_smoke_test live in inference.cpp.

namespace dorv::app::commands {

Result<Json> download_model(const CommandContext& context, std::string id,
                            shell::Channel on_progress) {
  return not_available(context);
}
Result<Json> download_transcription_model(const CommandContext& context, std::string id,
                                          shell::Channel on_progress) {
  return not_available(context);
}
Result<Json> model_catalog(const CommandContext& context) { return not_available(context); }
Result<Json> transcription_model_catalog(const CommandContext& context) {
  return not_available(context);
}
Result<Json> model_status(const CommandContext& context, std::string id) {
  return not_available(context);
}
Result<Json> transcription_model_status(const CommandContext& context, std::string id) {
  return not_available(context);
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
