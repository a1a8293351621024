/*
 * Answers a reconnecting client with a turn's projected result plus a page of the frames retained
 * for it after its cursor. Everything runs in one journal update. Retention runs first, then the
 * turn is found by agent, conversation and turn id. An optional identity and the cursor are
 * checked before the entry is projected. The page is bounded by frame count and by recorded bytes.
 * The `replay` member says where the next page starts, whether frames were skipped and whether
 * more remain.
 */
#include "dorv/edge/journal/replay.hpp"

#include <algorithm>

#include "dorv/edge/journal/projection.hpp"
#include "dorv/edge/journal/retention.hpp"

namespace dorv::edge::journal {

Result<Json> journal_replay(Journal& journal, std::string_view agent, std::string_view conversation,
                            std::string_view turn, std::uint64_t after_sequence,
                            const std::optional<ReplayIdentity>& identity) {
  const std::uint64_t now = journal.now_ms();
  return journal.update([&](StateEdit& edit) -> Result<Json> {
        // Retention runs first, so a turn past its time answers as released, or as unavailable
        // once removed.
        journal_expire_entries(edit, now);
        const State& state = edit.state();
        auto found = std::find_if(state.entries.begin(), state.entries.end(), [&](const Entry& e) {
          return entry_matches_turn(agent, conversation, turn, e);
        });
        if (found == state.entries.end())
          return Err("acp_result_unavailable: replay identity is not retained");
        const Entry& entry = *found;
        if (identity && (identity->result_id != entry.result_id || identity->generation != entry.generation))
          return Err("acp_result_identity_mismatch: replay belongs to another result");
        // Frames loaded from the file are never available, so any cursor passes after a restart.
        if (entry.frames_available && after_sequence > entry.last_sequence)
          return Err("acp_replay_cursor_invalid: cursor is beyond this turn");

        Json view = project_result(entry, now);
        // Without frames, the cursor lands on last_sequence. Otherwise it is raised to the floor
        // and capped at the last sequence. Example: floor 10, cursor 4 and last 50 give 10; taking
        // frames 11 to 42 then moves it to 42, and `more` is true.
        std::uint64_t through =
            entry.frames_available
                ? std::min(entry.last_sequence, std::max(entry.floor_sequence, after_sequence))
                : entry.last_sequence;
        Json events = Json::array();
        // Frames are ordered by sequence: start at the first one after the cursor.
        auto frame = std::partition_point(entry.frames.begin(), entry.frames.end(),
                                          [&](const RetainedFrame& f) { return f.sequence <= after_sequence; });
        std::uint64_t taken_bytes = 0;
        for (std::size_t taken = 0; frame != entry.frames.end() && taken < kReplayMaxFrames; ++frame, ++taken) {
          // The byte limit counts each frame's recorded size, not its encoding here.
          if (taken_bytes + frame->size > kReplayMaxBytes) break;
          taken_bytes += frame->size;
          events.push_back(frame->frame);
          through = frame->sequence;
        }
        Json replay = Json::object();
        // Room for all six members first: a growing ordered object copies its members (its
        // pairs hold const keys), and the first of them is the page of events.
        static_cast<Json::object_t::Container&>(replay.get_ref<Json::object_t&>()).reserve(6);
        replay["events"] = std::move(events);
        replay["through_sequence"] = through;
        // A cursor below the floor means frames in between were released or dropped.
        replay["gap"] = after_sequence < entry.floor_sequence || !entry.frames_available;
        replay["unavailable"] = !entry.frames_available;
        replay["more"] = entry.frames_available && through < entry.last_sequence;
        replay["floor_sequence"] = entry.floor_sequence;
        view["replay"] = std::move(replay);
        return view;
  });
}

}  // namespace dorv::edge::journal
