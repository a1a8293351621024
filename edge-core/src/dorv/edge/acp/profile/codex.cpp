/*
 * Checks and sets up a Codex auth profile, and reads the Codex account and rate-limit answers. The
 * profile's config.toml is created once by `init_codex_profile_dir`. `check_codex_settings` reads
 * that file and each project ".codex/config.toml" through `read_codex_settings_file`, which turns
 * each file into missing, a refusal or a TOML table. The profile file must pass
 * `check_profile_document`; the project files must pass `check_codex_overrides`. The account and
 * rate-limit readers turn JSON results into a `ProfileStatus` and a `UsageSnapshot`, and they
 * never throw on malformed input.
 */
#include "dorv/edge/acp/profile/codex.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <limits>
#include <variant>

#include "dorv/edge/acp/profile/toml_document.hpp"

namespace dorv::edge::acp {

namespace fs = std::filesystem;

namespace {

// Fixed refusal texts; only the override of one named key builds its text, naming that key.
constexpr std::string_view kMissing = "auth_profile_conflict: missing Codex profile settings";
constexpr std::string_view kNeedsFileStore =
    "auth_profile_conflict: Codex profiles require cli_auth_credentials_store = file";
constexpr std::string_view kCannotInspect = "auth_profile_conflict: cannot inspect Codex settings";
constexpr std::string_view kInvalid = "auth_profile_conflict: invalid Codex settings";
constexpr std::string_view kProviderOverride =
    "auth_profile_conflict: remove OpenAI provider overrides from Codex settings";
constexpr std::string_view kInvalidProfiles = "auth_profile_conflict: invalid Codex settings profiles";
constexpr std::string_view kAdapterOverride =
    "auth_profile_conflict: use Codex profile settings instead of adapter configuration overrides";

// Marks an absent file, so that each caller can choose: the profile file is required, while a
// project file is skipped.
struct Missing {};
using SettingsRead = std::variant<Missing, std::string, toml::table>;  // missing, refusal, document

// A file that cannot be read gives kCannotInspect, and text that is not TOML gives kInvalid, so
// callers need not tell those cases apart.
SettingsRead read_codex_settings_file(const fs::path& path) {
  auto read = read_settings_file(path);
  if (std::holds_alternative<SettingsFileMissing>(read)) return Missing{};
  if (std::holds_alternative<SettingsFileUnreadable>(read)) return std::string(kCannotInspect);
  auto document = parse_toml_document(std::get<std::string>(read));
  if (!document) return std::string(kInvalid);
  return std::move(*document);
}

// A null node, a non-string node and a string with another value all give false.
bool is_string_equal(const toml::node* node, std::string_view expected) {
  auto value = node ? node->value<std::string_view>() : std::nullopt;
  return node && node->is_string() && value && *value == expected;
}

// A key that is absent passes; a key that is present must hold exactly its accepted string. For
// example, model_provider = "azure" gives "auth_profile_conflict: remove model_provider override
// from Codex settings", and so does a model_provider that is not a string.
std::optional<std::string> check_codex_overrides(const toml::table& table) {
  for (auto [key, accepted] : {std::pair<std::string_view, std::string_view>{"cli_auth_credentials_store", "file"},
                               {"model_provider", "openai"}}) {
    const toml::node* node = table.get(key);
    if (node && !is_string_equal(node, accepted))
      return "auth_profile_conflict: remove " + std::string(key) + " override from Codex settings";
  }
  // Only the presence of this key counts, whatever its value.
  if (table.contains("openai_base_url")) return std::string(kProviderOverride);
  if (const auto* providers = table.get_as<toml::table>("model_providers"); providers && providers->contains("openai"))
    return std::string(kProviderOverride);
  // Each table under "profiles" is checked with the same rules, recursively, and the first refusal
  // wins. Entries that are not tables are passed over, but a "profiles" that is not a table is
  // refused.
  if (const toml::node* profiles = table.get("profiles")) {
    const auto* entries = profiles->as_table();
    if (!entries) return std::string(kInvalidProfiles);
    // toml::table keeps its keys ordered, so this visits them in ascending order.
    for (const auto& [name, entry] : *entries) {
      if (const auto* nested = entry.as_table())
        if (auto refused = check_codex_overrides(*nested)) return refused;
    }
  }
  return std::nullopt;
}

// Unlike a project file, the profile's own file must set the file store. A file that omits the key
// is refused with kNeedsFileStore instead of passing.
std::optional<std::string> check_profile_document(const toml::table& document) {
  if (!is_string_equal(document.get("cli_auth_credentials_store"), "file")) return std::string(kNeedsFileStore);
  return check_codex_overrides(document);
}

// There is no upper bound here: 130 passes and later marks the window Blocked. NaN, infinities and
// negative numbers give nothing.
std::optional<double> used_percent_of(const Json& window) {
  const Json* value = json_member(window, "usedPercent");
  if (!value || !value->is_number()) return std::nullopt;
  const double v = value->get<double>();
  if (!std::isfinite(v) || v < 0) return std::nullopt;
  return v;
}

// Signed values of 0 and above are accepted as well as unsigned ones; negative numbers, numbers
// stored as floating point, and non-numbers give nothing.
std::optional<std::uint64_t> non_negative_integer(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value) return std::nullopt;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>();
  if (value->is_number_integer() && value->get<std::int64_t>() >= 0)
    return static_cast<std::uint64_t>(value->get<std::int64_t>());
  return std::nullopt;
}

}  // namespace

