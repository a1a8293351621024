// The speech engine of one model: the recognizer, the voice-activity detector and the
// installed diarizers, loaded together on a thread of the blocking pool when the runtime warms
// a model up, on the compute device chosen for it (device.hpp).
//
// Guarantees: a diarizer that fails to load is logged and left out, it never fails the engine;
// only the recognizer and the detector can. Nothing here reads a path from the page or the
// service: the runtime gives paths the model store has verified.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "dorv/common/result.hpp"
#include "dorv/edge/models/store.hpp"
#include "dorv/stt/chunk_plan.hpp"
#include "dorv/stt/device.hpp"
#include "dorv/stt/diarize/bundle.hpp"
#include "dorv/stt/recognizer.hpp"

namespace dorv::stt {

struct SttEngine {
  Recognizer recognizer;
  RecognizerModelFiles files;
  RecognizerOptions options;
  std::shared_ptr<SpeechDetector> detector;
  std::optional<DiarizerBundle> diarizers;
};

// The installed diarizers; none when no pack is given or none loads. Warnings name each
// failure; nothing is logged when nothing was tried.
std::optional<DiarizerBundle> load_diarizers(const std::optional<edge::DiarizationPaths>& paths, std::int32_t threads);

// Recognizer, then detector, then diarizers. Errors: the recognizer's, "create Silero VAD from {}".
Result<SttEngine> load_engine(const RecognizerModelFiles& files, const RecognizerOptions& options,
                              const std::filesystem::path& vad_model,
                              const std::optional<edge::DiarizationPaths>& diarization);

struct SttLoadRequest {
  RecognizerModelFiles files;
  bool int8_model = false;
  std::filesystem::path vad_model;
  std::optional<edge::DiarizationPaths> diarization;
  ProviderPreference preference = ProviderPreference::Cpu;
};

// Chooses the provider and thread count, then loads (with the CPU fallback).
Result<std::pair<SttEngine, Provider>> load_stt_models(const SttLoadRequest& request,
                                                       ComputeDevice& device);

}  // namespace dorv::stt
