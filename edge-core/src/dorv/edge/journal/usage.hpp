// Usage attribution of an agent turn: which agent session ran it and the agent's latest usage
// update, kept with the turn's journal entry and sent to the service as the "usage members".
//
// Guarantees:
// - `session_usage_value` / `usage_report_value` give the one JSON form of each record (members
//   in fixed order, absent optional members left out); its compact length is the weight the
//   terminal budget counts.
// - `session_usage_is_valid` holds for every attribution the journal stores or loads.
// - The readers match members by exact name, ignore other names, refuse a repeated member with
//   "duplicate field `{}`" and a missing required one with "missing field `{}`", accept the
//   array form too, and do not apply the validity rules (callers that store check them). A
//   projection or result frame carrying the usage members therefore reads back as the
//   `SessionUsage` it was built from.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge::journal {

struct UsageReport {
  std::string report_id;  // 32 hex digits
  std::uint64_t observed_at_ms = 0;
  std::string source;  // "session/update"
  std::string scope;   // "session"
  std::optional<std::string> source_result_id;
  Json update;  // the agent's usage update as received

  static Result<UsageReport> from_json(const Json& value);
  bool operator==(const UsageReport&) const = default;
};

struct SessionUsage {
  std::string session_id;
  std::string session_epoch;  // 32 hex digits
  std::optional<std::string> model;
  std::optional<std::string> adapter_info;
  std::optional<UsageReport> usage_report;

  static Result<SessionUsage> from_json(const Json& value);
  bool operator==(const SessionUsage&) const = default;
};

inline constexpr std::size_t kSessionUsageMaxBytes = 16'384;
inline constexpr std::uint64_t kUsageProtocol = 1;

bool session_usage_is_valid(const SessionUsage& usage);
bool is_valid_usage_update(const Json& update);

Json usage_report_value(const UsageReport& report);
Json session_usage_value(const SessionUsage& usage);

// Adds the usage members (usage_protocol, session_id, session_epoch, then model, adapter_info
// and usage_report when present) to `object`; a member it already has keeps its place and
// takes the new value.
void usage_report_frame(const SessionUsage& usage, Json& object);

Result<SessionUsage> session_usage_from_value(const Json& value);
Result<UsageReport> usage_report_from_value(const Json& value);

// True when `text` is exactly `digits` ASCII hexadecimal digits of either case.
bool is_hex_of_length(std::string_view text, std::size_t digits);

}  // namespace dorv::edge::journal
