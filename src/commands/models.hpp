// Local model commands: model catalogs, status and downloads, the local llama server and streaming
// inference.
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
#include "dorv/edge/llama/server_opts.hpp"
#include "dorv/edge/models/catalog.hpp"
#include "dorv/edge/models/download.hpp"

namespace dorv::app::commands {

// Where the model commands find their catalog and their download host. The program manages
// none, so the commands use the compiled-in catalog and the system's trust roots; a test
// manages one on its application (in-process only) to point them at a loopback host.
struct ModelSource {
  edge::ModelCatalog catalog;
  edge::DownloadSettings settings;  // its `catalog` is replaced by the one above
};

Result<Json> download_model(const CommandContext& context, std::string id,
                            shell::Channel on_progress);
Result<Json> download_transcription_model(const CommandContext& context, std::string id,
                                          shell::Channel on_progress);
Result<Json> model_catalog(const CommandContext& context);
Result<Json> transcription_model_catalog(const CommandContext& context);
Result<Json> model_status(const CommandContext& context, std::string id);
Result<Json> transcription_model_status(const CommandContext& context, std::string id);
Result<Json> inference_warmup(const CommandContext& context, std::string id,
                              std::optional<edge::ServerOpts> opts);
Result<Json> inference_run(const CommandContext& context, std::string model_path,
                           std::optional<Json> tools, std::vector<Json> messages,
                           std::uint32_t max_tokens, std::optional<edge::ServerOpts> opts,
                           std::optional<bool> enable_thinking, shell::Channel on_token);
Result<Json> inference_unload(const CommandContext& context);
Result<Json> llama_smoke_test(const CommandContext& context, std::string model_path,
                              std::string prompt);
Result<Json> edge_inference_set_config(const CommandContext& context, std::string model,
                                       std::optional<edge::ServerOpts> opts);

}  // namespace dorv::app::commands
