// The configuration record of one agent: how it is launched, under which account profile, in
// which folder and with which permission policy. Plain values; copies are deep.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/edge/acp/profile/provider_variables.hpp"

namespace dorv::edge::acp {

// What the agent may do without asking the service. The numbers are the policies' stable values.
enum class PermissionPolicy : std::uint8_t { Deny = 0, Allow = 1, Ask = 2 };

// "deny", "allow", "ask".
std::string_view permission_policy_name(PermissionPolicy policy);

struct AuthProfile {
  ProfileKind kind = ProfileKind::Claude;
  std::optional<std::string> region;
  std::string directory;  // the profile's private folder
};

struct AgentConfig {
  std::string command;
  std::vector<std::string> args;
  std::map<std::string, std::string> env;  // by name, in byte order
  std::optional<std::string> auth_profile_id;
  std::optional<AuthProfile> auth_profile;
  std::string cwd;
  PermissionPolicy permission = PermissionPolicy::Deny;
};

// A whole copy of a configuration record (slots and restart plans keep one).
inline AgentConfig clone_agent_config(const AgentConfig& config) { return config; }

}  // namespace dorv::edge::acp
