/*
 * Reads Claude's account status and usage report, and checks its settings files for entries that
 * would conflict with an ACP profile. parse_claude_auth_status turns the status command's exit and
 * JSON output into a ProfileStatus. check_claude_settings looks at the profile's settings file,
 * then the project files in each directory directory_and_ancestors gives for cwd, then the managed
 * file, and returns the first refusal text. claude_usage_snapshot collects fixed windows,
 * per-model windows and overage into UsageLimits, then raises Ok windows to Warning when a notice
 * names them.
 */
#include "dorv/edge/acp/profile/claude.hpp"

#include <cmath>
#include <variant>

#include "dorv/common/json_untrusted.hpp"
#include "dorv/edge/acp/profile/provider_variables.hpp"
#include "dorv/edge/acp/rfc3339.hpp"

namespace dorv::edge::acp {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kSettingsDepth = 128;
constexpr std::string_view kCannotInspect = "auth_profile_conflict: cannot inspect Claude settings";
constexpr std::string_view kInvalid = "auth_profile_conflict: invalid Claude settings";
constexpr std::string_view kRemoveHelper = "auth_profile_conflict: remove apiKeyHelper from Claude settings";
constexpr std::string_view kInvalidEnv = "auth_profile_conflict: invalid env in Claude settings";

// A missing, non-numeric, negative or non-finite value gives nullopt, so the window has no
// percentage.
std::optional<double> percent_of(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

}  // namespace

ProfileStatus parse_claude_auth_status(const ExitStatus& exit, std::string_view standard_output) {
  // Only a normal exit with code 0 or 1 is parsed; a signal or any other code gives unknown.
  if (!exit.exited() || (exit.code() != 0 && exit.code() != 1)) return ProfileStatus::unknown();
  auto document = parse_untrusted_json(standard_output, kSettingsDepth);
  if (!document || !document->is_object()) return ProfileStatus::unknown();
  // A string provider other than "firstParty", or a non-empty string apiKeySource, makes the
  // status unknown. Absent or non-string fields do not.
  if (const Json* provider = json_member(*document, "apiProvider");
      provider && provider->is_string() && provider->get_ref<const std::string&>() != "firstParty")
    return ProfileStatus::unknown();
  if (const Json* source = json_member(*document, "apiKeySource");
      source && source->is_string() && !source->get_ref<const std::string&>().empty())
    return ProfileStatus::unknown();
  // loggedIn must be a boolean. If missing, the status is unknown; false gives login_required;
  // true gives authenticated, with whichever text fields are present.
  auto logged_in = json_bool(*document, "loggedIn");
  if (!logged_in) return ProfileStatus::unknown();
  if (!*logged_in) return ProfileStatus::login_required();
  return ProfileStatus{.state = std::string(kStateAuthenticated),
                       .email = profile_text_field(*document, "email"),
                       .organization = profile_text_field(*document, "orgName"),
                       .plan = profile_text_field(*document, "subscriptionType")};
}

std::optional<std::string> check_claude_settings_file(const fs::path& path) {
  auto read = read_settings_file(path);
  // A missing file passes and an unreadable one refuses. Text that is not JSON refuses, but valid
  // JSON that is not an object passes.
  if (std::holds_alternative<SettingsFileMissing>(read)) return std::nullopt;
  if (std::holds_alternative<SettingsFileUnreadable>(read)) return std::string(kCannotInspect);
  auto document = parse_untrusted_json(std::get<std::string>(read), kSettingsDepth);
  if (!document) return std::string(kInvalid);
  if (!document->is_object()) return std::nullopt;
  // Any apiKeyHelper refuses unless it is an empty string; null, false or a non-empty string all
  // refuse.
  if (const Json* helper = json_member(*document, "apiKeyHelper");
      helper && !(helper->is_string() && helper->get_ref<const std::string&>().empty()))
    return std::string(kRemoveHelper);
  const Json* env = json_member(*document, "env");
  if (!env) return std::nullopt;
  if (!env->is_object()) return std::string(kInvalidEnv);
  // Every env value must be a string before any name is looked at, so a malformed env refuses with
  // kInvalidEnv even when a reserved name comes first.
  for (const auto& [name, value] : env->items())
    if (!value.is_string()) return std::string(kInvalidEnv);
  for (const auto& [name, value] : env->items()) {
    // A reserved name set to an empty string does not refuse.
    if (!value.get_ref<const std::string&>().empty() && claude_reserved_env_name(name))
      return "auth_profile_conflict: remove " + name + " to use an ACP profile";
  }
  return std::nullopt;
}

std::optional<std::string> check_claude_settings(const fs::path& profile_dir, const fs::path& cwd,
                                                 const HostRoot& root) {
  // The order decides which refusal is reported. The profile file comes first, then for each
  // directory the shared file before the local one, and the managed file last.
  if (auto refused = check_claude_settings_file(profile_dir / "settings.json")) return refused;
  for (const auto& directory : directory_and_ancestors(cwd, root)) {
    if (auto refused = check_claude_settings_file(directory / ".claude" / "settings.json")) return refused;
    if (auto refused = check_claude_settings_file(directory / ".claude" / "settings.local.json")) return refused;
  }
  return check_claude_settings_file(host_path(root, kClaudeManagedSettings));
}

// Uppercase is lowered, and other non-alphanumerics become '_'. UTF-8 continuation bytes are
// dropped, while a lead byte becomes '_'. Example: "Opus 4.1" maps to "opus_4_1", giving
// "seven_day_opus_4_1".
std::optional<std::string> model_window_id(std::string_view display_name) {
  std::string mapped;
  mapped.reserve(display_name.size());
  for (char c : display_name) {
    if (c >= 'A' && c <= 'Z') mapped.push_back(static_cast<char>(c - 'A' + 'a'));
    else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) mapped.push_back(c);
    else if ((static_cast<unsigned char>(c) & 0xC0) == 0x80) continue;  // rest of a non-ASCII character
    else mapped.push_back('_');
  }
  // Only outer underscores are trimmed: "--Sonnet--" gives "sonnet". A name made only of
  // separators, or a core over 32 characters, gives no id.
  const auto first = mapped.find_first_not_of('_');
  if (first == std::string::npos) return std::nullopt;
  const auto last = mapped.find_last_not_of('_');
  std::string core = mapped.substr(first, last - first + 1);
  if (core.empty() || core.size() > 32) return std::nullopt;
  return "seven_day_" + core;
}

