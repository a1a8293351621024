/*
 * Builds the three profile-kind rows once, in the order claude, codex, kimi, so that a ProfileKind
 * cast to an index finds its row. It routes the project-settings check to the row of the agent's
 * profile kind. Small adapters give kinds without an initialiser or argument check a function that
 * always passes, and fit the Kimi settings check and the Codex status probe to the row's
 * function-pointer types.
 */
#include "dorv/edge/acp/profile/providers.hpp"

#include "dorv/edge/acp/profile/claude.hpp"
#include "dorv/edge/acp/profile/codex.hpp"

namespace dorv::edge::acp {

namespace {

std::optional<std::string> nothing_to_initialise(const std::filesystem::path&) { return std::nullopt; }
std::optional<std::string> nothing_to_check(std::span<const std::string>) { return std::nullopt; }
// Drops the host root, which the Kimi check does not take, and passes the cwd along.
std::optional<std::string> kimi_settings(const std::filesystem::path& profile_dir, const std::filesystem::path& cwd,
                                         const HostRoot&) {
  return check_kimi_settings(profile_dir, cwd);
}
// Gives the row a plain function of the ProbeStatus type that forwards to the Codex probe.
rt::Task<ProfileStatus> codex_status(ChildCommand command) { return codex_status_probe(std::move(command)); }

// The row order must match ProfileKind numbering (Claude 0, Codex 1, Kimi 2) because
// profile_provider indexes by that number; the Kimi row's regions span points into the static
// table of kimi_regions.
const std::vector<ProfileProvider>& rows() {
  static const std::vector<ProfileProvider> table = {
      ProfileProvider{
          .status_method = StatusMethod::RunAndRead,
          .status_program = "claude",
          .status_args = {"auth", "status", "--json"},
          .status_operation = &parse_claude_auth_status,
          .login_program = "claude",
          .profile_variables = {"CLAUDE_CONFIG_DIR"},
          .login_instructions = "claude auth login",
          .regions = {},
          .reserved_name = &claude_reserved_env_name,
          .initialise = &nothing_to_initialise,
          .check_settings = &check_claude_settings,
          .check_adapter_args = &nothing_to_check,
          .adapter = AdapterPackage{"claude-agent-acp"},
          .usage_probe =
              UsageProbe{.program = "claude",
                         .args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose",
                                  "--strict-mcp-config", "--no-session-persistence", "--settings",
                                  R"({"disableAllHooks":true})"},
                         .start = &claude_usage_probe,
                         .notice_reader = &read_rate_limit_meta},
      },
      ProfileProvider{
          .status_method = StatusMethod::Probe,
          .status_program = "codex",
          .status_args = {"app-server", "--listen", "stdio://"},
          .status_operation = &codex_status,
          .login_program = "codex",
          .profile_variables = {"CODEX_HOME"},
          .login_instructions = R"(codex -c 'cli_auth_credentials_store="file"' login)",
          .regions = {},
          .reserved_name = &codex_reserved_env_name,
          .initialise = &init_codex_profile_dir,
          .check_settings = &check_codex_settings,
          .check_adapter_args = &check_codex_adapter_args,
          .adapter = AdapterPackage{"codex-acp"},
          .usage_probe = std::nullopt,
      },
      ProfileProvider{
          .status_method = StatusMethod::Probe,
          .status_program = "kimi",
          .status_args = {"web", "--no-open", "--host", "127.0.0.1", "--port", "0"},
          .status_operation = &kimi_status_probe,
          .login_program = "kimi",
          .profile_variables = {"KIMI_CODE_HOME", "KIMI_SHARE_DIR"},
          .login_instructions = "kimi login",
          .regions = kimi_regions(),
          .reserved_name = &kimi_reserved_env_name,
          .initialise = &nothing_to_initialise,
          .check_settings = &kimi_settings,
          .check_adapter_args = &check_kimi_adapter_args,
          .adapter = AdapterProgram{"kimi", {"acp"}},
          .usage_probe = std::nullopt,
      },
  };
  return table;
}

}  // namespace

// at() throws std::out_of_range for a kind number past the three rows instead of reading beyond
// the vector.
const ProfileProvider& profile_provider(ProfileKind kind) { return rows().at(static_cast<std::size_t>(kind)); }

std::span<const ProfileProvider> profile_providers() { return rows(); }

std::optional<std::string> check_profile_project_settings(const AgentConfig& agent, const std::filesystem::path& cwd,
                                                          const HostRoot& root) {
  if (!agent.auth_profile) return std::nullopt;
  // Hands the profile's directory, the session's cwd and the host root to the kind's check and
  // returns its answer, nothing or a refusal, unchanged.
  return profile_provider(agent.auth_profile->kind).check_settings(agent.auth_profile->directory, cwd, root);
}

}  // namespace dorv::edge::acp
