// The pyannote diarizer: sherpa-onnx's offline speaker diarization over the two graphs of the
// "speaker-diarization" pack (a pyannote segmentation model and a speaker-embedding model),
// always on the CPU. A run clusters either into the wanted number of speakers or by distance.
//
// Guarantees: the native diarizer is destroyed when the last holder releases it; every result
// and segment array of a run is released before the run returns. The library must only be
// given files the model store verified (a graph without sherpa-onnx's metadata ends the
// process inside the library); a path that is no model gives no diarizer, never an exception.
//
// Threads: blocking. Reconfiguring and processing are not guarded: the runtime runs one job at
// a time, so two runs never interleave.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/stt/diarize/bundle.hpp"
#include "dorv/stt/sherpa_onnx_c_api.hpp"

namespace dorv::stt {

inline constexpr std::string_view kPyannoteLoadFailed = "failed to load diarization models";
inline constexpr float kPyannoteRunThreshold = 0.8f;

class PyannoteDiarizer final : public PyannoteBackend {
 public:
  ~PyannoteDiarizer() override;
  PyannoteDiarizer(const PyannoteDiarizer&) = delete;
  PyannoteDiarizer& operator=(const PyannoteDiarizer&) = delete;

  // `pyannote_diarize` on this diarizer.
  std::vector<SpeakerTurn> diarize(std::span<const float> samples, std::optional<std::int32_t> wanted) override;

  const SherpaOnnxOfflineSpeakerDiarization* native() const { return native_; }
  // The configuration it was created with (its strings point into this object).
  const SherpaOnnxOfflineSpeakerDiarizationConfig& config() const { return config_; }

 private:
  friend Result<std::shared_ptr<PyannoteDiarizer>> create_pyannote_diarizer(const std::filesystem::path&,
                                                                            const std::filesystem::path&,
                                                                            std::int32_t);
  PyannoteDiarizer(std::string segmentation, std::string embedding, std::int32_t threads);

  std::string segmentation_;
  std::string embedding_;
  SherpaOnnxOfflineSpeakerDiarizationConfig config_{};
  const SherpaOnnxOfflineSpeakerDiarization* native_ = nullptr;
};

// The creation configuration: the two model paths (which must outlive it), `threads` for both
// models, the CPU, clustering by threshold 0.5, 0.3 s least speech and 0.5 s least silence.
SherpaOnnxOfflineSpeakerDiarizationConfig pyannote_config(const char* segmentation, const char* embedding,
                                                          std::int32_t threads);

// The clustering a run uses: the wanted count when above 0, else -1 (by the threshold 0.8).
SherpaOnnxFastClusteringConfig pyannote_clustering(std::optional<std::int32_t> wanted);

// Error "failed to load diarization models" when sherpa-onnx gives no diarizer.
Result<std::shared_ptr<PyannoteDiarizer>> create_pyannote_diarizer(const std::filesystem::path& segmentation,
                                                                   const std::filesystem::path& embedding,
                                                                   std::int32_t threads);

// Turns over `samples` (mono 16 kHz), in start order; no result gives no turns.
std::vector<SpeakerTurn> pyannote_diarize(PyannoteDiarizer& diarizer, std::span<const float> samples,
                                          std::optional<std::int32_t> wanted);

// One turn per segment of the library's sorted array; a negative speaker becomes 0.
std::vector<SpeakerTurn> speaker_turns(const SherpaOnnxOfflineSpeakerDiarizationSegment* segments,
                                       std::int32_t count);

}  // namespace dorv::stt