std::optional<UsageLimit> read_claude_window(std::string_view id, const Json& window, std::uint64_t now_ms) {
  if (!window.is_object()) return std::nullopt;
  std::optional<double> percent;
  // Utilization is capped, so 130 reads as 100.
  if (auto v = percent_of(window, "utilization")) percent = std::min(*v, 100.0);
  const Json* locked_reason = json_member(window, "locked_reason");
  // Any non-null locked_reason counts as locked, whatever its type.
  const bool locked = locked_reason && !locked_reason->is_null();
  std::optional<std::uint64_t> reset;
  if (auto text = json_string(window, "resets_at")) reset = rfc3339_to_unix_ms(*text);

  LimitState state;
  if (percent) {
    if (reset && now_ms >= *reset) return std::nullopt;  // the window has rolled over
    // With a percentage, the window is Blocked at 100 or when locked: 100 unlocked is Blocked,
    // while 99.5 unlocked is Ok.
    state = (*percent >= 100 || locked) ? LimitState::Blocked : LimitState::Ok;
  } else {
    // Without a percentage, the window is kept only when locked and before its reset (or with no
    // reset), and then always as Blocked.
    if (!(locked && (!reset || now_ms < *reset))) return std::nullopt;
    state = LimitState::Blocked;
  }
  UsageLimit limit{.id = std::string(id), .used_percent = percent, .resets_at_ms = reset, .state = state};
  limit.duration_mins = window_duration(id);
  limit.label = window_label(id, limit.duration_mins);
  return limit;
}