// The file is opened with O_EXCL, so a settings file that is already there is never overwritten.
// O_NOFOLLOW keeps the open from following a link in the last path component.
std::optional<std::string> init_codex_profile_dir(const fs::path& profile_dir) {
  const fs::path path = profile_dir / "config.toml";
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) {
    // Only EEXIST counts as success; any other open error is reported as a failure to initialize.
    if (errno == EEXIST) return std::nullopt;
    return std::string(kCodexProfileInitFailed);
  }
  std::string_view rest = kCodexProfileSettings;
  // The loop handles partial writes by dropping what was written. A write cut short by EINTR is
  // retried, and a write that returns 0 is taken as failure so the loop cannot spin.
  while (!rest.empty()) {
    const ssize_t n = ::write(fd.get(), rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::string(kCodexProfileInitFailed);
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
  // A failed close is reported, because a write error may only show up at close.
  if (::close(fd.release()) != 0) return std::string(kCodexProfileInitFailed);
  return std::nullopt;
}

std::optional<std::string> check_codex_settings(const fs::path& profile_dir, const fs::path& cwd,
                                                const HostRoot& root) {
  // The profile file comes first and is required: absent gives kMissing, and unreadable or invalid
  // gives its own refusal.
  auto profile = read_codex_settings_file(profile_dir / "config.toml");
  if (std::holds_alternative<Missing>(profile)) return std::string(kMissing);
  if (auto* refused = std::get_if<std::string>(&profile)) return std::move(*refused);
  if (auto refused = check_profile_document(std::get<toml::table>(profile))) return refused;
  // Project files are checked in the order directory_and_ancestors gives. An absent file is
  // skipped, and the first unreadable, invalid or overriding file ends the check with its refusal.
  for (const auto& directory : directory_and_ancestors(cwd, root)) {
    auto project = read_codex_settings_file(directory / ".codex" / "config.toml");
    if (std::holds_alternative<Missing>(project)) continue;
    if (auto* refused = std::get_if<std::string>(&project)) return std::move(*refused);
    if (auto refused = check_codex_overrides(std::get<toml::table>(project))) return refused;
  }
  return std::nullopt;
}

// Applies only the override rules, so text without cli_auth_credentials_store passes.
std::optional<std::string> check_codex_settings_text(std::string_view toml_text) {
  auto document = parse_toml_document(toml_text);
  if (!document) return std::string(kInvalid);
  return check_codex_overrides(*document);
}

// Matching is by prefix for "-c" and "-p", so both "-c" and "-cmodel=x" are refused. The long
// options match either exactly or with "=". The first match ends the scan, and an empty list
// passes.
std::optional<std::string> check_codex_adapter_args(std::span<const std::string> args) {
  for (const auto& arg : args) {
    const std::string_view a = arg;
    if (a.starts_with("-c") || a.starts_with("-p") || a == "--oss" || a == "--config" || a == "--profile" ||
        a == "--local-provider" || a.starts_with("--config=") || a.starts_with("--profile=") ||
        a.starts_with("--local-provider="))
      return std::string(kAdapterOverride);
  }
  return std::nullopt;
}

std::optional<std::string> codex_plan_label(const std::optional<std::string>& plan_type) {
  if (!plan_type) return std::nullopt;
  if (*plan_type == "prolite") return "Pro Lite";
  if (*plan_type == "self_serve_business_prolite") return "Business Premium";
  if (*plan_type == "unknown") return std::nullopt;
  std::string label = *plan_type;
  for (char& c : label)
    if (c == '_') c = ' ';
  return label;
}

// requiresOpenaiAuth must be present and true, or the result is unknown. An account that is null
// means login is required, and an "apiKey" account is authenticated with no email or plan.
ProfileStatus read_codex_account(const Json& result) {
  if (!result.is_object()) return ProfileStatus::unknown();
  auto requires_auth = json_bool(result, "requiresOpenaiAuth");
  if (!requires_auth || !*requires_auth) return ProfileStatus::unknown();
  const Json* account = json_member(result, "account");
  if (!account) return ProfileStatus::unknown();
  if (account->is_null()) return ProfileStatus::login_required();
  if (!account->is_object()) return ProfileStatus::unknown();
  auto type = json_string(*account, "type");
  if (type && *type == "apiKey") return ProfileStatus{.state = std::string(kStateAuthenticated)};
  if (type && *type == "chatgpt") {
    const Json* email = json_member(*account, "email");
    const Json* plan = json_member(*account, "planType");
    // A "chatgpt" account is accepted only if email and planType are both present and each is a
    // string or null; any other shape falls through to unknown.
    auto string_or_null = [](const Json* v) { return v && (v->is_string() || v->is_null()); };
    if (string_or_null(email) && string_or_null(plan)) {
      return ProfileStatus{.state = std::string(kStateAuthenticated),
                           .email = bounded_text_field(*email),
                           .plan = codex_plan_label(bounded_text_field(*plan))};
    }
  }
  return ProfileStatus::unknown();
}

std::optional<UsageLimit> read_codex_window(const Json& rate_limits, std::string_view key) {
  const Json* window = json_member(rate_limits, key);
  if (!window || !window->is_object()) return std::nullopt;
  auto percent = used_percent_of(*window);
  if (!percent) return std::nullopt;
  auto minutes = non_negative_integer(*window, "windowDurationMins");
  std::optional<std::uint64_t> reset;
  // resetsAt is in seconds and becomes milliseconds, saturating instead of wrapping. For example,
  // 1000 gives 1,000,000, and any value above max/1000 gives the uint64 maximum.
  if (auto seconds = non_negative_integer(*window, "resetsAt")) {
    reset = *seconds > std::numeric_limits<std::uint64_t>::max() / 1000 ? std::numeric_limits<std::uint64_t>::max()
                                                                          : *seconds * 1000;
  }
  // Known durations get stable ids: 300 minutes gives "five_hour" and 10080 gives "seven_day". Any
  // other duration, or none at all, keeps the key ("primary" or "secondary") as the id.
  std::string id(key);
  if (minutes == 300u) id = "five_hour";
  else if (minutes == 10080u) id = "seven_day";
  UsageLimit limit{.id = id,
                   .label = window_label(id, minutes),
                   .used_percent = percent,
                   .resets_at_ms = reset,
                   .duration_mins = minutes,
                   .state = *percent >= 100 ? LimitState::Blocked : LimitState::Ok};
  return limit;
}

std::optional<UsageSnapshot> read_codex_rate_limits(const Json& result, std::uint64_t now_ms) {
  const Json* rate_limits = json_member(result, "rateLimits");
  if (!rate_limits) return std::nullopt;
  std::vector<UsageLimit> limits;
  append_limit(limits, read_codex_window(*rate_limits, "primary"));
  append_limit(limits, read_codex_window(*rate_limits, "secondary"));

  auto ordinary = json_bool(result, "ordinaryUsageAllowed");
  const Json* reached = json_member(*rate_limits, "rateLimitReachedType");
  // The account counts as blocked if ordinaryUsageAllowed is false, or if rateLimitReachedType is
  // present and not null. If no window already shows Blocked, one must be made to show it.
  if ((ordinary && !*ordinary) || (reached && !reached->is_null())) {
    bool any_blocked = false;
    for (const auto& l : limits) any_blocked = any_blocked || l.state == LimitState::Blocked;
    if (!any_blocked) {
      if (limits.empty()) {
        limits.push_back(UsageLimit{.id = "account", .label = window_label("account", std::nullopt),
                                    .state = LimitState::Blocked});
      } else {
        // The window with the highest percentage is marked, and the later window wins a tie
        // because of >=. For example, primary 40 and secondary 40 marks secondary. With no windows
        // at all, an "account" limit is added in Blocked state instead.
        std::size_t highest = 0;
        for (std::size_t i = 0; i < limits.size(); ++i)
          if (limits[i].used_percent.value_or(0) >= limits[highest].used_percent.value_or(0)) highest = i;
        limits[highest].state = LimitState::Blocked;
      }
    }
  }

  std::optional<Credits> credits;
  if (const Json* c = json_member(*rate_limits, "credits"); c && c->is_object()) {
    auto has = json_bool(*c, "hasCredits");
    auto unlimited = json_bool(*c, "unlimited");
    // Credits are kept only when both booleans are present; balance is optional.
    if (has && unlimited) {
      credits = Credits{.has_credits = *has, .unlimited = *unlimited};
      if (const Json* balance = json_member(*c, "balance")) credits->balance = bounded_text_field(*balance);
    }
  }
  // A result with neither a usable window nor credits gives no snapshot.
  if (limits.empty() && !credits) return std::nullopt;
  return UsageSnapshot{.limits = std::move(limits), .credits = std::move(credits), .observed_at_ms = now_ms};
}

}  // namespace dorv::edge::acp
