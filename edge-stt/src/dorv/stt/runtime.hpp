// The transcription runtime: the long-lived speech-to-text service of the desktop. It keeps
// the engine of one model loaded, finds the jobs of the store that still have to run (a scan
// every tick, the first at once), hands them to its worker one by one, and tells the user how
// the model is doing through the host's status line.
//
// It is started with a model id and receives a new one on its request channel whenever the
// start command is called again; it ends when that channel is closed (the stop command drops
// the sender). Jobs already handed to the worker are always finished first.
//
// Threads: the runtime task, the worker and one job event consumer per warm-up are coroutines
// of the shared runtime; the engine load and each job's pipeline run on the blocking pool.
// The runtime never runs two warm-ups or two workers at once.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>

#include "dorv/common/runtime.hpp"
#include "dorv/edge/models/catalog.hpp"
#include "dorv/edge/models/store.hpp"
#include "dorv/edge/ws/commands.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/stt/device.hpp"
#include "dorv/stt/engine.hpp"
#include "dorv/stt/worker.hpp"

namespace dorv::stt {

using ModelRequestChannel = UnboundedChannel<std::string>;

inline constexpr std::chrono::milliseconds kRuntimeTick{1000};

// What tests replace in the runtime; the defaults are the program's.
struct RuntimeOptions {
  std::chrono::milliseconds tick = kRuntimeTick;
  std::shared_ptr<const edge::ModelCatalog> catalog;  // none: the built-in catalog
  // Replaces `load_stt_models` on the real machine.
  std::function<Result<std::pair<SttEngine, Provider>>(const SttLoadRequest&)> load;
  WorkerSeams worker;
};

// "nemotron", "pyannote", "nemotron, pyannote past 8 speakers" or "none".
std::string diarization_description(const std::optional<edge::DiarizationPaths>& packs);

// The runtime task. Ends when `requests` is closed and drained.
rt::Task<void> transcription_runtime(std::filesystem::path data_dir, std::string model,
                                     std::shared_ptr<edge::ws::LinkHost> host, ProviderPreference preference,
                                     ModelRequestChannel::Receiver requests, RuntimeOptions options = {});

// Spawns the runtime task; the returned sender is its request channel (dropping it ends the
// runtime). This is what the link commands start.
std::unique_ptr<edge::ws::TranscriptionRuntimeSender> start_transcription_runtime(
    const std::filesystem::path& data_dir, std::string model, std::shared_ptr<edge::ws::LinkHost> host,
    ProviderPreference preference, RuntimeOptions options = {});

}  // namespace dorv::stt
