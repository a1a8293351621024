// Catching up on a turn after a link dropped: the turn's projected result plus the next page
// of the frames this process retained for it.
//
// Guarantees:
// - One answer carries at most 32 frames and at most 524,288 bytes of frames (by their
//   recorded size), oldest first, each exactly as retained; `through_sequence` is the next
//   cursor while `more` is true.
// - It runs under the update rule (retention first; a latched failure answered first) and
//   writes only when retention changed something. When retention changes nothing the state
//   is not copied: an answer costs the page it returns, not the journal.
// - A turn loaded from the file (after a restart) answers no events, `unavailable` and `gap`
//   true, and never a cursor error.
// The `replay` member follows the projection's own members: events, through_sequence, gap,
// unavailable, more, floor_sequence.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/journal/journal.hpp"

namespace dorv::edge::journal {

inline constexpr std::size_t kReplayMaxFrames = 32;
inline constexpr std::uint64_t kReplayMaxBytes = 524'288;

// The result a replaying client believes it follows.
struct ReplayIdentity {
  std::string result_id;
  std::uint64_t generation = 0;
};

Result<Json> journal_replay(Journal& journal, std::string_view agent, std::string_view conversation,
                            std::string_view turn, std::uint64_t after_sequence,
                            const std::optional<ReplayIdentity>& identity = std::nullopt);

}  // namespace dorv::edge::journal
