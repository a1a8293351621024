#include "commands/models.hpp"

// Stubs until the subsystem lands: each answers "{command}: not available in this build".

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
