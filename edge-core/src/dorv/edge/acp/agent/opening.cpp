/*
 * Opens a fresh session for a conversation. The request's working directory, auth profile, extra
 * directories, directory identities and MCP servers are checked in order. The owner's instructions
 * are routed by adapter package, and session/new is raced against a deadline on the agent's clock.
 * A timeout hands the agent to its restart policy. A successful reply's session id becomes the
 * session identity, and the reported modes and options are registered and read back into the
 * record.
 */
#include "dorv/edge/acp/agent/opening.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <fmt/format.h>

#include "dorv/edge/acp/restart.hpp"

namespace dorv::edge::acp {

namespace {

// Matches the six ASCII whitespace characters; trim keeps every other byte, including non-ASCII
// spaces.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string_view trim(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

// The adapter info a session's usage identity carries: the label when it is 1..1024 bytes.
std::optional<std::string> usage_adapter_info(const std::optional<std::string>& label) {
  // An empty label or one over 1024 bytes gives no adapter info rather than a truncated one.
  if (!label || label->empty() || label->size() > 1024) return std::nullopt;
  return label;
}

// `session/new` within its limit on the agent's clock; nothing when the limit passed first.
rt::Task<std::optional<Result<Json>>> session_new_within_limit(const AgentRuntime& agent,
                                                              const SessionOpenParams& params) {
  std::shared_ptr<AcpClock> clock = session_clock(agent);
  // The deadline is fixed before the request starts, so sending the request counts against the 60
  // seconds.
  const AcpClock::time_point deadline = clock->now() + kSessionNewTimeLimit;
  auto inner = write_session_new_params(agent.connection, params);
  auto raced = before_deadline(*clock, deadline, std::move(inner));
  co_return co_await std::move(raced);
}

}  // namespace

Result<std::string> validate_directory(std::string_view label, const std::string& path) {
  // Checked before stat, so a relative path such as "src" fails without touching the file system.
  if (path.empty() || path.front() != '/') return Err(fmt::format("{} {} must be an absolute path", label, path));
  struct stat info {};
  // stat follows symbolic links, so a link to a directory passes; a missing path and a regular
  // file both read as not existing.
  if (::stat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) {
    return Err(fmt::format("{} {} does not exist", label, path));
  }
  return path;
}

Result<std::vector<std::string>> collect_additional_directories(const std::vector<std::string>& directories) {
  std::vector<std::string> out;
  out.reserve(directories.size());
  for (const auto& directory : directories) out.push_back(DORV_TRY(validate_directory("additional directory", directory)));
  return out;
}

std::optional<std::string> owner_briefing_text(const std::optional<std::string>& instructions) {
  if (!instructions) return std::nullopt;
  std::string_view trimmed = trim(*instructions);
  // Whitespace-only instructions give nothing; "  hi\n" becomes the prefix followed by "hi".
  if (trimmed.empty()) return std::nullopt;
  return std::string(kOwnerTextPrefix) + std::string(trimmed);
}

std::string_view adapter_package_of(std::string_view label) {
  auto space = label.rfind(' ');
  return space == std::string_view::npos ? label : label.substr(0, space);
}

std::optional<std::string> adapter_version_of(const std::optional<std::string>& label) {
  if (!label) return std::nullopt;
  // The version is what follows the last space: "pkg 1.4.2" gives "1.4.2", and a label without a
  // space gives none.
  auto space = label->rfind(' ');
  if (space == std::string::npos) return std::nullopt;
  return label->substr(space + 1);
}

OwnerRouting route_owner_instructions(const std::optional<std::string>& adapter_label,
                                      std::optional<std::string> owner_text) {
  // Only an exact match of the label's package with the Claude adapter package routes to the
  // system prompt; no label goes to the briefing.
  if (adapter_label && adapter_package_of(*adapter_label) == kClaudeAdapterPackage) {
    return OwnerRouting{std::nullopt, std::move(owner_text)};
  }
  return OwnerRouting{std::move(owner_text), std::nullopt};
}

std::optional<std::pair<std::string, Json>> applied_option_value(const Json& option) {
  if (!option.is_object()) return std::nullopt;
  auto id = option.find("id");
  auto current = option.find("currentValue");
  // An option needs a string id and a currentValue key; the value may be any JSON, null included.
  if (id == option.end() || !id->is_string() || current == option.end()) return std::nullopt;
  return std::make_pair(id->get<std::string>(), Json::object({{"value", *current}}));
}

Applied merge_reported_modes(const SessionConfig& reported) {
  Applied applied;
  if (reported.modes && reported.modes->is_object()) {
    auto current = reported.modes->find("currentModeId");
    if (current != reported.modes->end() && current->is_string()) applied.mode = current->get<std::string>();
  }
  if (reported.config_options && reported.config_options->is_array()) {
    // The map keeps ids in order; a later element with the same id replaces an earlier one.
    for (const Json& option : *reported.config_options) {
      // Malformed options are skipped without failing the merge.
      if (auto pair = applied_option_value(option)) applied.options.insert_or_assign(pair->first, std::move(pair->second));
    }
  }
  return applied;
}

rt::Task<Result<Json>> write_session_new_params(const AgentConnection& connection, const SessionOpenParams& params) {
  // A request that cannot be started fails before any answer is awaited.
  auto waiter = start_request(connection, "session/new", session_new_params(params));
  if (!waiter) co_return Err(waiter.error());
  co_return co_await await_response(*waiter);
}

rt::Task<Result<std::shared_ptr<SessionRecord>>> open_fresh_session(const std::shared_ptr<AgentRuntime>& agent,
                                                                    const SessionOpenRequest& request) {
  AgentSessions& sessions = agent->sessions;
  // 1. Working directory: an explicit one is checked here; the configured one only by its
  // identity below.
  std::string cwd = agent->config.cwd;
  if (request.cwd) {
    auto valid = validate_directory("cwd", *request.cwd);
    if (!valid) co_return Err(valid.error());
    cwd = std::move(*valid);
  }
  // 2. The auth profile's settings check.
  if (auto refusal = run_profile_check(agent->seams, agent->config, cwd)) co_return Err(std::move(*refusal));
  // 3-5. Additional directories, identities, tool servers.
  auto additional = collect_additional_directories(request.additional_directories);
  if (!additional) co_return Err(additional.error());
  auto roots = directory_identities(cwd, *additional);
  if (!roots) co_return Err(roots.error());
  auto servers = collect_mcp_servers(request.mcp_servers);
  if (!servers) co_return Err(servers.error());
  // 6. The owner's instructions.
  OwnerRouting routing = route_owner_instructions(sessions.adapter_label, owner_briefing_text(request.instructions));

  // 7. session/new within its limit.
  SessionOpenParams params{cwd, *additional, *servers, std::nullopt};
  // _meta is sent only when the instructions were routed to the system prompt.
  if (routing.system_prompt) params.meta = Json{{"systemPrompt", {{"append", *routing.system_prompt}}}};
  std::optional<Result<Json>> answer = co_await session_new_within_limit(*agent, params);
  // No answer means the deadline passed: the restart is awaited before the open fails with the
  // timeout text plus the agent's detail.
  if (!answer) {
    std::string text = append_agent_detail(std::string(kSessionNewTimedOut), agent->detail.get());
    // Named first: no temporary inside the co_await (g++ 12 can destroy those twice).
    auto restart = run_schedule_restart(agent->seams, agent, text);
    co_await std::move(restart);
    co_return Err(std::move(text));
  }
  // The agent's error text gets a login hint from the advertised auth methods and the agent's
  // detail; nothing has been registered yet.
  if (!*answer) {
    co_return Err(append_agent_detail(add_login_hint(std::move(*answer).error(), sessions.auth_methods),
                                      agent->detail.get()));
  }
  const Json& reply = **answer;
  // A reply that is not an object, or that lacks a string sessionId, fails before anything is
  // registered.
  const Json* session_id = reply.is_object() ? json_member(reply, "sessionId") : nullptr;
  if (!session_id || !session_id->is_string()) co_return Err(std::string(kSessionNewWithoutId));

  // 8. The session's identity.
  auto identity = make_session_identity(session_id->get_ref<const std::string&>(), sessions.random);
  if (!identity) co_return Err(identity.error());

  // 9-10. What the agent reported, registered and read back; the settings it stands for.
  SessionConfig reported{optional_member(reply, "configOptions"), optional_member(reply, "modes")};
  journal::SessionUsage usage{identity->session_id, identity->result_id, std::nullopt,
                              usage_adapter_info(sessions.adapter_label), std::nullopt};
  // Registered before the record exists; the applied settings are read back from the table, and an
  // absent entry yields empty settings.
  sessions.sessions.register_session(identity->session_id, cwd, *additional, std::move(reported), std::move(usage));
  Applied applied = merge_reported_modes(sessions.sessions.lookup_session_config(identity->session_id).value_or(SessionConfig{}));

  // 11. The new record.
  co_return std::make_shared<SessionRecord>(std::move(*identity), std::move(cwd), std::move(*additional),
                                            std::move(*servers), std::move(*roots), std::move(routing.briefing),
                                            std::move(routing.system_prompt), std::move(applied),
                                            SessionBlock{SessionBlock::Kind::Fresh, {}}, session_clock(*agent)->now());
}

}  // namespace dorv::edge::acp
