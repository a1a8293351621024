/*
 * Serves acp_catalog and acp_install. acp_catalog merges the built-in agent table with the host's
 * installed ids and, when it can be fetched, the public registry. acp_install first validates the
 * whole request, then adds the host and runs the pin on the long-wait pool. Two process-wide async
 * mutexes keep registry fetches apart from each other, and installs apart from each other. A
 * waiter suspends on its mutex and holds no thread.
 */
#include "dorv/edge/ws/agents/install.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/long_wait_pool.hpp"
#include "dorv/edge/acp/catalog/builtin_agents.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"

namespace dorv::edge::ws::agents {
namespace {

constexpr std::string_view kInstallAction = "acp_install";
constexpr std::string_view kCatalogAction = "acp_catalog";

// One registry fetch (and one install) at a time; the others wait here without a thread.
rt::AsyncMutex& registry_queue() {
  // Created on the first call and never destroyed, so every caller shares the same gate for the
  // life of the process.
  static auto* gate = new rt::AsyncMutex();
  return *gate;
}
rt::AsyncMutex& install_queue() {
  static auto* gate = new rt::AsyncMutex();
  return *gate;
}

// `Command`, and any value the switch does not name, both fall through to "manual".
std::string_view install_kind_name(acp::LaunchKind kind) {
  switch (kind) {
    case acp::LaunchKind::Npx:
      return "npx";
    case acp::LaunchKind::Uvx:
      return "uvx";
    case acp::LaunchKind::Command:
      break;
  }
  return "manual";
}

}  // namespace

rt::Task<std::optional<acp::AgentList>> registry_off_link() {
  // The guard lives until the coroutine ends, so the mutex stays held across the blocking fetch
  // below. That is what limits the process to one registry fetch at a time.
  auto queued = co_await registry_queue().lock();
  // A failed fetch and a thrown exception both become none, so callers only ever see absence and
  // never an error text.
  auto fetch = []() -> std::optional<acp::AgentList> {
    try {
      auto fetched = acp::fetch_acp_registry();
      if (!fetched) return std::nullopt;
      return std::move(*fetched);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  };
  co_return co_await rt::run_long_blocking(std::move(fetch));
}

// Keys go in this order: id, name, install, command, args, docs, note, then "package" (for every
// kind but Command), then "description" and "icon". The last two appear only when a registry was
// given, the row has a registry id, the registry holds that id, and the field is set. "installed"
// always comes last.
Json catalog_entry(const acp::BuiltinAgent& row, const acp::AgentList* registry, bool installed) {
  Json entry = Json::object();
  entry["id"] = row.id;
  entry["name"] = row.display_name;
  entry["install"] = install_kind_name(row.kind);
  entry["command"] = acp::launcher_command(row);
  entry["args"] = acp::distribution_command_args(row, std::nullopt);
  entry["docs"] = row.homepage;
  entry["note"] = row.note;
  if (row.kind != acp::LaunchKind::Command) entry["package"] = row.package;
  if (registry && row.registry_id) {
    if (const acp::Agent* found = acp::catalog_find_agent(*registry, *row.registry_id)) {
      if (found->description) entry["description"] = *found->description;
      if (found->icon) entry["icon"] = *found->icon;
    }
  }
  entry["installed"] = installed;
  return entry;
}

// An excluded id gets its exclusion reason and no list. Any other id gets every built-in row id in
// table order, joined by ", ".
std::string unknown_catalog_id_text(std::string_view id) {
  if (auto reason = acp::excluded_agent_reason(id)) {
    return fmt::format("'{}' is no longer in this node's catalog — {}", id, *reason);
  }
  std::string ids;
  for (const auto& row : acp::builtin_agents()) {
    if (!ids.empty()) ids += ", ";
    ids += row.id;
  }
  return fmt::format("'{}' is not in this node's catalog ({})", id, ids);
}

Result<std::optional<std::string>> read_optional_profile_id(const Json& request, std::string_view member) {
  // A request that is not an object reads as if the member were absent.
  const Json* value = request.is_object() ? json_member(request, member) : nullptr;
  if (!value || value->is_null()) return std::optional<std::string>();
  if (!value->is_string()) return Err(fmt::format("invalid {}", member));
  const std::string& text = value->get_ref<const std::string&>();
  // An empty string is still a text, so it goes to `validate_profile_id` and gets that rule's
  // verdict.
  if (auto valid = validate_profile_id(text); !valid) return Err(std::move(valid).error());
  return std::optional<std::string>(text);
}

// The checks run in a fixed order and the first failure is returned. The cwd failure passes
// through with its own text and code, unlike the others, which get the codes named here.
Checked<acp::InstallRequest> read_install_request(const Json& request) {
  auto catalog_id = json_str_field(request, "catalog_id");
  if (!catalog_id) return field_error(std::string(kNoCatalogId), kCatalogMissing);
  if (!acp::builtin_agent_by_id(*catalog_id)) return field_error(unknown_catalog_id_text(*catalog_id), kCatalogUnknown);
  acp::InstallRequest install;
  install.catalog_id = std::move(*catalog_id);
  auto instance = read_optional_profile_id(request, "instance_id");
  if (!instance) return field_error(std::move(instance).error(), kInstanceInvalid);
  install.instance_id = std::move(*instance);
  auto profile = read_optional_profile_id(request, "auth_profile_id");
  if (!profile) return field_error(std::move(profile).error(), kAuthProfileInvalid);
  install.auth_profile_id = std::move(*profile);
  auto cwd = read_cwd_member(request);
  if (!cwd) return std::unexpected(std::move(cwd).error());
  install.cwd = std::move(*cwd);
  if (const Json* parallelism = json_member(request, "parallelism"); parallelism && !parallelism->is_null()) {
    auto checked = validate_parallelism(*parallelism);
    if (!checked) return field_error(std::move(checked).error(), kParallelismInvalid);
    install.parallelism = *checked;
  }
  // These three are fixed whatever the request says: the request cannot choose enabled, pin or
  // permission, and the permission is always Deny.
  install.enabled = true;
  install.pin = true;
  install.permission = acp::PermissionPolicy::Deny;
  return install;
}

// Reply keys go in this order: action, request_id, agent, outcome, starting, then "warning" when
// the record has one. In "agent", auth_profile_id is an explicit null when unset, while
// parallelism is left out when unset.
Json install_reply(const std::string& request_id, const acp::InstallOutcome& outcome) {
  const acp::ConfiguredAgentRecord& record = outcome.agent;
  Json agent = Json::object();
  agent["id"] = record.id;
  agent["name"] = record.name;
  agent["command"] = record.command;
  agent["args"] = record.args;
  agent["permission"] = acp::permission_policy_name(record.permission);
  agent["auth_profile_id"] = record.auth_profile_id ? Json(*record.auth_profile_id) : Json(nullptr);
  if (record.parallelism) agent["parallelism"] = *record.parallelism;
  Json reply = Json::object();
  reply["action"] = kInstallAction;
  reply["request_id"] = request_id;
  reply["agent"] = std::move(agent);
  reply["outcome"] = acp::install_outcome_name(outcome.kind);
  // "starting" is false only for the AlreadyOn outcome; every other outcome reports true.
  reply["starting"] = outcome.kind != acp::InstallOutcomeKind::AlreadyOn;
  if (record.warning) reply["warning"] = *record.warning;
  return reply;
}

rt::Task<void> handle_acp_install(LinkContext context, OutboxSender outbox, Json request) {
  auto request_id = json_str_field(request, "request_id");
  // Without a text request id nothing is sent, not even an error.
  if (!request_id) co_return;
  auto install = read_install_request(request);
  if (!install) {
    send_acp_error_reply(outbox, kInstallAction, *request_id, install.error().message, install.error().code);
    co_return;
  }
  // The host is added only after validation, so a malformed request never reaches it.
  install->host = context.host;
  // The error value only stands in until the assignment inside the block, because the Result needs
  // an initial value.
  Result<acp::InstallOutcome> outcome = Err(std::string());
  {
    // The block scope releases the install mutex before any reply is queued. Waiting installs
    // start as soon as the pin returns.
    auto queued = co_await install_queue().lock();
    auto prepare = [install = std::move(*install)]() -> Result<acp::InstallOutcome> {
      try {
        return acp::pin_agent_adapter(install);
      } catch (const std::exception& e) {
        // An exception becomes the text "install task failed: …". Its prefix is not a stable code,
        // so that error reply carries no "error_code".
        return Err(fmt::format("install task failed: {}", e.what()));
      }
    };
    outcome = co_await rt::run_long_blocking(std::move(prepare));
  }
  if (!outcome) {
    // No code is passed here, so "error_code" comes from the message's own prefix when it has one.
    send_acp_error_reply(outbox, kInstallAction, *request_id, outcome.error());
    co_return;
  }
  send_agent_reply(outbox, kInstallAction, install_reply(*request_id, *outcome));
}

rt::Task<void> handle_acp_catalog(LinkContext context, OutboxSender outbox, Json request) {
  std::vector<std::string> installed;
  // Without a host, every entry reports "installed": false.
  if (context.host) installed = context.host->installed_agents();
  std::optional<acp::AgentList> registry = co_await registry_off_link();
  Json agents = Json::array();
  for (const auto& row : acp::builtin_agents()) {
    const bool is_installed = std::find(installed.begin(), installed.end(), row.id) != installed.end();
    // When the registry could not be had, a null pointer is passed and the entries simply lack
    // description and icon.
    agents.push_back(catalog_entry(row, registry ? &*registry : nullptr, is_installed));
  }
  Json reply = Json::object();
  reply["action"] = kCatalogAction;
  reply["agents"] = std::move(agents);
  // The reply is built and sent even without a request id; only the "request_id" key is left out.
  if (auto request_id = json_str_field(request, "request_id")) reply["request_id"] = *request_id;
  send_agent_reply(outbox, kCatalogAction, reply);
}

}  // namespace dorv::edge::ws::agents
