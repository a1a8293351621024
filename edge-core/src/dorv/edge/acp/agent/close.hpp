// Closing a conversation: everything is forgotten locally first (its journal context, its
// binding, its session-table entry), and only then is the agent asked to close the session.
//
// Guarantees:
// - A journal that cannot forget or persist fails the close before anything else changes.
// - A conversation still being opened is settled with "session closed while it was opening"
//   (every waiter of that opening gets it) and the close succeeds.
// - `session/close` is sent at most once per session record, only for a session the agent holds,
//   only to an agent that closes sessions, with a 30-second limit on the agent's clock. Whatever
//   the agent answers, or if it never answers, the session is gone locally; a failed close is not
//   retried.
// - Lock order: the binding table (held across the journal update and the removal only), then
//   the session's block state, then the session table.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent/session_records.hpp"
#include "dorv/edge/acp/agent_tables.hpp"

namespace dorv::edge::acp {

inline constexpr std::string_view kSessionCloseTimedOut = "session/close timed out";
inline constexpr std::chrono::seconds kSessionCloseTimeLimit{30};

// True when the conversation had a binding; otherwise whether the journal held a context for it.
// Coroutines here take their arguments by reference: await them in the expression that calls
// them (g++ 12 can destroy a by-value argument of a co_await expression twice).
rt::Task<Result<bool>> close_session_request(const std::shared_ptr<AgentRuntime>& agent,
                                             const std::string& conversation);

// Forgets the session in the agent's session table and closes it in the agent when it holds it.
rt::Task<Status> close_session(const std::shared_ptr<AgentRuntime>& agent, const std::shared_ptr<SessionRecord>& session);

// `close_session_request` as a detached task; its failure is logged as a warning.
void close_session_in_background(std::shared_ptr<AgentRuntime> agent, std::string conversation);

}  // namespace dorv::edge::acp
