/*
 * Builds and runs sherpa-onnx's offline speaker diarization. The creation config points at model
 * paths held by the diarizer itself, and `create_pyannote_diarizer` makes the native handle once.
 * Each run copies that config, replaces only the clustering, and reconfigures the handle before
 * processing. It then copies the start-sorted segments into `SpeakerTurn`s and frees the library's
 * arrays.
 */
#include "dorv/stt/diarize/pyannote.hpp"

#include <algorithm>
#include <limits>

namespace dorv::stt {

SherpaOnnxOfflineSpeakerDiarizationConfig pyannote_config(const char* segmentation, const char* embedding,
                                                          std::int32_t threads) {
  SherpaOnnxOfflineSpeakerDiarizationConfig config{};
  config.segmentation.pyannote.model = segmentation;
  // Segmentation windows advance by a tenth of their length. The clustering set here is only for
  // creation; every run replaces it.
  config.segmentation.pyannote.window_shift_ratio = 0.1f;
  config.segmentation.num_threads = threads;
  config.segmentation.debug = 0;
  config.segmentation.provider = "cpu";
  config.embedding.model = embedding;
  config.embedding.num_threads = threads;
  config.embedding.debug = 0;
  config.embedding.provider = "cpu";
  config.clustering.num_clusters = -1;
  config.clustering.threshold = 0.5f;
  config.clustering.compute_confidence = 0;
  config.min_duration_on = 0.3f;
  config.min_duration_off = 0.5f;
  return config;
}

SherpaOnnxFastClusteringConfig pyannote_clustering(std::optional<std::int32_t> wanted) {
  SherpaOnnxFastClusteringConfig clustering{};
  // No count, 0 or -3 give -1 (cluster by the 0.8 threshold); 4 gives exactly 4 speakers.
  clustering.num_clusters = wanted && *wanted > 0 ? *wanted : -1;
  clustering.threshold = kPyannoteRunThreshold;
  clustering.compute_confidence = 0;
  return clustering;
}

PyannoteDiarizer::PyannoteDiarizer(std::string segmentation, std::string embedding, std::int32_t threads)
    : segmentation_(std::move(segmentation)), embedding_(std::move(embedding)) {
  // Built from the members, not the moved-from parameters, so the pointers stay valid as long as
  // this object does; that is why copying is deleted.
  config_ = pyannote_config(segmentation_.c_str(), embedding_.c_str(), threads);
}

PyannoteDiarizer::~PyannoteDiarizer() {
  if (native_) SherpaOnnxDestroyOfflineSpeakerDiarization(native_);
}

std::vector<SpeakerTurn> PyannoteDiarizer::diarize(std::span<const float> samples,
                                                   std::optional<std::int32_t> wanted) {
  return pyannote_diarize(*this, samples, wanted);
}

Result<std::shared_ptr<PyannoteDiarizer>> create_pyannote_diarizer(const std::filesystem::path& segmentation,
                                                                   const std::filesystem::path& embedding,
                                                                   std::int32_t threads) {
  // Plain `new` because the constructor is private and only this friend may call it.
  std::shared_ptr<PyannoteDiarizer> diarizer(new PyannoteDiarizer(segmentation.string(), embedding.string(), threads));
  diarizer->native_ =
      sherpa_create_or_null([&] { return SherpaOnnxCreateOfflineSpeakerDiarization(&diarizer->config_); });
  // On a null handle the shared_ptr frees the half-built diarizer; its destructor skips the native
  // destroy.
  if (!diarizer->native_) return Err(std::string(kPyannoteLoadFailed));
  return diarizer;
}

std::vector<SpeakerTurn> speaker_turns(const SherpaOnnxOfflineSpeakerDiarizationSegment* segments,
                                       std::int32_t count) {
  std::vector<SpeakerTurn> turns;
  if (!segments || count <= 0) return turns;
  turns.reserve(static_cast<std::size_t>(count));
  for (std::int32_t i = 0; i < count; ++i) {
    const auto& segment = segments[i];
    // Clamping before the unsigned cast keeps a negative speaker such as -1 from wrapping to
    // 4294967295.
    turns.push_back({segment.start, segment.end, segment.speaker < 0 ? 0u : static_cast<std::uint32_t>(segment.speaker)});
  }
  return turns;
}

std::vector<SpeakerTurn> pyannote_diarize(PyannoteDiarizer& diarizer, std::span<const float> samples,
                                          std::optional<std::int32_t> wanted) {
  SherpaOnnxOfflineSpeakerDiarizationConfig config = diarizer.config();
  config.clustering = pyannote_clustering(wanted);
  // Set on every run so a previous run's wanted count never carries over.
  SherpaOnnxOfflineSpeakerDiarizationSetConfig(diarizer.native(), &config);

  // The library counts samples in 32 bits; a longer signal is cut, never wrapped.
  const auto count = static_cast<std::int32_t>(
      std::min<std::size_t>(samples.size(), static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())));
  const SherpaOnnxOfflineSpeakerDiarizationResult* result =
      SherpaOnnxOfflineSpeakerDiarizationProcess(diarizer.native(), samples.data(), count);
  if (!result) return {};
  std::vector<SpeakerTurn> turns;
  const std::int32_t segments_count = SherpaOnnxOfflineSpeakerDiarizationResultGetNumSegments(result);
  if (segments_count > 0) {
    const SherpaOnnxOfflineSpeakerDiarizationSegment* segments =
        SherpaOnnxOfflineSpeakerDiarizationResultSortByStartTime(result);
    turns = speaker_turns(segments, segments_count);
    SherpaOnnxOfflineSpeakerDiarizationDestroySegment(segments);
  }
  SherpaOnnxOfflineSpeakerDiarizationDestroyResult(result);
  return turns;
}

}  // namespace dorv::stt
