/*
 * Holds the provider prefixes and each kind's reserved variable names as constant arrays and
 * answers, by exact byte comparison, whether a name belongs to one kind or to any provider.
 * is_provider_variable tries the prefixes first and falls back on the three kind checks.
 */
#include "dorv/edge/acp/profile/provider_variables.hpp"

#include <array>

namespace dorv::edge::acp {
namespace {

using std::string_view_literals::operator""sv;

// Many reserved names already begin with one of these prefixes, so for them is_provider_variable
// returns in the prefix loop; the kind checks add names no prefix covers, such as
// CLAUDE_CONFIG_DIR, MODEL_PROVIDER and DEFAULT_AUTH_REQUEST.
constexpr std::array kProviderPrefixes{
    "ANTHROPIC_"sv, "CLAUDE_CODE_USE_"sv, "AWS_"sv,    "CLOUD_ML_"sv, "GOOGLE_"sv,   "GCLOUD_"sv,
    "VERTEX_"sv,    "AZURE_"sv,           "OPENAI_"sv, "CODEX_"sv,    "MOONSHOT_"sv, "KIMI_"sv,
};

constexpr std::array kClaudeNames{
    "ANTHROPIC_API_KEY"sv,
    "ANTHROPIC_PROFILE"sv,
    "CLAUDE_CONFIG_DIR"sv,
    "ANTHROPIC_BASE_URL"sv,
    "ANTHROPIC_AUTH_TOKEN"sv,
    "ANTHROPIC_AWS_API_KEY"sv,
    "CLAUDE_CODE_USE_VERTEX"sv,
    "CLAUDE_CODE_USE_MANTLE"sv,
    "CLAUDE_CODE_USE_BEDROCK"sv,
    "CLAUDE_CODE_USE_FOUNDRY"sv,
    "ANTHROPIC_CUSTOM_HEADERS"sv,
    "CLAUDE_CODE_API_KEY_HELPER"sv,
    "CLAUDE_CODE_USE_ANTHROPIC_AWS"sv,
    "CLAUDE_CODE_API_KEY_HELPER_TTL_MS"sv,
    "CLAUDE_CODE_API_KEY_FILE_DESCRIPTOR"sv,
};

constexpr std::array kCodexNames{
    "CODEX_HOME"sv,      "CODEX_CONFIG"sv,    "CODEX_API_KEY"sv,       "CODEX_ACCESS_TOKEN"sv,
    "OPENAI_API_KEY"sv,  "OPENAI_BASE_URL"sv, "OPENAI_ORG_ID"sv,       "OPENAI_ORGANIZATION"sv,
    "OPENAI_PROJECT_ID"sv, "MODEL_PROVIDER"sv, "DEFAULT_AUTH_REQUEST"sv,
};

constexpr std::array kKimiNames{
    "KIMI_API_KEY"sv,       "KIMI_BASE_URL"sv,      "KIMI_CODE_HOME"sv,          "KIMI_SHARE_DIR"sv,
    "KIMI_OAUTH_HOST"sv,    "KIMI_CODE_BASE_URL"sv, "KIMI_CODE_CUSTOM_HEADERS"sv,
};

// Linear scan with exact equality, sized by the array's length.
template <std::size_t N>
bool listed(const std::array<std::string_view, N>& names, std::string_view name) {
  for (auto listed_name : names)
    if (listed_name == name) return true;
  return false;
}

}  // namespace

// Kimi, and any value outside the three enumerators, falls out of the switch to "kimi".
std::string_view profile_kind_name(ProfileKind kind) {
  switch (kind) {
    case ProfileKind::Claude:
      return "claude";
    case ProfileKind::Codex:
      return "codex";
    case ProfileKind::Kimi:
      break;
  }
  return "kimi";
}

std::span<const std::string_view> provider_prefixes() { return kProviderPrefixes; }

bool claude_reserved_env_name(std::string_view name) {
  return listed(kClaudeNames, name) || name.starts_with("CLAUDE_CODE_OAUTH_");
}

bool codex_reserved_env_name(std::string_view name) {
  return listed(kCodexNames, name) || name.starts_with("CODEX_AUTH_") || name.starts_with("OPENAI_AUTH_");
}

bool kimi_reserved_env_name(std::string_view name) {
  // Every name of the kind is at least 11 bytes ("KIMI_MODEL_"); shorter ones are never reserved.
  if (name.size() < 11) return false;
  if (listed(kKimiNames, name) || name.starts_with("KIMI_MODEL_")) return true;
  // Matches names such as "KIMI_CODE_OAUTH_X" that are not in kKimiNames.
  return name.size() >= 16 && name.starts_with("KIMI_CODE_OAUTH_");
}

bool is_provider_variable(std::string_view name) {
  for (auto prefix : kProviderPrefixes)
    if (name.starts_with(prefix)) return true;
  return claude_reserved_env_name(name) || codex_reserved_env_name(name) || kimi_reserved_env_name(name);
}

}  // namespace dorv::edge::acp
