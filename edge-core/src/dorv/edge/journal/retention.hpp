// How long a journal keeps a turn: its result is released a day after it ended, the entry
// removed a week after it was admitted; unfinished turns are never touched.
//
// Guarantees:
// - `journal_expire_entries` releases (reason "expired") every ended, unreleased entry whose
//   end lies 86,400,000 ms or more before `now_ms`, then removes every ended entry created
//   604,800,000 ms or more before `now_ms`, wherever it stands, keeping the others in order and
//   raising `admission_floor_ms` to the newest `issued_at_ms` (or `created`) it removed.
// - Through a `StateEdit`, the pass touches only the entries it releases or removes.
// - `release_entry` drops everything that carries content (terminal, prompt, session, tool
//   calls, frames, reply text) and keeps the turn's identity, sequences, times and links.
// Times that would run backwards count as 0. Nothing here locks or fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "dorv/edge/journal/records.hpp"
#include "dorv/edge/journal/state_edit.hpp"

namespace dorv::edge::journal {

inline constexpr std::uint64_t kReleaseAfterMs = 86'399'999;    // released when more than this
inline constexpr std::uint64_t kRemoveAfterMs = 604'800'000;    // removed at this or more

void journal_expire_entries(StateEdit& edit, std::uint64_t now_ms);
// The same pass on a state outside any journal.
void journal_expire_entries(State& state, std::uint64_t now_ms);

void release_entry(Entry& entry, std::string_view reason);

bool entry_matches_turn(std::string_view agent, std::string_view conversation, std::string_view turn,
                        const Entry& entry);
// An absent turn matches every turn of the agent's conversation.
bool entry_matches_turn_opt(std::string_view agent, std::string_view conversation,
                            std::optional<std::string_view> turn, const Entry& entry);

}  // namespace dorv::edge::journal
