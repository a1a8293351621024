/*
 * Reads and writes a conversation's dossier for a running agent through its journal, keyed by the
 * agent key and the adapter identity digest. Loading takes a copy from the journal and decodes it.
 * A dossier written by a newer adapter version is refused or forgotten. Storing checks the
 * encoding before touching the journal.
 */
#include "dorv/edge/acp/agent/dossiers.hpp"

#include <fmt/format.h>

#include "dorv/edge/acp/agent/identity.hpp"
#include "dorv/edge/acp/agent/opening.hpp"
#include "dorv/edge/journal/compact_json.hpp"
#include "dorv/edge/journal/context_store.hpp"

namespace dorv::edge::acp {

std::string adapter_downgraded_text(std::string_view stored, std::string_view current) {
  return fmt::format(
      "acp_session_identity_changed: the adapter was downgraded from {} to {}; reopen this conversation to start a "
      "new session",
      stored, current);
}

std::string runtime_adapter_identity(const AgentRuntime& agent) {
  return agent_adapter_identity(agent.config, agent.sessions.adapter_label);
}

Result<std::optional<journal::Dossier>> load_context_dossier(const AgentRuntime& agent, std::string_view conversation,
                                                             bool explicit_open) {
  using Loaded = std::optional<journal::Dossier>;
  const AgentSessions& sessions = agent.sessions;
  if (!sessions.journal) return Loaded();
  const std::string identity = runtime_adapter_identity(agent);
  // Passes the adapter identity and the explicit-open flag to the journal; a journal failure is
  // returned as it is, and an empty answer is returned as absent.
  auto stored = journal::take_context_dossier(*sessions.journal, sessions.agent_key, conversation, identity,
                                              explicit_open);
  if (!stored) return Err(std::move(stored).error());
  if (!*stored) return Loaded();

  // Decoded outside the journal's lock, from the copy.
  auto dossier = journal::read_dossier(**stored);
  // A decode failure gets the invalid-context prefix whatever the flag, and nothing is forgotten
  // here.
  if (!dossier) return Err(std::string(kContextInvalidPrefix) + dossier.error());

  const std::optional<std::string> current = adapter_version_of(sessions.adapter_label);
  // Checked only when both the stored and the current version are known; a stored version newer
  // than the current one counts as a downgrade.
  if (dossier->adapter_version && current && journal::version_is_newer(*dossier->adapter_version, *current)) {
    if (!explicit_open) return Err(adapter_downgraded_text(*dossier->adapter_version, *current));
    // On an explicit open the downgraded dossier is dropped from the journal, and the open
    // proceeds as if none existed.
    auto forgotten = journal::journal_forget_context(*sessions.journal, sessions.agent_key, conversation);
    if (!forgotten) return Err(std::move(forgotten).error());
    return Loaded();
  }
  return Loaded(std::move(*dossier));
}

Status store_context_dossier(const AgentRuntime& agent, std::string_view conversation,
                             const journal::Dossier& dossier) {
  const AgentSessions& sessions = agent.sessions;
  Json value = journal::dossier_value(dossier);
  // The encoding is checked before the journal check, so an unencodable dossier fails even for an
  // agent without a journal.
  if (auto encoded = journal::checked_compact_length(value); !encoded) {
    return Err("acp_session_context_encode: " + encoded.error());
  }
  if (!sessions.journal) return {};
  return journal::store_context_dossier(*sessions.journal, sessions.agent_key, conversation,
                                        runtime_adapter_identity(agent), std::move(value));
}

}  // namespace dorv::edge::acp
