// The speech recognizer: sherpa-onnx recognizers for the four speech model families, built
// once per model and language, and one call per chunk of 16 kHz mono audio.
//
// `build_recognizer` checks that every model file can be stat-ed before the library sees any
// of them, so a deleted file is an error text and not a library failure. The library itself
// must only be given files that the model store has verified: a readable file that is not a
// model is caught here and reported like a failed create, but a valid graph without
// sherpa-onnx's metadata (or an empty tokens.txt) ends the process inside the library
// (sherpa_onnx_c_api.hpp).
//
// Every chunk gets a fresh stream, so a recognizer keeps no state between chunks; copies
// share one native recognizer, destroyed when the last copy goes. Building and recognizing
// block: run them on the blocking pool. A recognizer may be used from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/edge/models/engine_kind.hpp"

extern "C" {
typedef struct SherpaOnnxOnlineStream SherpaOnnxOnlineStream;
}

namespace dorv::stt {

using edge::EngineKind;

inline constexpr int kRecognizerSampleRate = 16000;
// Silence fed after every chunk of the streaming kind so its last words leave the encoder.
inline constexpr std::size_t kStreamingTailSamples = 25'600;

inline constexpr std::string_view kMissingModelFiles = "missing one or more transcription model files";
inline constexpr std::string_view kOnlineCreateFailed = "sherpa-onnx failed to create the online recognizer";
inline constexpr std::string_view kOfflineCreateFailed = "sherpa-onnx failed to create the recognizer";
inline constexpr std::string_view kNoRecognitionResult = "no recognition result";
inline constexpr std::string_view kLanguageHasNul = "language tag contains a NUL character";

// The language a kind uses when none is forced: "fr" for Canary and Cohere, else "auto".
std::string_view default_language(EngineKind kind);
// The longest chunk a kind accepts, in seconds: 30 for Canary and Cohere, else 300.
float longest_chunk_seconds(EngineKind kind);
bool is_streaming(EngineKind kind);

struct RecognizerModelFiles {
  std::filesystem::path encoder;
  std::filesystem::path decoder;
  std::filesystem::path tokens;                 // the model's tokens.txt
  std::optional<std::filesystem::path> joiner;  // the two transducer kinds only
  EngineKind kind = EngineKind::ParakeetTransducer;
};

enum class ComputeProvider { Cpu, CoreMl, Cuda };
// "cpu", "coreml" or "cuda": the provider as sherpa-onnx names it.
std::string_view sherpa_provider_name(ComputeProvider provider);

struct RecognizerOptions {
  std::optional<std::string> language;  // absent: the kind's default language
  std::int32_t threads = 1;             // below 1 counts as 1
  ComputeProvider provider = ComputeProvider::Cpu;
};

// The native recognizer, online or offline; destroyed with the matching call.
class NativeRecognizer {
 public:
  NativeRecognizer(bool streaming, const void* recognizer)
      : streaming_(streaming), recognizer_(recognizer) {}
  ~NativeRecognizer();
  NativeRecognizer(const NativeRecognizer&) = delete;
  NativeRecognizer& operator=(const NativeRecognizer&) = delete;

  bool streaming() const { return streaming_; }
  const void* get() const { return recognizer_; }

 private:
  bool streaming_;
  const void* recognizer_;
};

struct Recognizer {
  std::string language;  // the forced language, or the kind's default
  std::shared_ptr<const NativeRecognizer> native;
  EngineKind kind = EngineKind::ParakeetTransducer;

  // A copy that recognizes in `language` and shares the native recognizer. Only the
  // streaming kind takes its language per stream; the offline kinds build it in, so for them
  // a new language needs a new `build_recognizer`.
  Result<Recognizer> with_language(std::string language) const;
};

// What one chunk yields. Times are seconds from the start of the chunk.
struct RecognitionOutput {
  std::string text;
  std::vector<std::string> tokens;  // in decoding order
  std::vector<float> timestamps;    // one per token, or empty
  std::vector<float> durations;     // one per token, or empty (always for the streaming kind)

  bool operator==(const RecognitionOutput&) const = default;
};

Result<Recognizer> build_recognizer(const RecognizerModelFiles& files,
                                    const RecognizerOptions& options);

// Lets a test look at the streaming kind's stream after its options are set.
struct RecognizeHooks {
  std::function<void(const SherpaOnnxOnlineStream*)> on_online_stream;
};

Result<RecognitionOutput> recognize_chunk(const Recognizer& recognizer,
                                          std::span<const float> samples,
                                          const RecognizeHooks& hooks = {});

// Reads the recognizer's JSON result (offline or streaming form). Invalid UTF-8 is replaced;
// unknown keys are ignored; a duplicate key, a missing required key or a wrong type is an
// error (the caller reports "no recognition result").
Result<RecognitionOutput> parse_recognition_result(std::string_view json, bool streaming);

}  // namespace dorv::stt
