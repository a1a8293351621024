// How `build_recognizer` fills sherpa-onnx's configuration, kept apart so the ABI test can
// hand exactly these values to the library with its debug print on.
#pragma once

#include <cstdint>
#include <string>

#include "dorv/common/result.hpp"
#include "dorv/stt/recognizer.hpp"
#include "dorv/stt/sherpa_onnx_c_api.hpp"

namespace dorv::stt {

// The settled inputs of one build. The configurations it makes point into its strings, so
// they are valid while the setup lives.
struct RecognizerSetup {
  std::string encoder, decoder, joiner, tokens;
  bool has_joiner = false;
  std::string provider;  // "cpu", "coreml" or "cuda"
  std::string language;  // forced or the kind's default; no NUL
  std::int32_t threads = 1;
  EngineKind kind = EngineKind::ParakeetTransducer;

  SherpaOnnxOnlineRecognizerConfig online_config() const;
  SherpaOnnxOfflineRecognizerConfig offline_config() const;
};

// Checks every model file can be stat-ed (encoder, decoder, tokens, then the joiner) and
// settles language, threads and provider. Calls no library function.
Result<RecognizerSetup> recognizer_setup(const RecognizerModelFiles& files,
                                         const RecognizerOptions& options);

}  // namespace dorv::stt
