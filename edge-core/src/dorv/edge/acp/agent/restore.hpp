// The opening task of a conversation's session (`restore_session`), started by
// `bind_conversation_session` once per binding; the restore of a retired session from its
// dossier; loading a restored session into the agent; and recording a live session's dossier.
//
// Guarantees:
// - The task publishes exactly one outcome on its binding's opening cell: the opened session or
//   a failure text. Dropped before that (the runtime stopping), its guard publishes "session
//   opener stopped before completion". It holds its opening permit until it ends.
// - A retired session is restored only when its dossier still fits the agent (its binding and
//   adapter version), its previous process group is gone (inspected for at most 3 seconds on the
//   agent's clock) unless the same agent instance wrote the dossier, its directory roots are the
//   same directories, and the auth profile accepts the working directory. Every refusal is the
//   outcome's text and nothing is sent to the agent.
// - Publication happens under the binding table's lock, and so does the dossier's store: a
//   conversation closed meanwhile gets "session closed while it was opening", and a session
//   opened for it is closed again.
// - A restored session whose load into the agent failed is still published, blocked with the
//   failure; every later use answers that text until the conversation is closed and reopened.
// - The dossier of a conversation named "request:…" or "dorv-edge:config-probe" is never kept.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent/opening.hpp"
#include "dorv/edge/acp/agent/session_records.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/journal/dossier.hpp"

namespace dorv::edge::acp {

inline constexpr std::string_view kContextLost =
    "acp_session_context_lost: conversation has no retained dossier; explicitly open it with its instructions and "
    "settings before prompting";
inline constexpr std::string_view kClosedWhileOpening = "session closed while it was opening";
inline constexpr std::string_view kInvalidNativeSessionId = "acp_session_context_invalid: invalid native session id";
inline constexpr std::string_view kInvalidPriorProcessId = "acp_session_context_invalid: invalid prior process id";
inline constexpr std::string_view kMissingAgentProcessId = "acp_session_context_invalid: missing agent process id";
inline constexpr std::string_view kPreviousInspectionTimedOut =
    "acp_session_restore_failed: previous process inspection timed out";
inline constexpr std::string_view kPreviousProcessAlive =
    "acp_session_restore_failed: the previous ACP process or its tools are still alive; stop that previous process "
    "before resuming; no prompt sent";
inline constexpr std::string_view kNoSessionLoad =
    "agent does not support session/load; conversation context is unavailable";
inline constexpr std::string_view kSessionLoadTimedOut = "session/load timed out";
inline constexpr std::string_view kConfigProbeConversation = "dorv-edge:config-probe";

inline constexpr std::chrono::seconds kPreviousProcessInspectionLimit{3};
inline constexpr std::chrono::seconds kSessionLoadTimeLimit{60};

// Whether a conversation's dossier is ever kept ("request:…" and the configuration probe are not).
bool conversation_keeps_dossier(std::string_view conversation);

// The conversation's dossier built from a live session (briefing given by the caller, read under
// the session's state lock): nothing for a conversation that keeps none,
// `kMissingAgentProcessId` when the agent has no process.
Result<std::optional<journal::Dossier>> build_session_dossier(const AgentRuntime& agent, std::string_view conversation,
                                                              const SessionRecord& session,
                                                              std::optional<std::string> briefing);

// Builds the dossier of the live session and stores it in the agent's journal.
// Await in the calling expression (arguments by reference).
rt::Task<Status> record_session_dossier(const std::shared_ptr<AgentRuntime>& agent, const std::string& conversation,
                                        const std::shared_ptr<SessionRecord>& session);

// Retains the dossier of a conversation whose binding is being given up (nobody else holds it
// or its session). Blocking.
Status restore_retired_session(const AgentRuntime& agent, const ConversationBinding& binding);

// The session record of a retired conversation: the dossier's identity (a fresh result id),
// directories, tool servers, roots, briefing, system prompt and applied settings; block state
// restored.
Result<std::shared_ptr<SessionRecord>> session_from_dossier(const AgentRuntime& agent,
                                                            const journal::Dossier& dossier);

// Brings a restored session into the agent: its roots and auth profile checked again,
// `session/load` within 60 s, what the agent reported recorded, and its applied settings set
// again in order ("could not restore {}: {}"). `open_session` wraps a failure text.
rt::Task<Status> restore_released_session(const std::shared_ptr<AgentRuntime>& agent,
                                          const std::shared_ptr<SessionRecord>& session);

// The opening task; see the header comment.
rt::Task<void> restore_session(std::shared_ptr<AgentRuntime> agent, std::string conversation,
                               SessionOpenRequest request, bool explicit_open,
                               std::shared_ptr<ConversationBinding> binding, PermitPool::Permit permit);

}  // namespace dorv::edge::acp
