/*
 * Builds one audit record for each secret use and appends it to the edge log as JSON.
 * open_secret_audit fills the record at the start, and PendingSecretAudit holds it until finish
 * sets a result or the destructor runs. write_secret_audit computes the duration at write time and
 * passes the entry to append_edge_log.
 */
#include "dorv/edge/secrets/audit.hpp"

#include <utility>

#include "dorv/edge/logs.hpp"

namespace dorv::edge {

SecretAuditRecord open_secret_audit(std::filesystem::path log_dir, std::string_view reference_text,
                                    bool reference_available, std::string_view usage,
                                    std::optional<std::string> origin, SecretAuditClock::time_point started) {
  SecretAuditRecord record;
  // When the reference could not be read, a fixed placeholder is logged in its place.
  record.reference = reference_available ? std::string(reference_text) : std::string(kSecretAuditUnavailable);
  record.origin = std::move(origin);
  record.started = started;
  record.log_dir = std::move(log_dir);
  record.usage = std::string(usage);
  return record;
}

std::uint64_t secret_audit_duration_ms(SecretAuditClock::time_point started, SecretAuditClock::time_point now) {
  // A clock that did not advance, or went back, gives 0 instead of a wrapped unsigned value;
  // otherwise milliseconds are truncated, so 1.9 ms logs as 1.
  if (now <= started) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - started).count());
}

Json secret_audit_entry(const SecretAuditRecord& record, SecretAuditClock::time_point now) {
  Json entry = Json::object();
  entry["reference"] = record.reference;
  entry["usage"] = record.usage;
  entry["origin"] = record.origin ? Json(*record.origin) : Json(nullptr);
  entry["result"] = record.result;
  entry["duration_ms"] = secret_audit_duration_ms(record.started, now);
  return entry;
}

void write_secret_audit(SecretAuditRecord record) {
  append_edge_log(record.log_dir, kEdgeLogKindSecret, secret_audit_entry(record, SecretAuditClock::now()));
}

PendingSecretAudit::~PendingSecretAudit() {
  // An unfinished record is still written, with whatever result it held, so an early exit or an
  // exception still leaves a log line.
  if (record_) write_secret_audit(std::move(*record_));
}

void PendingSecretAudit::finish(std::string_view result) {
  if (!record_) return;
  record_->result = std::string(result);
  // Moving the record out and resetting before writing makes a second finish and the destructor do
  // nothing, so each record is written once.
  SecretAuditRecord record = std::move(*record_);
  record_.reset();
  write_secret_audit(std::move(record));
}

const std::optional<std::string>& PendingSecretAudit::origin() const {
  // After finish the record is gone, so an empty origin is returned through a static instead of a
  // reference into the reset record.
  static const std::optional<std::string> none;
  return record_ ? record_->origin : none;
}

}  // namespace dorv::edge
