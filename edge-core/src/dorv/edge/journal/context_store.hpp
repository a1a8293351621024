// The dossier store of a journal: one context per conversation holding its encoded dossier,
// at most 1024 contexts and 16 MiB of encoded context data, kept within those bounds by
// dropping the dossiers of the least recently active conversations nothing depends on.
//
// Guarantees:
// - Every change goes through the journal's update rule; a refused store or a forget that finds
//   nothing leaves the state and `state.json` untouched (nothing is written).
// - A context is never evicted while it is the one being stored, its conversation has a queued
//   or running turn, or it holds an interruption or a continuation turn. Each eviction logs one
//   info line naming the agent and conversation (never the dossier's content).
// - A context stored under one adapter identity (its `binding`) is never replaced by another:
//   the conversation must be forgotten first.
// - `take_context_dossier` holds the journal's mutex only while it looks the context up (and
//   removes it on an explicit open); it never decodes the dossier.
// Blocking (the update rule may write with fsync): call from the blocking pool.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/journal/journal.hpp"
#include "dorv/edge/journal/records.hpp"

namespace dorv::edge::journal {

inline constexpr std::size_t kMaxStoreBytes = 16'777'216;

inline constexpr std::string_view kContextCapacityError =
    "acp_session_context_capacity: close an unused conversation or reduce its context";
inline constexpr std::string_view kForeignBindingError =
    "acp_session_identity_changed: refusing to replace another session binding";
inline constexpr std::string_view kBindingChangedError =
    "acp_session_identity_changed: adapter, account, region or permissions changed; reopen this conversation to "
    "start a new session";

// Bytes of the compact JSON of the context's dossier, plus those of its interruption.
std::size_t dossier_encoded_size(const Context& context);

// At most 1024 contexts; ids 1..256 bytes; binding (and session, when present) 64 hex digits;
// dossier an object of at most 131,072 bytes; interruption, when present, an object of at
// most 196,608 bytes; no two contexts for one (agent, conversation).
bool valid_journal_contexts(const std::vector<Context>& contexts);

// Stores `dossier` (already encoded) as the conversation's context under `binding`: replaced in
// place when the conversation has a context of the same binding (its `touched_ms` refreshed),
// appended otherwise; then evicts as needed. Errors: `kForeignBindingError`,
// `kContextCapacityError`, the journal's latched or write texts.
Status store_context_dossier(Journal& journal, std::string_view agent, std::string_view conversation,
                             std::string_view binding, Json dossier);

// Removes the conversation's context; whether one was removed.
Result<bool> journal_forget_context(Journal& journal, std::string_view agent, std::string_view conversation);

// The conversation's stored dossier JSON when its binding is `binding`; none without a context;
// with another binding: removed and none when `explicit_open`, else `kBindingChangedError`.
Result<std::optional<Json>> take_context_dossier(Journal& journal, std::string_view agent,
                                                 std::string_view conversation, std::string_view binding,
                                                 bool explicit_open);

}  // namespace dorv::edge::journal
