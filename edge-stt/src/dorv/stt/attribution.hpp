// Speaker attribution: gives each transcript segment one speaker from the diarization turns.
//
// Each word goes to the speaker whose turns overlap it most (ties to the label seen first in
// the turn list); a segment whose speaker changes is split into one segment per speaker run,
// and runs shorter than 0.5 s are folded into a neighbouring run. Output segments carry one
// label each, no words, and ids 0, 1, 2…
//
// Pure computation in 32-bit floats; no errors.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "dorv/stt/job.hpp"

namespace dorv::stt {

inline constexpr float kShortestSpeakerRun = 0.5f;  // seconds
inline constexpr std::string_view kFallbackSpeaker = "SPEAKER_00";

struct AttributedSegments {
  std::vector<Segment> segments;
  std::vector<std::string> speakers;  // distinct labels, sorted by bytes
};

// The label whose turns overlap [a, b] most, or none when no turn overlaps it.
std::optional<std::string> best_speaker(const std::vector<DiarizationTurn>& turns, float a, float b);

// `turns` must not be empty (the pipeline attributes only when diarization found turns).
AttributedSegments attribute_speakers(const std::vector<Segment>& segments, const std::vector<DiarizationTurn>& turns);

}  // namespace dorv::stt
