// The adapter identity: one text that stands for an agent adapter's configuration, so that a
// conversation's retained context is only ever restored into the same kind of adapter.
//
// Guarantees:
// - The identity is the SHA-256, as 64 lower-case hexadecimal digits, of one canonical compact
//   JSON object {command, args, environment, profile_id, profile, cwd, permission, adapter}
//   built from the configuration alone: no time, no randomness, no process state. The same
//   configuration gives the same text in every process, on every start.
// - The adapter's version does not enter it: a version pinned in the arguments is replaced by
//   the bare package, and the adapter label's version is cut off.
// - Of the environment only provider variables enter it (profile/provider_variables.hpp), in
//   byte order of their names: changing a credential changes the identity, any other variable
//   does not.
// - "ask" is written as "deny" (both stop an action without the service's consent), "allow" as
//   itself.
#pragma once

#include <optional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/edge/acp/agent/config.hpp"

namespace dorv::edge::acp {

// JSON null when absent, else the text.
Json optional_text_value(const std::optional<std::string>& text);

// The canonical object's exact bytes (the digest's input): compact; in strings only the quotation
// mark, the backslash and characters below U+0020 are escaped ("\b", "\f", "\n", "\r", "\t",
// else "\u00xx" in lower case); the solidus and non-ASCII characters are written as they are.
std::string adapter_identity_json(const AgentConfig& config, const std::optional<std::string>& adapter_label);

// `adapter_label`: the adapter's package name, a space and its version, when the agent told it.
std::string agent_adapter_identity(const AgentConfig& config, const std::optional<std::string>& adapter_label);

}  // namespace dorv::edge::acp
