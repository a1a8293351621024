/*
 * Turns an install request for a catalog row into a configured agent record and hands it to the
 * link host. prepare_agent_install looks up the row and, when the request asks for pinning, calls
 * decide_pin. It then builds the launcher arguments from the version that decide_pin returns.
 * pin_agent_adapter sends the record's JSON to the host and maps the host's "outcome" text back to
 * an InstallOutcomeKind through kOutcomeNames. A version is sought first in the cached ACP
 * registry entry and then in the package's own registry, and any failure becomes the record's
 * warning rather than an error.
 */
#include "dorv/edge/acp/catalog/pin.hpp"

#include <fmt/format.h>

#include "dorv/common/log.hpp"
#include "dorv/edge/acp/catalog/endpoints.hpp"
#include "dorv/edge/acp/catalog/package_versions.hpp"
#include "dorv/edge/acp/catalog/registry.hpp"
#include "dorv/edge/ws/host.hpp"

namespace dorv::edge::acp {
namespace {

std::shared_ptr<spdlog::logger> logger() {
  static auto log = log::logger("dorv_edge_core::acp::catalog::pin");
  return log;
}

// Positions match InstallOutcomeKind: install_outcome_name indexes this array by the enum value,
// and pin_agent_adapter casts a matched position back to the enum, so the order must stay Added,
// Enabled, AlreadyOn, Updated.
constexpr std::string_view kOutcomeNames[] = {"added", "enabled", "already_on", "updated"};

// The candidate release of a package row, or the reason there is none.
Result<std::string> candidate_version(const BuiltinAgent& row) {
  // Only rows that name a registry id consult the ACP registry. fetch_acp_registry may answer from
  // its cache, including a cached error, and any error is dropped here.
  if (row.registry_id) {
    auto registry = fetch_acp_registry();
    if (registry) {
      const Agent* entry = catalog_find_agent(*registry, *row.registry_id);
      if (entry != nullptr && entry->version) return *entry->version;
    }
    // A failed fetch, a missing entry or one without a version: ask the package's registry.
  }
  const CatalogNetwork network = catalog_network();
  // Every row that is not Npx is looked up on the Python index. decide_pin has already turned
  // Command rows away before this is reached.
  if (row.kind == LaunchKind::Npx) {
    auto base = npm_registry_base();
    // A failing npm base setting ends the lookup, and its text becomes the reason inside the pin
    // warning.
    if (!base) return Err(std::move(base).error());
    return npm_latest_version(network, *base, row.package);
  }
  return pypi_latest_version(network, python_index_base(), row.package);
}

}  // namespace

std::string_view install_outcome_name(InstallOutcomeKind kind) {
  // There is no bounds check, so kind must be one of the four enumerators; for example, AlreadyOn
  // (value 2) gives "already_on".
  return kOutcomeNames[static_cast<std::size_t>(kind)];
}

Json ConfiguredAgentRecord::to_json() const {
  Json out = Json::object();
  out["id"] = id;
  out["name"] = name;
  out["command"] = command;
  out["args"] = args;
  out["auth_profile_id"] = auth_profile_id ? Json(*auth_profile_id) : Json(nullptr);
  out["cwd"] = cwd ? Json(*cwd) : Json(nullptr);
  out["permission"] = permission_policy_name(permission);
  out["parallelism"] = parallelism ? Json(*parallelism) : Json(nullptr);
  Json env = Json::object();
  for (const auto& [key, value] : environment) env[key] = value;
  out["environment"] = std::move(env);
  out["first_secs"] = first_secs;
  out["idle_secs"] = idle_secs;
  out["hard_secs"] = hard_secs;
  out["cancel_grace_secs"] = cancel_grace_secs;
  out["enabled"] = enabled;
  out["warning"] = warning ? Json(*warning) : Json(nullptr);
  return out;
}

PinDecision decide_pin(const BuiltinAgent& row) {
  // Command rows have no package to pin, so both fields stay empty and prepare_agent_install logs
  // no warning.
  if (row.kind == LaunchKind::Command) return {};
  auto candidate = candidate_version(row);
  std::string reason;
  // A version from either registry must pass is_acceptable_release: "1.2.3-rc.1" is pinned, while
  // "latest" or "^1.2" fail and become the quoted reason below.
  if (candidate && is_acceptable_release(*candidate)) return PinDecision{std::move(*candidate), std::nullopt};
  if (candidate) {
    reason = fmt::format(
        "the registry served '{}' as a version, which this build will not pin: only a plain release number "
        "lands after a package name",
        *candidate);
  } else {
    reason = std::move(candidate).error();
  }
  // Both failure paths produce the same outer warning and leave version empty, so the record is
  // still built, with unpinned launcher arguments.
  return PinDecision{std::nullopt, fmt::format("could not reach the registry to pin '{}' ({}) — configured "
                                               "unpinned, so a restart may pick up a newer adapter",
                                               row.package, reason)};
}

Result<ConfiguredAgentRecord> prepare_agent_install(const InstallRequest& request) {
  const BuiltinAgent* row = lookup_builtin_agent(request.catalog_id);
  if (row == nullptr) return Err(fmt::format("no agent '{}' in the catalog", request.catalog_id));

  PinDecision pin;
  // When request.pin is false, pin stays default: there is no network lookup, no warning and no
  // version.
  if (request.pin) pin = decide_pin(*row);
  if (pin.warning) logger()->warn("acp: {}", *pin.warning);

  ConfiguredAgentRecord record;
  // An instance id replaces the row id and is appended to the display name; for example, name
  // "Agent" and instance "work" give "Agent (work)".
  record.id = request.instance_id ? *request.instance_id : std::string(row->id);
  record.name = request.instance_id ? fmt::format("{} ({})", row->display_name, *request.instance_id)
                                    : std::string(row->display_name);
  record.command = std::string(launcher_command(*row));
  record.args = distribution_command_args(*row, pin.version);
  record.auth_profile_id = request.auth_profile_id;
  record.cwd = request.cwd;
  record.permission = request.permission;
  record.parallelism = request.parallelism;
  record.enabled = request.enabled;
  record.warning = std::move(pin.warning);
  return record;
}

Result<InstallOutcome> pin_agent_adapter(const InstallRequest& request) {
  auto record = prepare_agent_install(request);
  if (!record) return Err(std::move(record).error());
  // The host is checked only after prepare_agent_install, so the registry lookups have already run
  // even when no host is present.
  if (!request.host) return Err("this host cannot install ACP agents");
  auto answer = request.host->install_agent(record->to_json());
  if (!answer) return Err(std::move(answer).error());
  const auto outcome = json_string(*answer, "outcome");
  // An absent outcome stops the loop at once, and an unknown outcome text matches no name; both
  // fall through to the error below.
  for (std::size_t i = 0; outcome && i < std::size(kOutcomeNames); ++i) {
    if (*outcome == kOutcomeNames[i]) return InstallOutcome{std::move(*record), static_cast<InstallOutcomeKind>(i)};
  }
  return Err("the host gave no install outcome");
}

}  // namespace dorv::edge::acp
