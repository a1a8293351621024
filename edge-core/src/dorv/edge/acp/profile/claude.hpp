// The Claude auth-profile kind: reading `claude auth status --json`, the settings check that
// keeps a profile's session from using another account or an API key, and the usage probe that
// asks the Claude program for the account's usage windows.
//
// The checks are pure functions of the files they read; nothing is cached, so a corrected file
// is seen by the next check. Every refusal begins "auth_profile_conflict:".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/child_process.hpp"
#include "dorv/common/json.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/profile/records.hpp"
#include "dorv/edge/acp/profile/settings_files.hpp"

namespace dorv::edge::acp {

// The status program's exit and standard output as a status; never fails.
ProfileStatus parse_claude_auth_status(const ExitStatus& exit, std::string_view standard_output);

// One settings file: nothing when it passes, else the refusal.
std::optional<std::string> check_claude_settings_file(const std::filesystem::path& path);
// The profile's settings.json, then ".claude/settings.json" and ".claude/settings.local.json"
// of the working directory and each ancestor, then the managed settings of the host.
std::optional<std::string> check_claude_settings(const std::filesystem::path& profile_dir,
                                                 const std::filesystem::path& cwd, const HostRoot& root = {});

inline constexpr std::string_view kClaudeManagedSettings = "/etc/claude-code/managed-settings.json";

// ---- usage ----

// "seven_day_" + the display name reduced to lower-case ASCII letters, digits and "_"
// (1..32 bytes after trimming "_"), or nothing.
std::optional<std::string> model_window_id(std::string_view display_name);
// One window object of the usage document as a limit at `now_ms`, or nothing.
std::optional<UsageLimit> read_claude_window(std::string_view id, const Json& window, std::uint64_t now_ms);
// The snapshot of a usage document, or nothing when it holds no usable window.
std::optional<UsageSnapshot> claude_usage_snapshot(const Json& document, std::uint64_t now_ms);

// The lines written to the program, in order, each with its line feed.
inline constexpr std::string_view kClaudeInitializeRequest =
    R"({"type":"control_request","request_id":"dorv-initialize","request":{"subtype":"initialize"}})"
    "\n";
inline constexpr std::string_view kClaudeUsageRequest =
    R"({"type":"control_request","request_id":"dorv-usage","request":{"subtype":"get_usage","skip_behaviors":true}})"
    "\n";
inline constexpr std::size_t kClaudeUsageOutputCap = 1'048'576;
inline constexpr std::size_t kClaudeUsageReadBuffer = 8192;
inline constexpr std::chrono::seconds kClaudeExitGrace{1};

// Runs the prepared probe command (the Claude row's usage program and arguments) as a probe
// child, asks for the usage and ends the child with its group. Nothing on every failure; the
// probe sets no time limit of its own, and abandoning it stops the child's group at once.
rt::Task<std::optional<UsageSnapshot>> claude_usage_probe(ChildCommand command);

}  // namespace dorv::edge::acp
