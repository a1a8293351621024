/*
 * Wraps the native sherpa-onnx voice activity detector behind SpeechDetector. Creation builds a
 * fixed Silero configuration and hands the native handle to SileroVad, whose methods each forward
 * to one library call. Samples go in through accept, flush ends the input, and segments come out
 * in order through empty, front and pop.
 */
#include "dorv/stt/vad.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <climits>

#include "dorv/stt/sherpa_onnx_c_api.hpp"

namespace dorv::stt {
namespace {

// The handle is kept as const void* so the header needs no library type; this casts it back for
// each call.
const SherpaOnnxVoiceActivityDetector* native(const void* p) {
  return static_cast<const SherpaOnnxVoiceActivityDetector*>(p);
}

}  // namespace

SherpaOnnxVadModelConfig silero_vad_config(const char* model) {
  // Value-initialized, so any field not set below stays zero.
  SherpaOnnxVadModelConfig config{};
  config.silero_vad.model = model;
  config.silero_vad.threshold = 0.5f;
  config.silero_vad.min_silence_duration = 0.1f;
  config.silero_vad.min_speech_duration = 0.25f;
  config.silero_vad.window_size = static_cast<std::int32_t>(kVadWindow);
  config.silero_vad.max_speech_duration = 30.0f;
  config.sample_rate = kTranscriptionSampleRate;
  config.num_threads = 1;
  config.provider = nullptr;  // the library's default
  config.debug = 0;
  return config;
}

Result<std::shared_ptr<SileroVad>> create_silero_vad(const std::filesystem::path& model) {
  const std::string path = model.string();
  const auto config = silero_vad_config(path.c_str());
  const auto* vad = sherpa_create_or_null([&] { return SherpaOnnxCreateVoiceActivityDetector(&config, kVadBufferSeconds); });
  if (vad == nullptr) return Err(fmt::format("create Silero VAD from {}", path));
  // Plain new rather than make_shared, because the constructor is private and only this friend
  // function can reach it.
  return std::shared_ptr<SileroVad>(new SileroVad(vad));
}

SileroVad::~SileroVad() { SherpaOnnxDestroyVoiceActivityDetector(native(native_)); }

void SileroVad::reset() { SherpaOnnxVoiceActivityDetectorReset(native(native_)); }

void SileroVad::accept(const float* samples, std::size_t count) {
  // The library takes a 32-bit count; planning feeds 512 at a time, so this loop runs once.
  while (count > 0) {
    // Example: a count of 512 gives one piece of 512 and the loop ends; larger counts are split so
    // the cast never overflows.
    const std::size_t piece = std::min<std::size_t>(count, INT32_MAX);
    SherpaOnnxVoiceActivityDetectorAcceptWaveform(native(native_), samples, static_cast<std::int32_t>(piece));
    samples += piece;
    count -= piece;
  }
}

void SileroVad::flush() { SherpaOnnxVoiceActivityDetectorFlush(native(native_)); }

bool SileroVad::empty() { return SherpaOnnxVoiceActivityDetectorEmpty(native(native_)) != 0; }

std::optional<SpeechDetector::Segment> SileroVad::front() {
  const SherpaOnnxSpeechSegment* segment = SherpaOnnxVoiceActivityDetectorFront(native(native_));
  if (segment == nullptr) return std::nullopt;
  // Only the start and n are kept, so the segment can be released at once.
  Segment out{segment->start, segment->n};
  SherpaOnnxDestroySpeechSegment(segment);
  return out;
}

void SileroVad::pop() { SherpaOnnxVoiceActivityDetectorPop(native(native_)); }

}  // namespace dorv::stt
