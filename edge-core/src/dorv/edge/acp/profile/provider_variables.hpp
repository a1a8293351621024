// Which environment variables of an agent concern its account or its model provider: the
// auth-profile kinds, their names, and the reserved-name checks of each kind.
//
// All functions are pure and compare names byte for byte, case-sensitively. The adapter
// identity (agent/identity.hpp) keeps exactly the variables `is_provider_variable` accepts, so a
// changed credential or provider changes the identity and any other variable does not; the
// profile checks use the reserved-name checks to refuse variables that would override a profile.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace dorv::edge::acp {

enum class ProfileKind : std::uint8_t { Claude = 0, Codex = 1, Kimi = 2 };

// "claude", "codex", "kimi".
std::string_view profile_kind_name(ProfileKind kind);

// The 12 provider prefixes, in the order they are tested.
std::span<const std::string_view> provider_prefixes();

bool claude_reserved_env_name(std::string_view name);
bool codex_reserved_env_name(std::string_view name);
bool kimi_reserved_env_name(std::string_view name);

// True when the name begins with a provider prefix, or one of the kinds (claude, codex, kimi,
// in that order) reserves it.
bool is_provider_variable(std::string_view name);

}  // namespace dorv::edge::acp
