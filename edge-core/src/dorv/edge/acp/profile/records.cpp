/*
 * Builds the status reply of an auth-profile check and applies the text and window rules used on
 * what agent programs report. `profile_status_to_json` and `usage_limit_to_json` turn a
 * `ProfileStatus` into the reply object, and `window_duration` and `window_label` name usage
 * windows. The text helpers decode UTF-8 by hand once `is_valid_utf8` has accepted the input.
 * `read_rate_limit_meta` ties these together: it finds the rate-limit notice inside a message,
 * accepts only known window ids and statuses, and returns a `UsageLimit` with its percent, reset
 * time, duration and label filled in.
 */
#include "dorv/edge/acp/profile/records.hpp"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "dorv/common/utf8.hpp"

namespace dorv::edge::acp {
namespace {

// The code point starting at `text[i]` of well-formed UTF-8 and its length.
std::pair<char32_t, std::size_t> decode_at(std::string_view text, std::size_t i) {
  // The lead byte decides the length: below 0x80 is ASCII, below 0xE0 starts a 2-byte sequence,
  // below 0xF0 a 3-byte one, else 4 bytes. Nothing here checks bounds or validity, so callers must
  // pass text that `is_valid_utf8` has accepted.
  const auto b0 = static_cast<unsigned char>(text[i]);
  if (b0 < 0x80) return {b0, 1};
  // The low six payload bits of the k-th continuation byte.
  auto cont = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k]) & 0x3F); };
  if (b0 < 0xE0) return {(static_cast<char32_t>(b0 & 0x1F) << 6) | cont(1), 2};
  if (b0 < 0xF0) return {(static_cast<char32_t>(b0 & 0x0F) << 12) | (cont(1) << 6) | cont(2), 3};
  return {(static_cast<char32_t>(b0 & 0x07) << 18) | (cont(1) << 12) | (cont(2) << 6) | cont(3), 4};
}

// The code points of Unicode's White_Space property: tab through carriage return, space, NEL,
// no-break space and the listed wider spaces and separators.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// C0 controls, DEL and the C1 controls U+0080..U+009F.
bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7F && c <= 0x9F); }

// A JSON Pointer in which `~1` stands for `/`, so it names the member "_claude/rateLimit" inside
// "_meta".
constexpr std::string_view kRateLimitPointer = "/_meta/_claude~1rateLimit";
// The only `rateLimitType` values that `read_rate_limit_meta` accepts; any other type yields no
// limit.
constexpr std::string_view kNoticeWindowIds[] = {"five_hour",        "seven_day",
                                                 "seven_day_opus",   "seven_day_sonnet",
                                                 "seven_day_overage_included", "overage"};

// An absent text is written as null, so the key is always present in the reply.
void write_optional_text(Json& out, std::string_view key, const std::optional<std::string>& value) {
  out[std::string(key)] = value ? Json(*value) : Json(nullptr);
}

}  // namespace

std::string_view limit_state_name(LimitState state) {
  switch (state) {
    case LimitState::Ok: return "ok";
    case LimitState::Warning: return "warning";
    case LimitState::Blocked: return "blocked";
  }
  // Reached only for a value outside the three enumerators, such as one cast from a raw number; it
  // reads as ok.
  return "ok";
}

// Absent optional fields are left out rather than written as null; `state` is always written, by
// name.
Json usage_limit_to_json(const UsageLimit& limit) {
  Json out = Json::object();
  out["id"] = limit.id;
  out["label"] = limit.label;
  if (limit.used_percent) out["used_percent"] = *limit.used_percent;
  if (limit.resets_at_ms) out["resets_at_ms"] = *limit.resets_at_ms;
  if (limit.duration_mins) out["duration_mins"] = *limit.duration_mins;
  out["state"] = std::string(limit_state_name(limit.state));
  return out;
}

Json profile_status_to_json(const ProfileStatus& status) {
  Json out = Json::object();
  out["state"] = status.state;
  write_optional_text(out, "email", status.email);
  write_optional_text(out, "organization", status.organization);
  write_optional_text(out, "plan", status.plan);
  // Without a usage snapshot the reply holds only the four profile members; with one, its members
  // are flattened into the same object.
  if (status.usage) {
    Json limits = Json::array();
    for (const auto& limit : status.usage->limits) limits.push_back(usage_limit_to_json(limit));
    out["limits"] = std::move(limits);
    if (status.usage->credits) {
      Json credits = Json::object();
      credits["has_credits"] = status.usage->credits->has_credits;
      credits["unlimited"] = status.usage->credits->unlimited;
      if (status.usage->credits->balance) credits["balance"] = *status.usage->credits->balance;
      out["credits"] = std::move(credits);
    }
    out["observed_at_ms"] = status.usage->observed_at_ms;
    out["limits_source"] = status.usage->limits_source;
  }
  return out;
}

void append_limit(std::vector<UsageLimit>& limits, std::optional<UsageLimit> limit) {
  if (limit) limits.push_back(std::move(*limit));
}

std::optional<std::uint64_t> window_duration(std::string_view id) {
  if (id == "five_hour") return 300;
  if (id.starts_with("seven_day")) return 10080;
  return std::nullopt;
}

