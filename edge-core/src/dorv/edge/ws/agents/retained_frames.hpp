// The frames a running turn keeps for replay: every numbered "acp_result" frame is retained
// with its journal entry, in memory only, so that a service that lost frames while the link
// was down can page through them again (acp_turn_state's replay form).
//
// Guarantees (all under the journal's mutex, together with the frame's numbering):
// - An entry's queue always holds exactly the frames numbered floor_sequence + 1 through
//   last_sequence, oldest first, without gaps, each exactly as it was sent.
// - At most 128 frames and 512 KiB per turn; a frame over 128 KiB is sent but not kept, and
//   it empties its turn's queue (the floor moves to its own number: nothing before it can be
//   served without a gap).
// - At most 8 MiB over all entries of one journal: the oldest entries lose their oldest
//   frames first; once the total fits, nothing more is removed.
// - Nothing of it reaches state.json; a restarted node has no frames to replay.
#pragma once

#include <cstdint>
#include <cstddef>

#include "dorv/common/json.hpp"
#include "dorv/edge/journal/records.hpp"

namespace dorv::edge::ws::agents {

inline constexpr std::size_t kRetainedFramesPerTurn = 128;
inline constexpr std::uint64_t kRetainedBytesPerTurn = 524'288;
inline constexpr std::uint64_t kRetainedFrameMaxBytes = 131'072;
inline constexpr std::uint64_t kRetainedBytesPerJournal = 8'388'608;

// Keeps `frame` (numbered `sequence`, `size` bytes of compact JSON) with `entry`, one of
// `state`'s entries, then applies the per-turn and journal-wide limits. `frame` is moved in
// only when it is kept.
void retain_turn_frame(journal::State& state, journal::Entry& entry, Json&& frame, std::uint64_t sequence,
                       std::uint64_t size);

// Drops the oldest retained frame of `entry`; its number becomes the floor.
void drop_oldest_retained_frame(journal::Entry& entry);

}  // namespace dorv::edge::ws::agents
