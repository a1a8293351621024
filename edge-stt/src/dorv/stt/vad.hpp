// The Silero voice-activity detector that places the chunk plan's cuts, run through
// sherpa-onnx with fixed settings: threshold 0.5, 0.1 s least silence, 0.25 s least speech,
// 512-sample windows, 30 s longest speech, 16 kHz, one thread, a 60 s buffer.
//
// Guarantees: the native detector is destroyed when the last holder releases it. Segments
// handed out by `front` are copied and released at once, so nothing of the library's memory
// outlives a call. Not thread-safe: the engine shares it by reference, and only the thread
// running a job uses it (planning resets it first).
#pragma once

#include <filesystem>
#include <memory>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/stt/chunk_plan.hpp"

extern "C" {
typedef struct SherpaOnnxVadModelConfig SherpaOnnxVadModelConfig;
}

namespace dorv::stt {

inline constexpr std::string_view kSileroVadFile = "silero_vad.onnx";
inline constexpr float kVadBufferSeconds = 60.0f;

class SileroVad final : public SpeechDetector {
 public:
  ~SileroVad() override;
  SileroVad(const SileroVad&) = delete;
  SileroVad& operator=(const SileroVad&) = delete;

  void reset() override;
  void accept(const float* samples, std::size_t count) override;
  void flush() override;
  bool empty() override;
  std::optional<Segment> front() override;
  void pop() override;

 private:
  friend Result<std::shared_ptr<SileroVad>> create_silero_vad(const std::filesystem::path& model);
  explicit SileroVad(const void* native) : native_(native) {}
  const void* native_;
};

// The configuration the detector is created with (exposed for the conformance test and the
// bench). `model` must outlive the returned value's use.
SherpaOnnxVadModelConfig silero_vad_config(const char* model);

// Error "create Silero VAD from {model path}" when sherpa-onnx gives no detector.
Result<std::shared_ptr<SileroVad>> create_silero_vad(const std::filesystem::path& model);

}  // namespace dorv::stt
