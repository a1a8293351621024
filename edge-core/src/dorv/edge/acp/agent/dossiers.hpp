// A running agent's view of its conversations' dossiers: the one way to read a dossier back
// (checked against the agent's adapter identity and version) and to store one.
//
// Guarantees:
// - A dossier is only handed back to the adapter configuration that stored it (its binding
//   equals the agent's adapter identity) and never to an older adapter than the one that wrote
//   it. On an explicit open a dossier that fails either check is forgotten and counts as
//   absent; otherwise the refusal text is the answer.
// - An undecodable dossier is "acp_session_context_invalid: {}" whatever the flag, and stays
//   stored; other conversations are never touched.
// - Dossiers may carry tool-server environment values and headers: they go only into the
//   journal's file (mode 0600 inside its 0700 root), never into a log line or an error text.
// - An agent without a journal retains nothing: loads find nothing, stores succeed.
// Blocking (the journal may write with fsync): call from the blocking pool.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/journal/dossier.hpp"

namespace dorv::edge::acp {

inline constexpr std::string_view kContextInvalidPrefix = "acp_session_context_invalid: ";

// "acp_session_identity_changed: the adapter was downgraded from {} to {}; reopen this
// conversation to start a new session"
std::string adapter_downgraded_text(std::string_view stored, std::string_view current);

// The adapter identity the agent's contexts are bound to.
std::string runtime_adapter_identity(const AgentRuntime& agent);

Result<std::optional<journal::Dossier>> load_context_dossier(const AgentRuntime& agent, std::string_view conversation,
                                                             bool explicit_open);

// "acp_session_context_encode: {}" when the dossier cannot be encoded (a text that is not
// UTF-8); else the store's answer.
Status store_context_dossier(const AgentRuntime& agent, std::string_view conversation,
                             const journal::Dossier& dossier);

}  // namespace dorv::edge::acp
