// The three auth-profile kinds as static rows: which program tells the login state and how it
// is read, which variables point the agent program at the profile, what the operator types to
// log in, and the check operations of the kind. Rows are indexed by kind number
// (claude 0, codex 1, kimi 2); callers that check all kinds visit them in that order.
#pragma once

#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/agent/config.hpp"
#include "dorv/edge/acp/profile/kimi.hpp"
#include "dorv/edge/acp/profile/provider_variables.hpp"
#include "dorv/edge/acp/profile/records.hpp"
#include "dorv/edge/acp/profile/settings_files.hpp"

namespace dorv::edge::acp {

enum class StatusMethod : std::uint8_t { RunAndRead = 0, Probe = 1 };

using RunAndReadStatus = ProfileStatus (*)(const ExitStatus& exit, std::string_view standard_output);
using ProbeStatus = rt::Task<ProfileStatus> (*)(ChildCommand command);
using UsageProbeStart = rt::Task<std::optional<UsageSnapshot>> (*)(ChildCommand command);

struct AdapterPackage {
  std::string_view package;
};
struct AdapterProgram {
  std::string_view program;
  std::vector<std::string_view> args;
};

struct UsageProbe {
  std::string_view program;
  std::vector<std::string_view> args;
  UsageProbeStart start;
  std::optional<UsageLimit> (*notice_reader)(const Json& message);
};

struct ProfileProvider {
  StatusMethod status_method;
  std::string_view status_program;
  std::vector<std::string_view> status_args;
  std::variant<RunAndReadStatus, ProbeStatus> status_operation;
  std::string_view login_program;
  std::vector<std::string_view> profile_variables;
  std::string_view login_instructions;
  std::span<const ProfileRegion> regions;
  bool (*reserved_name)(std::string_view name);
  std::optional<std::string> (*initialise)(const std::filesystem::path& profile_dir);
  std::optional<std::string> (*check_settings)(const std::filesystem::path& profile_dir,
                                               const std::filesystem::path& cwd, const HostRoot& root);
  std::optional<std::string> (*check_adapter_args)(std::span<const std::string> args);
  std::variant<AdapterPackage, AdapterProgram> adapter;
  std::optional<UsageProbe> usage_probe;
};

// The row of `kind`.
const ProfileProvider& profile_provider(ProfileKind kind);
// The three rows in kind order.
std::span<const ProfileProvider> profile_providers();

// The settings check of the agent's profile kind with the profile's directory and the session's
// working directory; an agent without an auth profile always passes. The refusal begins
// "auth_profile_conflict:".
std::optional<std::string> check_profile_project_settings(const AgentConfig& agent, const std::filesystem::path& cwd,
                                                          const HostRoot& root = {});

}  // namespace dorv::edge::acp
