/*
 * Ages journal entries in two stages. An ended entry is released, becoming a stub with a reason,
 * once more than kReleaseAfterMs has passed since its end. It is removed once kRemoveAfterMs has
 * passed since its creation. Removal raises the admission floor to the latest issue time among the
 * removed entries. Both stages go through StateEdit, so only changed records are handed out.
 */
#include "dorv/edge/journal/retention.hpp"

#include <algorithm>

#include "dorv/edge/journal/wall_clock.hpp"

namespace dorv::edge::journal {
namespace {

bool due_for_release(const Entry& e, std::uint64_t now_ms) {
  return e.ended && !e.released && elapsed_ms(now_ms, *e.ended) > kReleaseAfterMs;
}

bool due_for_removal(const Entry& e, std::uint64_t now_ms) {
  return e.ended && elapsed_ms(now_ms, e.created) >= kRemoveAfterMs;
}

}  // namespace

void release_entry(Entry& entry, std::string_view reason) {
  entry.released = std::string(reason);
  // Moving the floor up to the last sequence makes a later replay report a gap and no frames.
  entry.floor_sequence = entry.last_sequence;
  entry.frames.clear();
  entry.retained_bytes = 0;
  entry.terminal.reset();
  entry.prompt.reset();
  entry.session.reset();
  entry.tools = Checkpoint{};
  entry.text.clear();
  entry.text_truncated = false;
}

void journal_expire_entries(StateEdit& edit, std::uint64_t now_ms) {
  const auto& entries = edit.entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Indexes are used because edit.entry(i) hands out the mutable record.
    if (due_for_release(entries[i], now_ms)) release_entry(edit.entry(i), kReleasedExpired);
  }
  std::uint64_t floor = edit.state().admission_floor_ms;
  bool any = false;
  for (const auto& e : entries) {
    if (!due_for_removal(e, now_ms)) continue;
    any = true;
    // The issue time counts where known, else the creation time; taking the max means the floor
    // never moves back.
    floor = std::max(floor, e.issued_at_ms.value_or(e.created));
  }
  if (!any) return;
  edit.set_admission_floor_ms(floor);
  // The same predicate with the same now_ms removes exactly the entries counted above.
  edit.erase_entries([&](const Entry& e) { return due_for_removal(e, now_ms); });
}

void journal_expire_entries(State& state, std::uint64_t now_ms) {
  StateEdit edit(state);
  journal_expire_entries(edit, now_ms);
}

bool entry_matches_turn(std::string_view agent, std::string_view conversation, std::string_view turn,
                        const Entry& entry) {
  return entry.agent == agent && entry.conversation == conversation && entry.turn == turn;
}

bool entry_matches_turn_opt(std::string_view agent, std::string_view conversation,
                            std::optional<std::string_view> turn, const Entry& entry) {
  return entry.agent == agent && entry.conversation == conversation && (!turn || entry.turn == *turn);
}

}  // namespace dorv::edge::journal
