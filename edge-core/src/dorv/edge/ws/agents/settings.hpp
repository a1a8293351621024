// The settings actions of the link: acp_enable, acp_edit, acp_update and acp_uninstall change one
// configured agent through the host, and the validators of agent settings that acp_install
// shares.
//
// Guarantees:
// - Each handler checks its request completely (in a fixed order) before the host is asked; a
//   malformed request gets its own text and code and the host is never called.
// - The host operation runs on the blocking pool with the link's own thread free meanwhile; a
//   failed blocking task answers "{action} task failed: {}", a host refusal its text unchanged.
// - The desktop host refuses: "this host cannot manage ACP agents" (enable, edit, uninstall),
//   "this host cannot update ACP agents" (update), without "error_code".
//
// What the host receives and answers (JSON while the host interface speaks JSON):
// - enable_agent(agent, enabled): anything on success.
// - edit_agent(agent, changes): `changes` holds only the settings the request names, each null
//   (clear) or its new value: {"cwd": text, "parallelism": 1..32, "auth_profile_id": text,
//   "permission": "deny" | "allow" | "ask"}; the answer is the resulting settings
//   {"cwd", "parallelism", "auth_profile_id", "permission"} (each may be absent or null).
// - update_agent(agent): {"version": text, "previous": text or absent}.
// - uninstall_agent(agent): {"removed": boolean} (or the bare boolean).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/ws/host.hpp"
#include "dorv/edge/ws/outbox.hpp"

namespace dorv::edge::ws::agents {

inline constexpr std::string_view kEnabledMissing = "acp_enabled_missing";
inline constexpr std::string_view kEnabledText = "enabled must be true or false";
inline constexpr std::string_view kCwdInvalid = "acp_cwd_invalid";
inline constexpr std::string_view kParallelismInvalid = "acp_parallelism_invalid";
inline constexpr std::string_view kAuthProfileInvalid = "auth_profile_invalid";
inline constexpr std::string_view kPermissionInvalid = "acp_permission_invalid";
inline constexpr std::string_view kEditEmpty = "acp_edit_empty";
inline constexpr std::string_view kParallelismWhole = "parallelism must be a whole number";
inline constexpr std::string_view kInvalidAuthProfileId = "invalid auth_profile_id";
inline constexpr std::string_view kPermissionText = "permission must be deny, ask, allow or null (deny)";
inline constexpr std::string_view kNothingToChange =
    "nothing to change: name cwd, parallelism, permission or auth_profile_id";
inline constexpr std::string_view kProfileIdRule =
    "profile id must be 1-64 letters, digits, '-' or '_', starting with a letter or digit";
inline constexpr std::uint32_t kMinParallelism = 1;
inline constexpr std::uint32_t kMaxParallelism = 32;

// Empty or not starting with "/": "cwd must be an absolute path, got '{}'"; not an existing
// directory (links followed): "cwd '{}' is not a directory on this machine"; else the text.
Result<std::string> validate_agent_cwd(std::string_view cwd);

// A JSON integer 1..32; "parallelism must be a whole number" for anything that is not an
// integer in 0..2^32-1, "parallelism must be between 1 and 32, got {}" otherwise.
Result<std::uint32_t> validate_parallelism(const Json& value);

// 1..64 bytes of ASCII letters, digits, '-' and '_', the first a letter or digit.
Status validate_profile_id(std::string_view id);

// What an acp_edit hands to the host (see the header comment), or the first check's failure
// as (text, code).
struct FieldError {
  std::string message;
  std::string_view code;
};
template <class T>
using Checked = std::expected<T, FieldError>;
inline std::unexpected<FieldError> field_error(std::string message, std::string_view code) {
  return std::unexpected(FieldError{std::move(message), code});
}
Checked<Json> read_agent_edit(const Json& request);

// The "cwd" of acp_edit and acp_install: none (absent, null, blank text: clear/none), the
// checked text, or (text, "acp_cwd_invalid"). `present` says whether the member was there.
Checked<std::optional<std::string>> read_cwd_member(const Json& request, bool* present = nullptr);

rt::Task<void> handle_acp_enable(LinkContext context, OutboxSender outbox, Json request);
rt::Task<void> handle_acp_edit(LinkContext context, OutboxSender outbox, Json request);
rt::Task<void> handle_acp_update(LinkContext context, OutboxSender outbox, Json request);
rt::Task<void> handle_acp_uninstall(LinkContext context, OutboxSender outbox, Json request);

// Runs `operation` (a host call) on the blocking pool: its own result, or "{action} task
// failed: {}" when it threw. Await in the calling expression.
template <class Operation>
rt::Task<Result<Json>> run_host_operation(std::string_view action, Operation operation);

}  // namespace dorv::edge::ws::agents

#include <exception>

#include <fmt/format.h>

namespace dorv::edge::ws::agents {

template <class Operation>
rt::Task<Result<Json>> run_host_operation(std::string_view action, Operation operation) {
  auto guarded = [action, operation = std::move(operation)]() mutable -> Result<Json> {
    try {
      return operation();
    } catch (const std::exception& e) {
      return Err(fmt::format("{} task failed: {}", action, e.what()));
    } catch (...) {
      return Err(fmt::format("{} task failed: {}", action, "unknown failure"));
    }
  };
  co_return co_await rt::run_blocking(std::move(guarded));
}

}  // namespace dorv::edge::ws::agents
