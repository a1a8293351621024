// The Codex auth-profile kind: the profile's own "config.toml" (written once, with the file
// credential store), the settings check that refuses project and profile overrides of the
// account or the provider, the adapter-argument check, and the readers of the Codex
// application server's account and rate-limit answers used by the status probe.
//
// The checks are pure functions of the files they read; every refusal begins
// "auth_profile_conflict:". Only `init_codex_profile_dir` writes, and only a new file.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/clock.hpp"
#include "dorv/edge/acp/profile/records.hpp"
#include "dorv/edge/acp/profile/settings_files.hpp"

namespace dorv::edge::acp {

// The 36 bytes of a new profile's config.toml.
inline constexpr std::string_view kCodexProfileSettings = "cli_auth_credentials_store = \"file\"\n";
inline constexpr std::string_view kCodexProfileInitFailed = "cannot initialize Codex profile settings";

// Creates "config.toml" in the profile directory (exclusive, 0600) with the line above; an
// existing file is left untouched and counts as success.
std::optional<std::string> init_codex_profile_dir(const std::filesystem::path& profile_dir);

// The profile's config.toml (present, with the file credential store, without overrides),
// then ".codex/config.toml" of the working directory and each ancestor up to the root.
std::optional<std::string> check_codex_settings(const std::filesystem::path& profile_dir,
                                                const std::filesystem::path& cwd, const HostRoot& root = {});
// The override rules applied to one TOML text (a document that is not TOML is refused as
// invalid). For tests and for callers that hold the text already.
std::optional<std::string> check_codex_settings_text(std::string_view toml_text);

std::optional<std::string> check_codex_adapter_args(std::span<const std::string> args);

// ---- status probe ----

// "prolite" → "Pro Lite", "self_serve_business_prolite" → "Business Premium", "unknown" →
// none, anything else with "_" as spaces.
std::optional<std::string> codex_plan_label(const std::optional<std::string>& plan_type);
// The status judged from the result of "account/read".
ProfileStatus read_codex_account(const Json& result);
std::optional<UsageLimit> read_codex_window(const Json& rate_limits, std::string_view key);
std::optional<UsageSnapshot> read_codex_rate_limits(const Json& result, std::uint64_t now_ms);

inline constexpr std::uint64_t kCodexProbeOutputCap = 65'536;
inline constexpr std::chrono::seconds kCodexProbeWriteLimit{2};
inline constexpr std::chrono::seconds kCodexRateLimitsBudget{8};

struct CodexProbeOptions {
  // The 8-second budget of the rate-limits request is measured on it (tests move it by hand).
  std::shared_ptr<AcpClock> clock;
};

// Runs the prepared probe command ("codex app-server --listen stdio://" under the profile) as
// a probe child, speaks JSON-RPC with it over the ACP channel and ends the child with its group.
// Never fails: whatever goes wrong gives "unknown". Abandoning it stops the child's group.
rt::Task<ProfileStatus> codex_status_probe(ChildCommand command, CodexProbeOptions options = {});

}  // namespace dorv::edge::acp
