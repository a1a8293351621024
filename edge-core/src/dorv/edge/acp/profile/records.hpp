// What checking an auth profile answers: whether the account behind it is logged in
// (`ProfileStatus`) and how much of its usage allowance is left (`UsageSnapshot` of
// `UsageLimit` windows and optional `Credits`), plus the naming, labelling and text rules that
// every probe applies to what an agent program tells it.
//
// Everything here is pure. The text rules exist because account texts come from outside
// programs and go on to the service: a text that is too long or carries control characters is
// dropped, never cut or cleaned.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"

namespace dorv::edge::acp {

enum class LimitState : std::uint8_t { Ok = 0, Warning = 1, Blocked = 2 };
// "ok", "warning", "blocked".
std::string_view limit_state_name(LimitState state);

struct UsageLimit {
  std::string id;
  std::string label;
  std::optional<double> used_percent;
  std::optional<std::uint64_t> resets_at_ms;
  std::optional<std::uint64_t> duration_mins;
  LimitState state = LimitState::Ok;

  bool operator==(const UsageLimit&) const = default;
};

struct Credits {
  bool has_credits = false;
  bool unlimited = false;
  std::optional<std::string> balance;

  bool operator==(const Credits&) const = default;
};

inline constexpr std::string_view kLimitsSourceProbe = "probe";

struct UsageSnapshot {
  std::vector<UsageLimit> limits;
  std::optional<Credits> credits;
  std::uint64_t observed_at_ms = 0;
  std::string limits_source{kLimitsSourceProbe};

  bool operator==(const UsageSnapshot&) const = default;
};

inline constexpr std::string_view kStateAuthenticated = "authenticated";
inline constexpr std::string_view kStateLoginRequired = "login_required";
inline constexpr std::string_view kStateUnknown = "unknown";

struct ProfileStatus {
  std::string state{kStateUnknown};
  std::optional<std::string> email;
  std::optional<std::string> organization;
  std::optional<std::string> plan;
  std::optional<UsageSnapshot> usage;

  static ProfileStatus unknown() { return {}; }
  static ProfileStatus login_required() { return ProfileStatus{.state = std::string(kStateLoginRequired)}; }
  bool operator==(const ProfileStatus&) const = default;
};

// The status reply: {"state", "email", "organization", "plan"} (absent texts as null), then,
// with a usage snapshot, its members flattened in: "limits", "credits" (left out when absent),
// "observed_at_ms", "limits_source". Absent optional members of a limit or of the credits are
// left out.
Json usage_limit_to_json(const UsageLimit& limit);
Json profile_status_to_json(const ProfileStatus& status);

// Appends `limit` when there is one.
void append_limit(std::vector<UsageLimit>& limits, std::optional<UsageLimit> limit);

// "five_hour" → 300; "seven_day" and every longer id beginning with it → 10080; else none.
std::optional<std::uint64_t> window_duration(std::string_view id);
// The display label of a usage window ("5-hour", "weekly (Opus)", "90-minute", the id itself …).
std::string window_label(std::string_view id, std::optional<std::uint64_t> minutes);

// True when `text` is well-formed UTF-8 without a character below U+0020 or in U+007F..U+009F.
bool is_printable_text(std::string_view text);
// `text` without leading and trailing Unicode white space.
std::string_view trim_unicode_white_space(std::string_view text);
// The trimmed text when it is 1..`max_bytes` long and printable; the rule of every account
// text taken from the Codex and Kimi programs.
std::optional<std::string> trimmed_text(std::string_view text, std::size_t max_bytes = 512);

// The member `key` when it is a string of at most 256 bytes, printable ("" qualifies).
std::optional<std::string> profile_text_field(const Json& object, std::string_view key);
// A string value trimmed, then 1..512 bytes and printable.
std::optional<std::string> bounded_text_field(const Json& value);

// The rate-limit notice that the Claude ACP adapter attaches to a message under
// "_meta" / "_claude/rateLimit", as a usage window.
std::optional<UsageLimit> read_rate_limit_meta(const Json& message);

// `value` × 1000 as milliseconds, the fraction dropped and values past the range saturating.
std::uint64_t seconds_to_ms_saturating(double seconds);

}  // namespace dorv::edge::acp
