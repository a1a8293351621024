// The Kimi auth-profile kind: its two service regions, the settings check that keeps a Kimi
// profile on the managed Kimi Code provider with its local credential store, the adapter-
// argument check, and the status probe that starts `kimi web` on the loopback interface and
// asks it who is signed in.
//
// The bearer token that the Kimi program prints goes only to 127.0.0.1, on the port printed
// beside it, and is never logged.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dorv/common/async_sync.hpp"
#include "dorv/common/child_process.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/acp/profile/records.hpp"

namespace dorv::edge::acp {

struct ProfileRegion {
  std::string_view id;
  std::string_view label;
  std::string_view login_instructions;
  std::vector<std::pair<std::string_view, std::string_view>> environment;
};

// "global", then "mainland-cn".
std::span<const ProfileRegion> kimi_regions();
// The sign-in origins and coding API base URLs of the regions, in region order.
std::span<const std::string_view> kimi_oauth_hosts();
std::span<const std::string_view> kimi_base_urls();

inline constexpr std::string_view kKimiManagedProvider = "managed:kimi-code";

// Only the profile directory is read; the working directory plays no part for this kind.
std::optional<std::string> check_kimi_settings(const std::filesystem::path& profile_dir,
                                               const std::filesystem::path& cwd = {});
// The rules of one TOML text as the profile's config.toml (for tests).
std::optional<std::string> check_kimi_settings_text(std::string_view toml_text);
std::optional<std::string> check_kimi_adapter_args(std::span<const std::string> args);

// ---- status probe ----

struct KimiServerAddress {
  std::uint16_t port = 0;
  std::string token;
  bool operator==(const KimiServerAddress&) const = default;
};

// Scans the complete lines of `buffer` from `offset` for the address line
// "…http://127.0.0.1:PORT/#token=TOKEN…". Lines that do not qualify are passed over and
// `offset` moves past them, so a later scan starts at the first line not yet seen; an
// incomplete last line is left for the next scan. Nothing when the buffer is not (yet) valid
// UTF-8.
std::optional<KimiServerAddress> scan_kimi_address(std::string_view buffer, std::size_t& offset);

inline constexpr std::size_t kKimiReadPiece = 1024;
inline constexpr std::size_t kKimiOutputCap = 65'536;

// What the local server says of the signed-in account.
struct KimiLogin {
  std::string_view status;  // "authenticated" or "login_required"
  std::optional<std::string> user_id;  // present when authenticated
  std::optional<std::string> email;
  std::optional<std::string> user_level_name;
  bool operator==(const KimiLogin&) const = default;
};

// At most two GETs to the local server with the token as bearer credential ("oauth/userinfo",
// then "auth" when needed), each limited to 8 seconds and 65,536 bytes of body, no redirect
// followed. Nothing when the answers do not say. Blocking.
std::optional<KimiLogin> kimi_login_state(std::uint16_t port, const std::string& token);
// The same as a profile status: the e-mail address as `email`, the account level as `plan`;
// "unknown" for nothing.
ProfileStatus kimi_login_status(std::uint16_t port, const std::string& token);

// Runs the prepared probe command ("kimi web --no-open --host 127.0.0.1 --port 0" under the
// profile) as a probe child, reads the server's address, asks it for the login state and ends
// the child with its group. One Kimi probe runs at a time in the process; the others wait. Never
// fails: whatever goes wrong gives "unknown". No time limit of its own; abandoning it stops
// the child's group and lets the next probe run.
rt::Task<ProfileStatus> kimi_status_probe(ChildCommand command);

// The lock that keeps Kimi probes one at a time: held from before the program starts until it
// has been ended. Its `waiting()` tells a test that a probe stands behind another.
rt::AsyncMutex& kimi_probe_lock();

}  // namespace dorv::edge::acp