std::optional<UsageSnapshot> claude_usage_snapshot(const Json& document, std::uint64_t now_ms) {
  if (!document.is_object()) return std::nullopt;
  auto available = json_bool(document, "rate_limits_available");
  // rate_limits_available must be true and rate_limits present. A non-object rate_limits reads as
  // empty and so ends in nullopt below.
  if (!available || !*available) return std::nullopt;
  const Json* limits_member = json_member(document, "rate_limits");
  if (!limits_member) return std::nullopt;
  static const Json kEmpty = Json::object();
  const Json& rate_limits = limits_member->is_object() ? *limits_member : kEmpty;

  std::vector<UsageLimit> limits;
  auto has_id = [&](std::string_view id) {
    for (const auto& l : limits)
      if (l.id == id) return true;
    return false;
  };
  // The fixed windows are read first. A per-model window whose id is already listed, such as
  // display name "opus" giving "seven_day_opus", is skipped by has_id.
  for (std::string_view id : {"five_hour", "seven_day", "seven_day_opus", "seven_day_sonnet"}) {
    if (const Json* window = json_member(rate_limits, id)) append_limit(limits, read_claude_window(id, *window, now_ms));
  }
  if (const Json* scoped = json_member(rate_limits, "model_scoped"); scoped && scoped->is_array()) {
    for (const auto& element : *scoped) {
      if (!element.is_object()) continue;
      auto name = json_string(element, "display_name");
      if (!name) continue;
      auto id = model_window_id(*name);
      if (!id || has_id(*id)) continue;
      append_limit(limits, read_claude_window(*id, element, now_ms));
    }
  }
  if (const Json* extra = json_member(rate_limits, "extra_usage"); extra && extra->is_object()) {
    if (auto enabled = json_bool(*extra, "is_enabled"); enabled && *enabled) {
      // Overage is added whenever it is enabled, even with no utilization, and no reset time is
      // checked. It is Blocked only when spend_limit_reached is true.
      UsageLimit overage{.id = "overage", .label = window_label("overage", std::nullopt)};
      if (auto v = percent_of(*extra, "utilization")) overage.used_percent = std::min(*v, 100.0);
      auto reached = json_bool(*extra, "spend_limit_reached");
      overage.state = (reached && *reached) ? LimitState::Blocked : LimitState::Ok;
      limits.push_back(std::move(overage));
    }
  }
  if (const Json* notices = json_member(rate_limits, "limits"); notices && notices->is_array()) {
    for (const auto& notice : *notices) {
      if (!notice.is_object()) continue;
      auto severity = json_string(notice, "severity");
      // A notice of severity "normal", or with no severity, changes nothing. For weekly_scoped,
      // the model name goes through the same mapping as the model_scoped windows.
      if (!severity || *severity == "normal") continue;
      auto kind = json_string(notice, "kind");
      if (!kind) continue;
      std::optional<std::string> id;
      if (*kind == "session") id = "five_hour";
      else if (*kind == "weekly_all") id = "seven_day";
      else if (*kind == "weekly_scoped") {
        // Building the pointer or calling at() can throw; any exception leaves id empty, so the
        // notice is skipped.
        try {
          const Json::json_pointer pointer("/scope/model/display_name");
          if (notice.contains(pointer) && notice.at(pointer).is_string())
            id = model_window_id(notice.at(pointer).get_ref<const std::string&>());
        } catch (const std::exception&) {
        }
      }
      if (!id) continue;
      // A notice only raises Ok to Warning. A Blocked window stays Blocked, and a notice for a
      // window not in the list is ignored.
      for (auto& limit : limits)
        if (limit.id == *id && limit.state == LimitState::Ok) limit.state = LimitState::Warning;
    }
  }
  // When nothing was found, no snapshot is returned rather than an empty one.
  if (limits.empty()) return std::nullopt;
  return UsageSnapshot{.limits = std::move(limits), .observed_at_ms = now_ms};
}

}  // namespace dorv::edge::acp