std::string window_label(std::string_view id, std::optional<std::uint64_t> minutes) {
  if (id == "overage") return "extra usage";
  if (id == "five_hour") return "5-hour";
  if (id == "seven_day") return "weekly";
  if (id == "seven_day_opus") return "weekly (Opus)";
  if (id == "seven_day_sonnet") return "weekly (Sonnet)";
  if (id == "seven_day_overage_included") return "weekly, extra usage included";
  // Any other weekly id is named from its suffix, so "seven_day_max_plan" becomes "weekly (max
  // plan)".
  constexpr std::string_view kWeeklyPrefix = "seven_day_";
  if (id.size() >= 10 && id.starts_with(kWeeklyPrefix)) {
    std::string rest(id.substr(kWeeklyPrefix.size()));
    for (char& c : rest)
      if (c == '_') c = ' ';
    return fmt::format("weekly ({})", rest);
  }
  // Ids without a fixed label are named from their duration: 2880 gives "2-day", 90 gives
  // "90-minute" and 120 gives "2-hour". With no duration, the id itself is the label.
  if (minutes) {
    if (*minutes % 1440 == 0) return fmt::format("{}-day", *minutes / 1440);
    if (*minutes % 60 != 0) return fmt::format("{}-minute", *minutes);
    return fmt::format("{}-hour", *minutes / 60);
  }
  return std::string(id);
}

bool is_printable_text(std::string_view text) {
  // Validity is checked before decoding because `decode_at` relies on well-formed input.
  if (!is_valid_utf8(text)) return false;
  for (std::size_t i = 0; i < text.size();) {
    auto [c, n] = decode_at(text, i);
    if (is_control(c)) return false;
    i += n;
  }
  return true;
}

std::string_view trim_unicode_white_space(std::string_view text) {
  // Invalid UTF-8 comes back untouched; `trimmed_text` rejects it with its own check.
  if (!is_valid_utf8(text)) return text;
  std::size_t begin = 0;
  while (begin < text.size()) {
    auto [c, n] = decode_at(text, begin);
    if (!is_white_space(c)) break;
    begin += n;
  }
  // `end` moves just past each non-white character, so trailing white space is never included. For
  // "  ab  ", begin is 2 and end is 4, giving "ab"; all-white text gives begin equal to the size
  // and an empty view.
  std::size_t end = begin;
  for (std::size_t i = begin; i < text.size();) {
    auto [c, n] = decode_at(text, i);
    i += n;
    if (!is_white_space(c)) end = i;
  }
  return text.substr(begin, end - begin);
}

std::optional<std::string> trimmed_text(std::string_view text, std::size_t max_bytes) {
  // Validity must be checked here because trimming passes invalid text through unchanged. The size
  // limit applies to the trimmed bytes, so surrounding spaces do not count against it.
  if (!is_valid_utf8(text)) return std::nullopt;
  auto trimmed = trim_unicode_white_space(text);
  if (trimmed.empty() || trimmed.size() > max_bytes || !is_printable_text(trimmed)) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> profile_text_field(const Json& object, std::string_view key) {
  const Json* value = json_member(object, key);
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  // Unlike `trimmed_text`, this neither trims the text nor requires it to be non-empty.
  if (text.size() > 256 || !is_printable_text(text)) return std::nullopt;
  return text;
}

std::optional<std::string> bounded_text_field(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  return trimmed_text(value.get_ref<const std::string&>(), 512);
}

std::uint64_t seconds_to_ms_saturating(double seconds) {
  const double ms = seconds * 1000.0;
  // The negated comparison sends zero, negative values and NaN to 0.
  if (!(ms > 0)) return 0;
  // 2^64 is exactly representable; anything at or past it saturates.
  if (ms >= 18446744073709551616.0) return std::numeric_limits<std::uint64_t>::max();
  // Truncates toward zero: 2.0009 s gives 2000 ms.
  return static_cast<std::uint64_t>(ms);
}

std::optional<UsageLimit> read_rate_limit_meta(const Json& message) {
  const Json* notice = nullptr;
  try {
    const Json::json_pointer pointer{std::string(kRateLimitPointer)};
    if (!message.contains(pointer)) return std::nullopt;
    notice = &message.at(pointer);
  } catch (const std::exception&) {
    return std::nullopt;  // a non-object on the way (e.g. an array "_meta")
  }
  if (!notice->is_object()) return std::nullopt;

  auto type = json_string(*notice, "rateLimitType");
  if (!type) return std::nullopt;
  bool known = false;
  // A linear scan over the six known ids; the short-circuit keeps `known` true after the first
  // match.
  for (auto id : kNoticeWindowIds) known = known || *type == id;
  if (!known) return std::nullopt;

  auto status = json_string(*notice, "status");
  if (!status) return std::nullopt;
  LimitState state;
  // Each known status maps to a state. Any other status, like a missing one, yields no limit at
  // all rather than a default state.
  if (*status == "allowed") state = LimitState::Ok;
  else if (*status == "allowed_warning") state = LimitState::Warning;
  else if (*status == "rejected") state = LimitState::Blocked;
  else return std::nullopt;

  UsageLimit limit{.id = *type, .state = state};
  if (const Json* u = json_member(*notice, "utilization"); u && u->is_number()) {
    const double v = u->get<double>();
    // Utilization is a fraction, capped at 1 and stored as a percent with one decimal: 0.4567
    // gives round(456.7) / 10 = 45.7, and 1.3 gives 100.0. Negative, NaN or infinite values leave
    // it unset.
    if (std::isfinite(v) && v >= 0) limit.used_percent = std::round(std::min(v, 1.0) * 1000.0) / 10.0;
  }
  if (const Json* r = json_member(*notice, "resetsAt"); r && r->is_number()) {
    const double v = r->get<double>();
    // `resetsAt` is read as seconds and converted with saturation; zero, negative or non-finite
    // values leave it unset.
    if (std::isfinite(v) && v > 0) limit.resets_at_ms = seconds_to_ms_saturating(v);
  }
  // The duration is derived before the label because the label falls back to it for ids without a
  // fixed name.
  limit.duration_mins = window_duration(limit.id);
  limit.label = window_label(limit.id, limit.duration_mins);
  return limit;
}

}  // namespace dorv::edge::acp
