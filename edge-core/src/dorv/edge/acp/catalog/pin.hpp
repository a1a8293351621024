// The install preparation of a catalog agent: find its row, pin its adapter package to the
// current release, build the launcher, fill in the configured agent record with its defaults,
// and hand it to the link host's install operation.
//
// Pinning: an unpinned "npx"/"uvx" launcher fetches whatever release is newest at every start;
// a pinned one runs the same release after every restart. The release comes from the public ACP
// registry's entry of the row when it names one, else from the package's own registry (npm or
// the Python Package Index, endpoints.hpp). Only an acceptable release number is ever placed
// after the package name (package_versions.hpp), so nothing a registry serves can turn into
// a range, a tag, a path or a further argument of the launcher.
//
// Guarantees:
// - A failed pin never fails the install: the record stays unpinned and carries the warning
//   "could not reach the registry to pin '{package}' ({reason}) — configured unpinned, so a
//   restart may pick up a newer adapter". Command rows are never pinned and get no warning.
// - A failure of the public ACP registry is not reported: the lookup moves on silently.
// - The host's install operation is called last, after every network lookup; its error text is
//   the result unchanged (the desktop host: "this host cannot install ACP agents").
// - Blocks (network requests): run it on the blocking pool.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/acp/agent/config.hpp"
#include "dorv/edge/acp/catalog/builtin_agents.hpp"

namespace dorv::edge::ws {
class LinkHost;
}

namespace dorv::edge::acp {

struct InstallRequest {
  std::string catalog_id;
  std::optional<std::string> cwd;
  std::optional<std::uint32_t> parallelism;
  bool enabled = true;  // copied into the record unchanged
  bool pin = true;
  PermissionPolicy permission = PermissionPolicy::Deny;
  std::optional<std::string> instance_id;  // when one catalog row is installed more than once
  std::optional<std::string> auth_profile_id;
  std::shared_ptr<ws::LinkHost> host;
};

// The new agent's configuration as the host receives it. The pinned version exists only
// inside `args`.
struct ConfiguredAgentRecord {
  std::string id;
  std::string name;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> auth_profile_id;
  std::optional<std::string> cwd;
  PermissionPolicy permission = PermissionPolicy::Deny;
  std::optional<std::uint32_t> parallelism;
  std::map<std::string, std::string> environment;
  // The turn limits, whole seconds. The first is carried with the others and not consulted by
  // a turn's deadline race.
  std::uint64_t first_secs = 30;
  std::uint64_t idle_secs = 900;
  std::uint64_t hard_secs = 14400;
  std::uint64_t cancel_grace_secs = 10;
  bool enabled = true;
  std::optional<std::string> warning;

  // {"id", "name", "command", "args", "auth_profile_id", "cwd", "permission", "parallelism",
  //  "environment", "first_secs", "idle_secs", "hard_secs", "cancel_grace_secs", "enabled",
  //  "warning"}: absent values as null, the permission by its name.
  Json to_json() const;
};

enum class InstallOutcomeKind : std::uint8_t { Added, Enabled, AlreadyOn, Updated };

// "added", "enabled", "already_on", "updated".
std::string_view install_outcome_name(InstallOutcomeKind kind);

struct InstallOutcome {
  ConfiguredAgentRecord agent;
  InstallOutcomeKind kind = InstallOutcomeKind::Added;
};

// What pinning decided for one row: the version placed after the package, or the warning.
struct PinDecision {
  std::optional<std::string> version;
  std::optional<std::string> warning;
};
PinDecision decide_pin(const BuiltinAgent& row);

// The record `pin_agent_adapter` hands to the host, without calling it.
Result<ConfiguredAgentRecord> prepare_agent_install(const InstallRequest& request);

// The whole preparation. The host answers the record's JSON with {"outcome": one of the
// outcome names} or its error text; any other answer is "the host gave no install outcome".
Result<InstallOutcome> pin_agent_adapter(const InstallRequest& request);

}  // namespace dorv::edge::acp
