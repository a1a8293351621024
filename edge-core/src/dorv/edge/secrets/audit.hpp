// The secret audit trail: one "secret" entry in the edge log per use of a secret through the
// edge's secret tools — which reference (or "unavailable"), for what, against which origin, how
// it ended and how long it took. Never a value, a header, a path or a response.
//
// An executor opens the record before it fetches any secret, sets the result, and writes it
// once; `PendingSecretAudit` makes every way out (an error, a dropped call) write it exactly
// once, "cancelled" when no result was set.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"

namespace dorv::edge {

inline constexpr std::string_view kSecretAuditCancelled = "cancelled";
inline constexpr std::string_view kSecretAuditSuccess = "success";
inline constexpr std::string_view kSecretAuditUnsuccessfulStatus = "unsuccessful_status";
inline constexpr std::string_view kSecretAuditDeniedOrFailed = "denied_or_failed";
// Logged instead of a reference text that does not name a field of the active catalog.
inline constexpr std::string_view kSecretAuditUnavailable = "unavailable";
inline constexpr std::string_view kSecretUsageHttp = "http";

using SecretAuditClock = std::chrono::steady_clock;

struct SecretAuditRecord {
  std::string reference;  // the caller's text, or "unavailable"
  std::optional<std::string> origin;
  SecretAuditClock::time_point started;
  std::filesystem::path log_dir;
  std::string usage;
  std::string result = std::string(kSecretAuditCancelled);
};

// A record with result "cancelled". `reference_available` says whether `reference_text` names
// an alias field of the active catalog (decided under the catalog's lock by the caller); only
// then is the text kept.
SecretAuditRecord open_secret_audit(std::filesystem::path log_dir, std::string_view reference_text,
                                    bool reference_available, std::string_view usage,
                                    std::optional<std::string> origin,
                                    SecretAuditClock::time_point started = SecretAuditClock::now());

// Whole milliseconds from `started` to `now`, rounded down; 0 when the clock ran backwards.
std::uint64_t secret_audit_duration_ms(SecretAuditClock::time_point started, SecretAuditClock::time_point now);

// {"reference", "usage", "origin" (or null), "result", "duration_ms"} as of `now`.
Json secret_audit_entry(const SecretAuditRecord& record, SecretAuditClock::time_point now);

// Appends the record's entry (kind "secret") to the edge log. Blocking file work; a failed
// write is the edge log's business, never the caller's.
void write_secret_audit(SecretAuditRecord record);

// Owns a begun record until it is written: `finish` writes it with a result; destroying a
// pending one (the call was dropped) writes it with "cancelled". Either way, once.
class PendingSecretAudit {
 public:
  explicit PendingSecretAudit(SecretAuditRecord record) : record_(std::move(record)) {}
  PendingSecretAudit(PendingSecretAudit&& other) noexcept : record_(std::move(other.record_)) {
    other.record_.reset();
  }
  PendingSecretAudit& operator=(PendingSecretAudit&&) = delete;
  PendingSecretAudit(const PendingSecretAudit&) = delete;
  PendingSecretAudit& operator=(const PendingSecretAudit&) = delete;
  ~PendingSecretAudit();

  // Writes the record with `result` (one of the fixed result texts); later calls do nothing.
  void finish(std::string_view result);
  bool pending() const { return record_.has_value(); }
  const std::optional<std::string>& origin() const;

 private:
  std::optional<SecretAuditRecord> record_;
};

}  // namespace dorv::edge
