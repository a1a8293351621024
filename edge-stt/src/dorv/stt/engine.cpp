/*
 * Loads one model's speech engine. `load_stt_models` asks the compute device for a provider, then
 * gives `load_with_cpu_fallback` a loader that runs `load_engine` with the options of each call.
 * `load_engine` builds the recognizer, then the Silero detector, and returns the first error. Only
 * after both exist does it load the diarizers through `load_diarizers`, whose failures are logged
 * and never returned. Each diarizer is tried on its own, so a failed nemotron load still lets
 * pyannote load.
 */
#include "dorv/stt/engine.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <string>
#include <vector>

#include "dorv/common/log.hpp"
#include "dorv/stt/diarize/nemotron.hpp"
#include "dorv/stt/diarize/pyannote.hpp"
#include "dorv/stt/vad.hpp"

namespace dorv::stt {

std::optional<DiarizerBundle> load_diarizers(const std::optional<edge::DiarizationPaths>& paths,
                                             std::int32_t threads) {
  // With no pack the function returns before anything is tried, so nothing is logged.
  if (!paths) return std::nullopt;
  // The logger is looked up on the first call and kept for every later one.
  static auto diarize_log = log::logger("dorv_edge_stt::diarize");
  std::vector<std::string> failures;
  // Each failure is warned about at once and also kept for the one summary warning below.
  auto failed = [&](std::string_view name, const std::string& error) {
    diarize_log->warn("diarization: {} failed to load ({})", name, error);
    failures.push_back(fmt::format("{}: {}", name, error));
  };

  std::shared_ptr<NemotronBackend> nemotron;
  if (paths->nemotron) {
    auto loaded = load_nemotron_diarizer(*paths->nemotron, threads);
    if (loaded)
      nemotron = nemotron_backend(std::shared_ptr<NemotronDiarizer>(std::move(*loaded)));
    else
      failed("nemotron", loaded.error());
  }
  std::shared_ptr<PyannoteBackend> pyannote;
  if (paths->speaker) {
    auto created = create_pyannote_diarizer(paths->speaker->first, paths->speaker->second, threads);
    if (created)
      pyannote = std::move(*created);
    else
      failed("pyannote", created.error());
  }

  auto bundle = DiarizerBundle::of(std::move(nemotron), std::move(pyannote));
  // The summary appears only when no bundle came out and at least one load was tried and failed; a
  // pack that names no model logs nothing.
  if (!bundle && !failures.empty())
    log::logger("dorv_edge_stt::worker")
        ->warn("transcribe: diarization unavailable ({})", fmt::join(failures, "; "));
  return bundle;
}

Result<SttEngine> load_engine(const RecognizerModelFiles& files, const RecognizerOptions& options,
                              const std::filesystem::path& vad_model,
                              const std::optional<edge::DiarizationPaths>& diarization) {
  auto recognizer = build_recognizer(files, options);
  if (!recognizer) return Err(std::move(recognizer).error());
  auto detector = create_silero_vad(vad_model);
  if (!detector) return Err(std::move(detector).error());  // the recognizer goes with this scope
  SttEngine engine{std::move(*recognizer), files, options, std::move(*detector), std::nullopt};
  // The diarizers get the same thread count as the recognizer.
  if (diarization) engine.diarizers = load_diarizers(diarization, options.threads);
  return engine;
}

Result<std::pair<SttEngine, Provider>> load_stt_models(const SttLoadRequest& request, ComputeDevice& device) {
  Provider chosen = device.choose(request.preference, request.files.encoder, request.int8_model);
  // The lambda holds `request` by reference, so it is valid only while this call runs; the options
  // come from each call of `load`.
  const std::function<Result<SttEngine>(const RecognizerOptions&)> load = [&request](const RecognizerOptions& options) {
    return load_engine(request.files, options, request.vad_model, request.diarization);
  };
  return load_with_cpu_fallback(load, engine_thread_count(), std::move(chosen));
}

}  // namespace dorv::stt
