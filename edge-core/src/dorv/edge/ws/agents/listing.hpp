// acp_list: the node's coding agents as the service sees them. The answer joins the agents the
// runtime knows (running ones from `AgentRuntimeTable`, stopping or failed ones from
// `AgentSlotTable`) with the agents the host has configured but disabled, one descriptor each:
// identity, status ("ready", "error", "disabled"), why it is not ready, its process, account
// profile, permission policy, and its adapter's pinned version against the public ACP registry.
//
// Guarantees:
// - There is no error reply: a failed host list counts as empty, a failed registry fetch as no
//   registry, and the reply is always sent (without "request_id" when the request has none).
// - The two tables are locked together only here, runtime table first, and only while the
//   runtime part is collected; a process-status query never waits for an agent's child lock.
//   The host list and the registry fetch run on the blocking pool after both locks are gone;
//   the registry is fetched only when some agent runs a recognised, pinned adapter.
// - A process that has ended is recorded once in its runtime (the first text stays), so an
//   agent stays "error" with the same text on every later listing.
// - The desktop answers {"action":"acp_list","agents":[],"request_id":…}.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent/config.hpp"
#include "dorv/edge/acp/agent_runtime.hpp"
#include "dorv/edge/acp/catalog/pinned_packages.hpp"
#include "dorv/edge/acp/catalog/registry.hpp"
#include "dorv/edge/acp/profile/provider_variables.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::agents {

// The host's record of one configured agent, as its JSON reads: {"id", "name", "command",
// "args", "auth_profile_id", "cwd", "permission", "parallelism", "enabled"}.
struct ConfiguredAgent {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> auth_profile_id;
  std::optional<std::string> cwd;
  std::optional<std::string> permission;
  std::optional<std::uint32_t> parallelism;
  bool enabled = true;
};

// A record without a text "id" is dropped; other members of the wrong kind read as absent
// ("name" defaults to the id, "enabled" to true).
std::optional<ConfiguredAgent> read_configured_agent(const Json& value);

// Trims Unicode white space, lower-cases ASCII letters; "deny" and "reject" → deny, "allow",
// "ask"; else "unknown permission policy '{}' (expected deny | allow | ask)" with the cleaned text.
Result<acp::PermissionPolicy> validate_permission_policy(std::string_view text);

// The canonical name of a configured permission text ("deny" when none), or none when the text
// is no valid policy.
std::optional<std::string> canonical_permission(const std::optional<std::string>& text);

// The first auth-profile kind (claude, codex, kimi) that recognises the configured agent's
// command and arguments, or none.
std::optional<acp::ProfileKind> recognised_profile_kind(std::string_view command, std::span<const std::string> args);

// What one listed agent shows before it becomes JSON.
struct AgentListRecord {
  std::string id;
  std::string name;
  std::vector<std::string> auth_methods;
  std::optional<std::string> error;
  std::optional<std::string> agent_info;
  std::optional<std::string> auth_profile_id;
  std::optional<std::uint32_t> pid;
  std::optional<std::uint64_t> generation;
  std::optional<std::uint32_t> parallelism;
  std::optional<std::string> permission;
  std::optional<acp::SelectedBuiltinAgent> adapter;
  std::optional<std::string> cwd;
  bool ready = false;
};

// The oldest codex adapter that still works with this node.
inline constexpr std::string_view kCodexMinVersion = "1.10.0";

// One agent descriptor (keys in their fixed order); `registry` may be null.
Json agent_descriptor(const AgentListRecord& record, std::string_view status, const acp::AgentList* registry,
                      std::span<const ConfiguredAgent> configured);

// None while the agent's process is alive; else why it is not, tagged with the generation.
// Records the end in the runtime the first time it is seen; never waits for the child's lock.
std::optional<std::string> agent_process_status(acp::AgentRuntime& runtime);

// The listing's agents: the runtime part (tables) and the disabled configured agents, with the
// registry fetched when an adapter is recognised. Await in the calling expression.
rt::Task<Json> list_agents(const std::shared_ptr<LinkHost>& host);

rt::Task<void> handle_acp_list(LinkContext context, OutboxSender outbox, Json request);

}  // namespace dorv::edge::ws::agents
