/*
 * Wraps the sherpa-onnx C API. `recognizer_setup` checks the model files and fixes language,
 * threads and provider as owned strings. The two config builders point the library's structs at
 * those strings. `build_recognizer` then creates an online or offline native recognizer that every
 * `Recognizer` copy shares. `recognize_chunk` opens a fresh stream per chunk, feeds the samples in
 * int32-sized pieces, decodes, and hands the library's JSON to `parse_recognition_result`. RAII
 * holders release the stream and the JSON on every return.
 */
#include "dorv/stt/recognizer.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <limits>

#include "dorv/stt/recognizer_config.hpp"
#include "dorv/stt/sherpa_onnx_c_api.hpp"

namespace dorv::stt {

namespace {

bool can_stat(const std::filesystem::path& path) {
  struct stat info;
  return ::stat(path.c_str(), &info) == 0;
}

// Language tags pass through c_str(), where an embedded NUL would silently truncate them, so any
// tag holding one is refused.
bool holds_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// The library takes sample counts as int32: longer input goes in pieces, which both stream
// kinds append.
template <class Accept>
void feed_in_pieces(std::span<const float> samples, Accept&& accept) {
  constexpr std::size_t kPiece = std::numeric_limits<std::int32_t>::max();
  // A do-while, so an empty span still makes one call with zero samples.
  do {
    std::size_t n = std::min(samples.size(), kPiece);
    accept(samples.data(), static_cast<std::int32_t>(n));
    samples = samples.subspan(n);
  } while (!samples.empty());
}

// Owns one result JSON text of either stream kind.
struct ResultJson {
  const char* text = nullptr;
  bool online = false;
  // The flag chooses the destroy call that matches the call that produced the text.
  ~ResultJson() {
    online ? SherpaOnnxDestroyOnlineStreamResultJson(text)
           : SherpaOnnxDestroyOfflineStreamResultJson(text);
  }
};

Result<RecognitionOutput> read_result(const char* json, bool streaming) {
  if (!json) return Err(std::string(kNoRecognitionResult));
  auto output = parse_recognition_result(json, streaming);
  // Every parse error, whatever its detail, is reported as the same "no recognition result" text.
  if (!output) return Err(std::string(kNoRecognitionResult));
  return output;
}

Result<RecognitionOutput> recognize_offline(const Recognizer& recognizer,
                                            std::span<const float> samples) {
  auto native = static_cast<const SherpaOnnxOfflineRecognizer*>(recognizer.native->get());
  const SherpaOnnxOfflineStream* stream = SherpaOnnxCreateOfflineStream(native);
  if (!stream) return Err(std::string(kNoRecognitionResult));
  // Declared before `json`, so on return the result JSON is destroyed first and the stream after
  // it, on every path including errors.
  struct Release {
    const SherpaOnnxOfflineStream* s;
    ~Release() { SherpaOnnxDestroyOfflineStream(s); }
  } release{stream};
  feed_in_pieces(samples, [&](const float* p, std::int32_t n) {
    SherpaOnnxAcceptWaveformOffline(stream, kRecognizerSampleRate, p, n);
  });
  // Offline decoding is one call over everything fed; the stream holds all pieces appended.
  SherpaOnnxDecodeOfflineStream(native, stream);
  ResultJson json{SherpaOnnxGetOfflineStreamResultAsJson(stream), false};
  return read_result(json.text, false);
}

Result<RecognitionOutput> recognize_online(const Recognizer& recognizer,
                                           std::span<const float> samples,
                                           const RecognizeHooks& hooks) {
  // Checked per call because a `Recognizer` can carry a language set without going through
  // `with_language`.
  if (holds_nul(recognizer.language)) return Err(std::string(kLanguageHasNul));
  auto native = static_cast<const SherpaOnnxOnlineRecognizer*>(recognizer.native->get());
  const SherpaOnnxOnlineStream* stream = SherpaOnnxCreateOnlineStream(native);
  if (!stream) return Err(std::string(kNoRecognitionResult));
  struct Release {
    const SherpaOnnxOnlineStream* s;
    ~Release() { SherpaOnnxDestroyOnlineStream(s); }
  } release{stream};
  // The streaming kind takes its language per stream, so copies from `with_language` share one
  // native recognizer.
  SherpaOnnxOnlineStreamSetOption(stream, "language", recognizer.language.c_str());
  feed_in_pieces(samples, [&](const float* p, std::int32_t n) {
    SherpaOnnxOnlineStreamAcceptWaveform(stream, kRecognizerSampleRate, p, n);
  });
  // 25,600 zero samples, 1.6 s at 16 kHz, pushed after the real audio so its last frames are
  // decoded. The vector is built once and only read.
  static const std::vector<float> tail(kStreamingTailSamples, 0.0f);
  SherpaOnnxOnlineStreamAcceptWaveform(stream, kRecognizerSampleRate, tail.data(),
                                       static_cast<std::int32_t>(tail.size()));
  SherpaOnnxOnlineStreamInputFinished(stream);
  // The hook sees the stream after its language, samples and end of input are set, before decoding
  // starts.
  if (hooks.on_online_stream) hooks.on_online_stream(stream);
  while (SherpaOnnxIsOnlineStreamReady(native, stream) == 1) SherpaOnnxDecodeOnlineStream(native, stream);
  ResultJson json{SherpaOnnxGetOnlineStreamResultAsJson(native, stream), true};
  return read_result(json.text, true);
}

}  // namespace

std::string_view default_language(EngineKind kind) {
  switch (kind) {
    case EngineKind::Canary:
    case EngineKind::Cohere: return "fr";
    case EngineKind::ParakeetTransducer:
    case EngineKind::NemotronStreaming: return "auto";
  }
  // Reached only for a value outside the listed kinds.
  return "auto";
}

float longest_chunk_seconds(EngineKind kind) {
  switch (kind) {
    case EngineKind::Canary:
    case EngineKind::Cohere: return 30.0f;
    case EngineKind::ParakeetTransducer:
    case EngineKind::NemotronStreaming: return 300.0f;
  }
  // Same fallback as `default_language`, for values outside the enum.
  return 300.0f;
}

bool is_streaming(EngineKind kind) { return kind == EngineKind::NemotronStreaming; }

std::string_view sherpa_provider_name(ComputeProvider provider) {
  switch (provider) {
    case ComputeProvider::Cpu: return "cpu";
    case ComputeProvider::CoreMl: return "coreml";
    case ComputeProvider::Cuda: return "cuda";
  }
  return "cpu";
}

NativeRecognizer::~NativeRecognizer() {
  // The stored flag, not a kind, picks the destroy call, matching the create call made in
  // `build_recognizer`.
  if (streaming_) {
    SherpaOnnxDestroyOnlineRecognizer(static_cast<const SherpaOnnxOnlineRecognizer*>(recognizer_));
  } else {
    SherpaOnnxDestroyOfflineRecognizer(static_cast<const SherpaOnnxOfflineRecognizer*>(recognizer_));
  }
}

Result<Recognizer> Recognizer::with_language(std::string new_language) const {
  if (holds_nul(new_language)) return Err(std::string(kLanguageHasNul));
  // The copy shares the native recognizer through the shared pointer; only its language string
  // differs.
  Recognizer copy = *this;
  copy.language = std::move(new_language);
  return copy;
}

SherpaOnnxOnlineRecognizerConfig RecognizerSetup::online_config() const {
  SherpaOnnxOnlineRecognizerConfig config{};
  config.feat_config.sample_rate = kRecognizerSampleRate;
  config.feat_config.feature_dim = 80;
  // These pointers borrow the setup's strings, so the setup must outlive the config and the create
  // call that reads it.
  config.model_config.transducer.encoder = encoder.c_str();
  config.model_config.transducer.decoder = decoder.c_str();
  // A null joiner tells the library there is none.
  config.model_config.transducer.joiner = has_joiner ? joiner.c_str() : nullptr;
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = threads;
  config.model_config.provider = provider.c_str();
  config.model_config.debug = 0;
  config.decoding_method = "greedy_search";
  config.max_active_paths = 0;
  config.enable_endpoint = 0;  // one chunk is one utterance: no endpoint rules
  config.hotwords_score = 0.0f;
  config.blank_penalty = 0.0f;
  config.ctc_fst_decoder_config.max_active = 4;
  // The language is not part of the model: it is set on every stream.
  return config;
}

SherpaOnnxOfflineRecognizerConfig RecognizerSetup::offline_config() const {
  SherpaOnnxOfflineRecognizerConfig config{};
  config.feat_config.sample_rate = kRecognizerSampleRate;
  config.feat_config.feature_dim = 80;
  config.model_config.tokens = tokens.c_str();
  config.model_config.num_threads = threads;
  config.model_config.debug = 0;
  config.model_config.provider = provider.c_str();
  config.lm_config.scale = 1.0f;
  config.max_active_paths = 4;
  config.hotwords_score = 0.0f;
  config.blank_penalty = 0.0f;
  // Each offline kind fills only its own model block. Canary gets the same source and target
  // language, so it transcribes rather than translates.
  switch (kind) {
    case EngineKind::ParakeetTransducer:
      config.model_config.transducer.encoder = encoder.c_str();
      config.model_config.transducer.decoder = decoder.c_str();
      config.model_config.transducer.joiner = has_joiner ? joiner.c_str() : nullptr;
      config.model_config.model_type = "nemo_transducer";
      break;
    case EngineKind::Canary:
      config.model_config.canary.encoder = encoder.c_str();
      config.model_config.canary.decoder = decoder.c_str();
      config.model_config.canary.src_lang = language.c_str();
      config.model_config.canary.tgt_lang = language.c_str();
      config.model_config.canary.use_pnc = 1;
      break;
    case EngineKind::Cohere:
      config.model_config.cohere_transcribe.encoder = encoder.c_str();
      config.model_config.cohere_transcribe.decoder = decoder.c_str();
      config.model_config.cohere_transcribe.language = language.c_str();
      config.model_config.cohere_transcribe.use_punct = 1;
      config.model_config.cohere_transcribe.use_itn = 1;
      break;
    case EngineKind::NemotronStreaming:
      // Leaves every model path unset; `build_recognizer` never builds this kind offline.
      break;  // not an offline kind
  }
  return config;
}

Result<RecognizerSetup> recognizer_setup(const RecognizerModelFiles& files,
                                         const RecognizerOptions& options) {
  // Every file is stat-ed before the library sees any path, so a deleted file becomes
  // `kMissingModelFiles` rather than a library failure.
  for (const auto* path : {&files.encoder, &files.decoder, &files.tokens}) {
    if (!can_stat(*path)) return Err(std::string(kMissingModelFiles));
  }
  if (files.joiner && !can_stat(*files.joiner)) return Err(std::string(kMissingModelFiles));

  RecognizerSetup setup;
  setup.language = options.language ? *options.language : std::string(default_language(files.kind));
  if (holds_nul(setup.language)) return Err(std::string(kLanguageHasNul));
  setup.encoder = files.encoder.string();
  setup.decoder = files.decoder.string();
  setup.tokens = files.tokens.string();
  setup.has_joiner = files.joiner.has_value();
  if (files.joiner) setup.joiner = files.joiner->string();
  // Thread counts of zero or below become 1.
  setup.threads = std::max<std::int32_t>(1, options.threads);
  setup.provider = std::string(sherpa_provider_name(options.provider));
  setup.kind = files.kind;
  return setup;
}

Result<Recognizer> build_recognizer(const RecognizerModelFiles& files,
                                    const RecognizerOptions& options) {
  // Building `setup` first keeps its strings alive through the create call, since the config only
  // points into them.
  const RecognizerSetup setup = DORV_TRY(recognizer_setup(files, options));
  if (is_streaming(setup.kind)) {
    const SherpaOnnxOnlineRecognizerConfig config = setup.online_config();
    const SherpaOnnxOnlineRecognizer* created =
        sherpa_create_or_null([&] { return SherpaOnnxCreateOnlineRecognizer(&config); });
    if (!created) return Err(std::string(kOnlineCreateFailed));
    return Recognizer{setup.language, std::make_shared<const NativeRecognizer>(true, created), setup.kind};
  }
  const SherpaOnnxOfflineRecognizerConfig config = setup.offline_config();
  const SherpaOnnxOfflineRecognizer* created =
      sherpa_create_or_null([&] { return SherpaOnnxCreateOfflineRecognizer(&config); });
  if (!created) return Err(std::string(kOfflineCreateFailed));
  return Recognizer{setup.language, std::make_shared<const NativeRecognizer>(false, created), setup.kind};
}

Result<RecognitionOutput> recognize_chunk(const Recognizer& recognizer,
                                          std::span<const float> samples,
                                          const RecognizeHooks& hooks) {
  // A recognizer without a native part, such as a default-constructed one, yields "no recognition
  // result".
  if (!recognizer.native) return Err(std::string(kNoRecognitionResult));
  // Dispatch follows the native recognizer's own flag, not `kind`, so it always matches how that
  // recognizer was created.
  if (recognizer.native->streaming()) return recognize_online(recognizer, samples, hooks);
  return recognize_offline(recognizer, samples);
}

}  // namespace dorv::stt
