// RFC 3339 date-times ("2026-01-02T03:04:05.678+01:00") as milliseconds since the Unix epoch,
// for the time stamps that agent programs write into their answers and session logs.
//
// Accepted: a full date, "T", "t" or a space, a full time with an optional fraction of any
// length (cut to milliseconds, never rounded), and "Z", "z" or a numeric offset. Seconds may be
// 60 (a leap second counts as the first second of the next minute). Anything else, a date that
// does not exist, or a time before 1970-01-01T00:00:00Z gives nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dorv::edge::acp {

std::optional<std::uint64_t> rfc3339_to_unix_ms(std::string_view text);

}  // namespace dorv::edge::acp
