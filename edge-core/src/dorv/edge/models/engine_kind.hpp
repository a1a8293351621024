// The family of a speech-to-text model, as the transcription model catalog records it.
//
// The catalog (edge-core) names it and the recognizer (edge-stt) decodes by it. Stored as a
// byte, so the numeric values are part of the format: never renumber them.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dorv::edge {

enum class EngineKind : std::uint8_t {
  ParakeetTransducer = 0,
  Canary = 1,
  Cohere = 2,
  NemotronStreaming = 3,
};

// The variant name doubles as the display name in messages.
constexpr std::string_view engine_kind_name(EngineKind kind) {
  switch (kind) {
    case EngineKind::ParakeetTransducer: return "ParakeetTransducer";
    case EngineKind::Canary: return "Canary";
    case EngineKind::Cohere: return "Cohere";
    case EngineKind::NemotronStreaming: return "NemotronStreaming";
  }
  return "ParakeetTransducer";
}

constexpr std::optional<EngineKind> engine_kind_from_byte(std::uint8_t value) {
  if (value > 3) return std::nullopt;
  return static_cast<EngineKind>(value);
}

}  // namespace dorv::edge
