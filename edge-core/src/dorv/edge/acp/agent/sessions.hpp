// Binding conversations to sessions of a running agent, and making a bound session usable.
//
// Guarantees:
// - At most 128 bindings per agent. A full table gives the place of an idle released binding
//   (nobody else holds it or its session) to the new conversation, the least recently used one
//   (a later candidate wins only when strictly older); with none, the bind fails at once.
// - Binds of one conversation share one binding and one opening task; binds of different
//   conversations open concurrently, bounded by the opening permits. Nothing waits for a
//   permit or for room.
// - A failed bind removes the conversation's binding if it is still the one it waited on, so
//   the next bind starts afresh; a failure before the binding exists leaves the table as it was.
// - `open_session` never sends anything for a ready session; a failed session keeps failing
//   with its text (sticky) until the conversation is closed and opened again.
// - Lock order: the binding table, then a session's own locks, then the session table.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent/opening.hpp"
#include "dorv/edge/acp/agent/session_records.hpp"
#include "dorv/edge/acp/agent_tables.hpp"

namespace dorv::edge::acp {

inline constexpr std::string_view kOpeningCapacityExceeded = "ACP opening capacity exceeded";
inline constexpr std::string_view kSessionCapacityExceeded = "ACP session capacity exceeded; close an idle conversation";
inline constexpr std::string_view kOpenerProducedNoResult = "session opener produced no result";
inline constexpr std::string_view kRestorationIncomplete =
    "acp_session_restore_failed: restoration did not complete; close and explicitly reopen the conversation";

// "acp_session_restore_failed: {}; no prompt sent; close and explicitly reopen the conversation to recover"
std::string restore_failed_text(std::string_view reason);

// The conversation's binding once its opening has an outcome, or the failure text. `request`
// is used only by a fresh open; `explicit_open` says the owner opens the conversation (with its
// instructions and settings) rather than a prompt needing it. Await in the calling expression.
rt::Task<Result<std::shared_ptr<ConversationBinding>>> bind_conversation_session(
    const std::shared_ptr<AgentRuntime>& agent, std::string_view conversation, const SessionOpenRequest& request,
    bool explicit_open);

// Makes a bound session usable before a prompt: ready → ok (last use refreshed); failed → its
// text; released → restored, marked failed "restoration did not complete" meanwhile.
rt::Task<Status> open_session(const std::shared_ptr<AgentRuntime>& agent, const std::shared_ptr<SessionRecord>& session);

bool agent_is_stopping(const AgentRuntime& agent);

struct TurnSession {
  std::shared_ptr<ConversationBinding> binding;
  std::shared_ptr<SessionRecord> session;
};

// The session step of a prompt turn: bind (a one-off conversation is opened fresh in the
// agent's working directory; a named one must be bound already or have a dossier), wait for
// the binding's go-ahead unless the agent is stopping, then open. Nothing when `stop` fires or
// the agent stops first; "acp: session/load failed: {}" is logged when the open fails.
rt::Task<Result<std::optional<TurnSession>>> prepare_turn_session(const std::shared_ptr<AgentRuntime>& agent,
                                                                   std::string_view conversation, bool one_off,
                                                                   const std::shared_ptr<rt::AsyncEvent>& stop);

}  // namespace dorv::edge::acp
