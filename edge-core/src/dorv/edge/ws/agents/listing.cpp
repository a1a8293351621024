/*
 * Builds the acp_list reply and provides the permission and profile-kind readers shared with other
 * actions. `list_agents` first snapshots the runtime and slot tables under both locks into
 * `AgentListRecord`s. It then reads the host's configured agents on the blocking pool and appends
 * the disabled ones not already listed. It fetches the registry only when some record has a
 * recognised adapter. Finally `agent_descriptor` renders each record, filling gaps from the
 * matching configured entry.
 */
#include "dorv/edge/ws/agents/listing.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <set>

#include "dorv/common/utf8.hpp"
#include "dorv/edge/acp/agent_process.hpp"
#include "dorv/edge/acp/agent_tables.hpp"
#include "dorv/edge/acp/profile/records.hpp"
#include "dorv/edge/journal/dossier.hpp"
#include "dorv/edge/ws/agents/envelope.hpp"
#include "dorv/edge/ws/agents/install.hpp"

namespace dorv::edge::ws::agents {
namespace {

std::optional<std::string> text_member(const Json& object, std::string_view key) { return json_str_field(object, key); }

Json optional_json(const std::optional<std::string>& value) { return value ? Json(*value) : Json(nullptr); }
template <class N>
Json optional_number(const std::optional<N>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// A slot made only with a reason carries no configuration of the agent.
bool slot_has_configuration(const acp::AgentSlot& slot) {
  // Either a launch command or launch arguments counts as configuration.
  return !slot.listing.config.command.empty() || !slot.listing.launch_args.empty();
}

// Runs while both table locks are held. Its `agent_process_status` call can end the channel of an
// exited process, so listing has that side effect.
AgentListRecord runtime_record(acp::AgentRuntime& runtime) {
  AgentListRecord record;
  record.id = runtime.id;
  // An empty display name falls back to the id.
  record.name = runtime.display_name.empty() ? runtime.id : runtime.display_name;
  record.error = agent_process_status(runtime);
  record.ready = !record.error;
  record.generation = runtime.generation;
  record.agent_info = runtime.agent_info;
  record.auth_methods = runtime.sessions.auth_methods;
  if (runtime.process_id) record.pid = static_cast<std::uint32_t>(*runtime.process_id);
  record.parallelism = runtime.parallelism;
  record.auth_profile_id = runtime.config.auth_profile_id;
  record.permission = std::string(acp::permission_policy_name(runtime.config.permission));
  record.adapter = acp::select_builtin_agents(runtime.config.args);
  record.cwd = utf8_lossy(runtime.config.cwd);
  return record;
}

// Slot records have no pid, agent info or auth methods, and their name is always the id.
AgentListRecord slot_record(const std::string& id, const acp::AgentSlot& slot) {
  AgentListRecord record;
  record.id = id;
  record.name = id;
  record.generation = slot.generation;
  record.error = acp::agent_slot_error(slot);
  // The slot's configuration fields are copied only when it has a configuration; a slot made only
  // with a reason leaves them unset.
  if (slot_has_configuration(slot)) {
    record.auth_profile_id = slot.listing.config.auth_profile_id;
    record.permission = std::string(acp::permission_policy_name(slot.listing.config.permission));
    record.adapter = acp::select_builtin_agents(slot.listing.launch_args);
    record.cwd = slot.listing.cwd;
  }
  return record;
}

// Configured agents that are not running have no generation, error or pid. Permission is
// canonicalised: absent reads as "deny", and an unknown text becomes none.
AgentListRecord disabled_record(const ConfiguredAgent& agent) {
  AgentListRecord record;
  record.id = agent.id;
  record.name = agent.name;
  record.cwd = agent.cwd;
  record.auth_profile_id = agent.auth_profile_id;
  record.permission = canonical_permission(agent.permission);
  record.adapter = acp::select_builtin_agents(agent.args);
  return record;
}

// The runtime part of the list: both tables locked, runtime table first.
rt::Task<std::vector<AgentListRecord>> runtime_records() {
  auto& runtimes = acp::agent_runtime_table();
  auto& slots = acp::agent_slot_table();
  // Both locks are taken runtime table first. Any other code that holds both at once must take
  // them in this same order, or the two could deadlock.
  auto runtimes_guard = co_await runtimes.mutex.lock();
  auto slots_guard = co_await slots.mutex.lock();
  // The sorted set merges and dedups ids from both tables. Records therefore come out in id order,
  // and an id present in both tables yields one record.
  std::set<std::string, std::less<>> ids;
  for (const auto& [id, runtime] : runtimes.entries) ids.insert(id);
  for (const auto& [id, slot] : slots.entries) ids.insert(id);
  std::vector<AgentListRecord> records;
  for (const auto& id : ids) {
    if (auto it = runtimes.entries.find(id); it != runtimes.entries.end()) {
      records.push_back(runtime_record(*it->second));
    } else {
      // The id came from one of the two maps and is absent from the runtime map, so this lookup
      // always finds it.
      records.push_back(slot_record(id, slots.entries.find(id)->second));
    }
  }
  // The locks are released in reverse order before returning.
  slots_guard.unlock();
  runtimes_guard.unlock();
  co_return records;
}

std::vector<ConfiguredAgent> host_configured_agents(const std::shared_ptr<LinkHost>& host) {
  std::vector<ConfiguredAgent> agents;
  if (!host) return agents;
  // Entries without a text "id" are silently dropped.
  for (const Json& value : host->configured_agents()) {
    if (auto agent = read_configured_agent(value)) agents.push_back(std::move(*agent));
  }
  return agents;
}

}  // namespace

std::optional<ConfiguredAgent> read_configured_agent(const Json& value) {
  auto id = text_member(value, "id");
  if (!id) return std::nullopt;
  ConfiguredAgent agent;
  agent.id = std::move(*id);
  // name defaults to the id and command to an empty text. Non-text elements of "args" are skipped,
  // not rejected.
  agent.name = text_member(value, "name").value_or(agent.id);
  agent.command = text_member(value, "command").value_or("");
  if (const Json* args = json_member(value, "args"); args && args->is_array()) {
    for (const Json& arg : *args) {
      if (arg.is_string()) agent.args.push_back(arg.get<std::string>());
    }
  }
  agent.auth_profile_id = text_member(value, "auth_profile_id");
  agent.cwd = text_member(value, "cwd");
  agent.permission = text_member(value, "permission");
  // parallelism is kept only when it is an integer in [0, UINT32_MAX]. For example, 8 is kept,
  // while -1 and 4294967296 are dropped. Any other kind leaves the field unset.
  if (const Json* parallelism = json_member(value, "parallelism"); parallelism && parallelism->is_number_integer()) {
    const bool fits = parallelism->is_number_unsigned() ? parallelism->get<std::uint64_t>() <= UINT32_MAX
                                                        : parallelism->get<std::int64_t>() >= 0 &&
                                                              parallelism->get<std::int64_t>() <= UINT32_MAX;
    if (fits) agent.parallelism = static_cast<std::uint32_t>(parallelism->get<std::int64_t>());
  }
  // A non-boolean "enabled" leaves the field at the struct's own value.
  if (const Json* enabled = json_member(value, "enabled"); enabled && enabled->is_boolean()) {
    agent.enabled = enabled->get<bool>();
  }
  return agent;
}

Result<acp::PermissionPolicy> validate_permission_policy(std::string_view text) {
  // Unicode white space is trimmed, then only ASCII letters are lowercased. For example, " Allow "
  // becomes "allow" and maps to Allow.
  std::string cleaned(acp::trim_unicode_white_space(text));
  for (char& c : cleaned) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // "reject" is accepted as another spelling of deny.
  if (cleaned == "deny" || cleaned == "reject") return acp::PermissionPolicy::Deny;
  if (cleaned == "allow") return acp::PermissionPolicy::Allow;
  if (cleaned == "ask") return acp::PermissionPolicy::Ask;
  // The error text quotes the trimmed, lowercased form, not the original input.
  return Err(fmt::format("unknown permission policy '{}' (expected deny | allow | ask)", cleaned));
}

std::optional<std::string> canonical_permission(const std::optional<std::string>& text) {
  // An absent permission reads as "deny". The result is the policy's canonical name, so " REJECT"
  // yields Deny's name.
  auto policy = validate_permission_policy(text ? std::string_view(*text) : std::string_view("deny"));
  if (!policy) return std::nullopt;
  return std::string(acp::permission_policy_name(*policy));
}

std::optional<acp::ProfileKind> recognised_profile_kind(std::string_view command, std::span<const std::string> args) {
  // The command's last path component without its last extension (a leading dot alone is no
  // extension), as the platform's file-stem rule reads it.
  const std::string stem = std::filesystem::path(std::string(command)).stem().string();
  if (!is_valid_utf8(stem)) return std::nullopt;
  // These three stems count as package runners, whose package must then appear among the
  // arguments.
  const bool package_runner = stem == "npx" || stem == "bunx" || stem == "pnpx";
  struct ByAdapter {
    acp::ProfileKind kind;
    std::string_view adapter;
  };
  for (const ByAdapter& candidate : {ByAdapter{acp::ProfileKind::Claude, "claude-agent-acp"},
                                     ByAdapter{acp::ProfileKind::Codex, "codex-acp"}}) {
    if (stem == candidate.adapter) return candidate.kind;
    if (!package_runner) continue;
    const std::string package = fmt::format("@agentclientprotocol/{}", candidate.adapter);
    for (const auto& arg : args) {
      if (arg == package || arg.starts_with(package + "@")) return candidate.kind;
    }
  }
  // Kimi is recognised only when its first argument is exactly "acp".
  if (stem == "kimi" && !args.empty() && args.front() == "acp") return acp::ProfileKind::Kimi;
  return std::nullopt;
}

std::optional<std::string> agent_process_status(acp::AgentRuntime& runtime) {
  // An exited process also ends the agent's channel there (its waiting requests get the text).
  auto text = acp::agent_process_end(runtime);
  // A process that is still running gives none, so the record counts as ready.
  if (!text) return std::nullopt;
  return acp::generation_tagged_message(runtime, *text);
}

Json agent_descriptor(const AgentListRecord& record, std::string_view status, const acp::AgentList* registry,
                      std::span<const ConfiguredAgent> configured) {
  // Keys always go in the same order, and unset values appear as null rather than being left out.
  // The two auth_profile keys at the end exist only when a configured entry matches.
  Json out = Json::object();
  out["id"] = record.id;
  out["name"] = record.name;
  out["status"] = status;
  out["error"] = optional_json(record.error);
  out["agent_info"] = optional_json(record.agent_info);
  out["auth_methods"] = record.auth_methods;
  out["auth_profile_id"] = optional_json(record.auth_profile_id);
  out["pid"] = optional_number(record.pid);
  out["generation"] = optional_number(record.generation);
  out["parallelism"] = optional_number(record.parallelism);
  out["permission"] = optional_json(record.permission);
  out["version"] = record.adapter ? Json(record.adapter->version) : Json(nullptr);
  Json latest = nullptr;
  // "latest" needs a recognised adapter, a registry, a registry id on the adapter's row, and a
  // version in that registry entry. Otherwise it stays null.
  if (record.adapter && registry && record.adapter->row->registry_id) {
    const acp::Agent* entry = acp::catalog_find_agent(*registry, *record.adapter->row->registry_id);
    if (entry && entry->version) latest = *entry->version;
  }
  out["latest"] = std::move(latest);
  // Without an adapter both keys are null. A codex adapter whose version is older than
  // `kCodexMinVersion` is marked obsolete with that minimum. Any other adapter gives null and
  // false.
  if (!record.adapter) {
    out["min_version"] = nullptr;
    out["obsolete"] = nullptr;
  } else if (record.adapter->row->id == "codex" && journal::version_is_newer(kCodexMinVersion, record.adapter->version)) {
    out["min_version"] = kCodexMinVersion;
    out["obsolete"] = true;
  } else {
    out["min_version"] = nullptr;
    out["obsolete"] = false;
  }
  out["cwd"] = optional_json(record.cwd);
  auto match = std::find_if(configured.begin(), configured.end(),
                            [&](const ConfiguredAgent& agent) { return agent.id == record.id; });
  if (match != configured.end()) {
    // The configured entry only fills gaps: a permission or auth profile that the runtime or slot
    // already provided is kept.
    if (out["permission"].is_null()) out["permission"] = optional_json(canonical_permission(match->permission));
    if (out["auth_profile_id"].is_null()) out["auth_profile_id"] = optional_json(match->auth_profile_id);
    auto kind = recognised_profile_kind(match->command, match->args);
    out["auth_profile_supported"] = kind.has_value();
    out["auth_profile_provider"] = kind ? Json(acp::profile_kind_name(*kind)) : Json(nullptr);
  }
  return out;
}

rt::Task<Json> list_agents(const std::shared_ptr<LinkHost>& host) {
  // The table snapshot is taken before the host is read, so the two can differ if an agent changes
  // state in between.
  std::vector<AgentListRecord> records = co_await runtime_records();

  auto read_host = [host] { return host_configured_agents(host); };
  std::vector<ConfiguredAgent> configured;
  try {
    configured = co_await rt::run_blocking(std::move(read_host));
  } catch (const std::exception&) {
    configured.clear();  // a failed host list counts as an empty one
  }

  std::vector<AgentListRecord> disabled;
  for (const auto& agent : configured) {
    // Only agents explicitly disabled on the host are added, and only when no runtime or slot
    // record already carries their id.
    if (agent.enabled) continue;
    const bool listed = std::any_of(records.begin(), records.end(), [&](const auto& r) { return r.id == agent.id; });
    if (!listed) disabled.push_back(disabled_record(agent));
  }

  std::optional<acp::AgentList> registry;
  const auto has_adapter = [](const AgentListRecord& r) { return r.adapter.has_value(); };
  // The registry is fetched only when some record has a recognised adapter; otherwise no network
  // fetch happens.
  if (std::any_of(records.begin(), records.end(), has_adapter) ||
      std::any_of(disabled.begin(), disabled.end(), has_adapter)) {
    registry = co_await registry_off_link();
  }

  Json agents = Json::array();
  const acp::AgentList* known = registry ? &*registry : nullptr;
  // Running and slot records come first in id order, marked "ready" or "error". Disabled agents
  // follow in the host's order.
  for (const auto& record : records) agents.push_back(agent_descriptor(record, record.ready ? "ready" : "error", known, configured));
  for (const auto& record : disabled) agents.push_back(agent_descriptor(record, "disabled", known, configured));
  co_return agents;
}

rt::Task<void> handle_acp_list(LinkContext context, OutboxSender outbox, Json request) {
  auto request_id = json_str_field(request, "request_id");
  Json agents = co_await list_agents(context.host);
  Json reply = Json::object();
  reply["action"] = "acp_list";
  reply["agents"] = std::move(agents);
  // The list is answered even without a request id; the reply keys then are just "action" and
  // "agents".
  if (request_id) reply["request_id"] = *request_id;
  send_agent_reply(outbox, "acp_list", reply);
}

}  // namespace dorv::edge::ws::agents
