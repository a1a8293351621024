// The opening task of a conversation's session (`restore_session`), started by
// `bind_conversation_session` once per binding, and the two places where a retained
// conversation will be restored from its dossier.
//
// Guarantees:
// - The task publishes exactly one outcome on its binding's opening cell: the opened session or
//   a failure text. Dropped before that (the runtime stopping), its guard publishes "session
//   opener stopped before completion". It holds its opening permit until it ends.
// - Publication happens under the binding table's lock: a conversation whose binding left the
//   table meanwhile gets "session closed while it was opening", and a session opened for it is
//   forgotten locally.
// - This build keeps no conversation dossiers yet: a conversation without a live binding is
//   opened fresh only when it is opened explicitly; otherwise, and for a released session,
//   the answer is the "acp_session_context_lost: …" text.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent/opening.hpp"
#include "dorv/edge/acp/agent/session_records.hpp"
#include "dorv/edge/acp/agent_tables.hpp"

namespace dorv::edge::acp {

inline constexpr std::string_view kContextLost =
    "acp_session_context_lost: conversation has no retained dossier; explicitly open it with its instructions and "
    "settings before prompting";
inline constexpr std::string_view kClosedWhileOpening = "session closed while it was opening";

// Whether the conversation has a retained dossier to be restored from.
bool has_retained_dossier(const AgentRuntime& agent, std::string_view conversation);

// Retains the dossier of a conversation whose binding is being given up.
Status restore_retired_session(const AgentRuntime& agent, const ConversationBinding& binding);

// Brings a released session back into the agent (a failure text is wrapped by `open_session`).
rt::Task<Status> restore_released_session(const std::shared_ptr<AgentRuntime>& agent,
                                          const std::shared_ptr<SessionRecord>& session);

// The opening task; see the header comment.
rt::Task<void> restore_session(std::shared_ptr<AgentRuntime> agent, std::string conversation,
                               SessionOpenRequest request, bool explicit_open,
                               std::shared_ptr<ConversationBinding> binding, OpeningPermits::Permit permit);

}  // namespace dorv::edge::acp
