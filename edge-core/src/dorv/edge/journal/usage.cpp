/*
 * Reads, checks and writes the usage attribution records. The readers are driven by the two field
 * tables below and `jr::read_record`. `session_usage_is_valid` first checks each field's length or
 * hex form, then the nested report's fixed source and scope and the shape of its update. It then
 * encodes the record through `session_usage_value` and compares the compact length with
 * `kSessionUsageMaxBytes`. `usage_report_frame` writes the same members into an object that
 * already exists, with `usage_protocol` put first.
 */
#include "dorv/edge/journal/usage.hpp"

#include <cmath>

#include "dorv/common/json_read.hpp"
#include "dorv/edge/journal/compact_json.hpp"

namespace dorv::edge::journal {
namespace {

namespace jr = dorv::json_read;

// These are the only source and scope a stored report may carry; `session_usage_is_valid` refuses
// any other pair.
constexpr std::string_view kUpdateSource = "session/update";
constexpr std::string_view kUpdateScope = "session";

// Both bounds are inclusive and count bytes, not characters: a currency of 1 to 32 bytes passes,
// and an empty one fails.
bool length_within(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

// A JSON number without fraction or exponent that fits 64 unsigned bits.
bool is_plain_unsigned(const Json* value) {
  // A missing member (null pointer) fails. An integer held as unsigned passes at once. A signed
  // one passes only when it is 0 or more, so -1 fails. A float fails even at 3.0, because it is
  // not an integer.
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) return true;
  return value->is_number_integer() && value->get<std::int64_t>() >= 0;
}

// Each entry binds a member to its JSON name. `kOptional` lets that name be missing, which leaves
// the optional empty.
const jr::Field kUsageReportFields[] = {
    jr::field<&UsageReport::report_id>("report_id"),
    jr::field<&UsageReport::observed_at_ms>("observed_at_ms"),
    jr::field<&UsageReport::source>("source"),
    jr::field<&UsageReport::scope>("scope"),
    jr::field<&UsageReport::source_result_id>("source_result_id", jr::kOptional),
    jr::field<&UsageReport::update>("update"),
};

const jr::Field kSessionUsageFields[] = {
    jr::field<&SessionUsage::session_id>("session_id"),
    jr::field<&SessionUsage::session_epoch>("session_epoch"),
    jr::field<&SessionUsage::model>("model", jr::kOptional),
    jr::field<&SessionUsage::adapter_info>("adapter_info", jr::kOptional),
    jr::field<&SessionUsage::usage_report>("usage_report", jr::kOptional),
};

}  // namespace

bool is_hex_of_length(std::string_view text, std::size_t digits) {
  // The length is checked first, so text of the wrong length is refused without scanning. With
  // `digits` 0, only empty text passes.
  if (text.size() != digits) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

Result<UsageReport> UsageReport::from_json(const Json& value) {
  return jr::read_record<UsageReport>(value, {.name = "UsageReport"}, kUsageReportFields);
}

Result<SessionUsage> SessionUsage::from_json(const Json& value) {
  return jr::read_record<SessionUsage>(value, {.name = "SessionUsage"}, kSessionUsageFields);
}

// This only forwards to the static reader; `usage_report_from_value` below does the same.
Result<SessionUsage> session_usage_from_value(const Json& value) {
  return SessionUsage::from_json(value);
}

Result<UsageReport> usage_report_from_value(const Json& value) {
  return UsageReport::from_json(value);
}

// The update must be an object whose `sessionUpdate` is exactly "usage_update", with `used` and
// `size` both plain unsigned integers. `cost` may be missing or null. Otherwise it must be an
// object with a numeric `amount` and a `currency` string.
// `{"sessionUpdate":"usage_update","used":10,"size":200}` passes. Adding
// `"cost":{"amount":1.5,"currency":""}` fails on the empty currency.
bool is_valid_usage_update(const Json& update) {
  if (!update.is_object()) return false;
  const Json* kind = json_member(update, "sessionUpdate");
  if (kind == nullptr || !kind->is_string() || kind->get_ref<const std::string&>() != "usage_update")
    return false;
  if (!is_plain_unsigned(json_member(update, "used"))) return false;
  if (!is_plain_unsigned(json_member(update, "size"))) return false;
  const Json* cost = json_member(update, "cost");
  if (cost == nullptr || cost->is_null()) return true;
  if (!cost->is_object()) return false;
  const Json* amount = json_member(*cost, "amount");
  if (amount == nullptr || !amount->is_number()) return false;
  // Integers are always finite, so only a float needs this test. A `Json` built in code, rather
  // than parsed, can hold NaN or infinity.
  if (amount->is_number_float() && !std::isfinite(amount->get<double>())) return false;
  const Json* currency = json_member(*cost, "currency");
  return currency != nullptr && currency->is_string() &&
         length_within(currency->get_ref<const std::string&>(), 1, 32);
}

bool session_usage_is_valid(const SessionUsage& usage) {
  if (!length_within(usage.session_id, 1, 256)) return false;
  if (!is_hex_of_length(usage.session_epoch, 32)) return false;
  if (usage.model && !length_within(*usage.model, 1, 256)) return false;
  if (usage.adapter_info && !length_within(*usage.adapter_info, 1, 1024)) return false;
  if (const auto& report = usage.usage_report) {
    if (!is_hex_of_length(report->report_id, 32)) return false;
    // 0 is refused, and 0 is also what `unix_time_ms` returns when the clock call fails.
    if (report->observed_at_ms == 0) return false;
    if (report->source != kUpdateSource || report->scope != kUpdateScope) return false;
    if (report->source_result_id && !is_hex_of_length(*report->source_result_id, 32)) return false;
    if (!is_valid_usage_update(report->update)) return false;
  }
  // The size check encodes the very JSON that the journal stores, so the limit counts every
  // member. A failed encoding counts as invalid.
  std::string encoded;
  encoded.reserve(128);
  if (!append_compact(encoded, session_usage_value(usage))) return false;
  return encoded.size() <= kSessionUsageMaxBytes;
}

// The update is copied as received. `source_result_id` is written only when present, so an empty
// optional leaves no member at all.
Json usage_report_value(const UsageReport& report) {
  Json value = Json::object();
  value["report_id"] = report.report_id;
  value["observed_at_ms"] = report.observed_at_ms;
  value["source"] = report.source;
  value["scope"] = report.scope;
  if (report.source_result_id) value["source_result_id"] = *report.source_result_id;
  value["update"] = report.update;
  return value;
}

Json session_usage_value(const SessionUsage& usage) {
  Json value = Json::object();
  value["session_id"] = usage.session_id;
  value["session_epoch"] = usage.session_epoch;
  if (usage.model) value["model"] = *usage.model;
  if (usage.adapter_info) value["adapter_info"] = *usage.adapter_info;
  if (usage.usage_report) value["usage_report"] = usage_report_value(*usage.usage_report);
  return value;
}

// Unlike `session_usage_value`, this does not start from a fresh object: members the caller
// already put in `object` stay there, beside the usage members.
void usage_report_frame(const SessionUsage& usage, Json& object) {
  object["usage_protocol"] = kUsageProtocol;
  object["session_id"] = usage.session_id;
  object["session_epoch"] = usage.session_epoch;
  if (usage.model) object["model"] = *usage.model;
  if (usage.adapter_info) object["adapter_info"] = *usage.adapter_info;
  if (usage.usage_report) object["usage_report"] = usage_report_value(*usage.usage_report);
}

}  // namespace dorv::edge::journal
