/*
 * Keeps each turn's sent frames in a bounded in-memory queue. retain_turn_frame appends a frame,
 * then trims by count and bytes for the turn, then by bytes for the whole journal. It trims
 * through drop_oldest_retained_frame, which moves the entry's floor so the queue still starts
 * right after it.
 */
#include "dorv/edge/ws/agents/retained_frames.hpp"

namespace dorv::edge::ws::agents {

void drop_oldest_retained_frame(journal::Entry& entry) {
  const auto& oldest = entry.frames.front();
  // The floor takes the dropped frame's number, so the queue still begins at floor_sequence + 1.
  entry.floor_sequence = oldest.sequence;
  entry.retained_bytes -= oldest.size;
  entry.frames.pop_front();
}

void retain_turn_frame(journal::State& state, journal::Entry& entry, Json&& frame, std::uint64_t sequence,
                       std::uint64_t size) {
  if (size > kRetainedFrameMaxBytes) {
    entry.frames.clear();
    entry.retained_bytes = 0;
    // A frame too large to keep becomes the floor itself, so replay restarts after it.
    entry.floor_sequence = sequence;
    return;  // nothing was added, so the journal-wide total can only have fallen
  }
  entry.frames.push_back({std::move(frame), sequence, size});
  entry.retained_bytes += size;
  while (entry.frames.size() > kRetainedFramesPerTurn || entry.retained_bytes > kRetainedBytesPerTurn) {
    drop_oldest_retained_frame(entry);
  }

  std::uint64_t total = 0;
  // The journal-wide total is summed afresh on each call. Entries are then trimmed in the order
  // state keeps them, and each entry is emptied before the next one is touched.
  for (const auto& e : state.entries) total += e.retained_bytes;
  for (auto& e : state.entries) {
    if (total <= kRetainedBytesPerJournal) break;
    while (total > kRetainedBytesPerJournal && !e.frames.empty()) {
      total -= e.frames.front().size;
      drop_oldest_retained_frame(e);
    }
  }
}

}  // namespace dorv::edge::ws::agents
