// The link commands of the front end, as edge operations: start, stop and nudge the link, and
// start and stop the speech-to-text runtime through a seam that the runtime fills.
//
// The application's command layer resolves the data folder and builds the host, then calls
// these. They never wait for the network: `ws_connect` starts the connection task and
// returns; the previous task is not joined, it notices the changed generation and ends by
// itself, its queued frames lost with it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "dorv/common/result.hpp"
#include "dorv/edge/ws/client.hpp"
#include "dorv/edge/ws/host.hpp"

namespace dorv::edge::ws {

// {"action":"tools_changed"}, exactly these 26 bytes.
inline constexpr std::string_view kToolsChangedFrame = R"({"action":"tools_changed"})";

// Replaces any current link by a new connection task for `url` and `token`. Returns the new
// task's generation.
std::uint64_t ws_connect(LinkContext context, std::string url, std::string token,
                         LinkOptions options = {});

// Ends the current link; its host (if any) reports "closed" directly, even when that was its
// last word. Without a link it only releases waiting permission requests.
void ws_disconnect();

// Queues {"action":"tools_changed"} on the current connection; without one nothing is sent
// and nothing remembered.
void ws_notify_tools_changed();

// The speech-to-text runtime's configuration channel, as the link commands hold it.
// Destroying the sender closes the channel, which ends the runtime.
class TranscriptionRuntimeSender {
 public:
  virtual ~TranscriptionRuntimeSender() = default;
  // Hands a model id to the running runtime (dropped if it has already ended).
  virtual void send_model(std::string model) = 0;
};

// Starts the runtime task with the data folder, the first model and the runtime's own host;
// returns the sending end of its configuration channel.
using TranscriptionRuntimeStarter = std::function<std::unique_ptr<TranscriptionRuntimeSender>(
    const std::filesystem::path& data_dir, std::string model, std::shared_ptr<LinkHost> host)>;

// Where the runtime keeps its store: the data folder, or the error that ends the command.
using DataDirResolver = std::function<Result<std::filesystem::path>()>;

// Starts the runtime with `model`, or hands `model` to the running one. The slot is looked at
// first: `resolve_data_dir` and `make_host` are called only when a runtime is started, so a
// running runtime takes a new model even when the data folder could no longer be resolved.
// Two concurrent starts never make two runtimes. Error: the resolver's text.
Status edge_transcription_start(const DataDirResolver& resolve_data_dir, std::string model,
                                const std::function<std::shared_ptr<LinkHost>()>& make_host,
                                const TranscriptionRuntimeStarter& start);

// Ends the runtime (if any).
void edge_transcription_stop();

}  // namespace dorv::edge::ws
