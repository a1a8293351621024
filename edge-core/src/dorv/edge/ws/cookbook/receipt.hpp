// Receipts: the small JSON document (receipt.json in the execution folder) that tells the
// service where an execution stands, and the fingerprint that ties it to its start request.
//
// Receipts are only ever replaced whole (atomic writes), so readers take no lock. A receipt
// that says "preparing" or "running" but has not been written for over 90 seconds is answered
// as "uncertain" with the error "process_interrupted"; the file itself is left alone.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/ws/cookbook/request.hpp"

namespace dorv::edge::ws::cookbook {

// Seconds since 1970-01-01 UTC (0 before that). Injected so tests can move time.
using WallClock = std::function<std::uint64_t()>;
std::uint64_t system_seconds();

inline constexpr std::uint64_t kReceiptMaxBytes = 4 * 1024 * 1024;  // exactly this is read
inline constexpr std::uint64_t kStaleAfterSeconds = 90;

// SHA-256 (64 lower-case hex digits) of the start fields {name, version, archive_sha256,
// action, answers, digest (null when absent)} as compact JSON with the keys of every object
// sorted by their bytes, recursively. Key order in the request does not matter.
std::string start_fingerprint(const Start& start);

// The first receipt of an execution: protocol, execution_id, state "preparing", fingerprint,
// updated_at = now, steps [].
Json receipt_create(const Request& request, std::uint64_t now);

// Reads folder/receipt.json (never through a symbolic link) and applies the staleness rule.
// Fails with "unknown_execution" (missing) or "receipt_unavailable" (not a regular file, over
// 4 MiB, unreadable, not JSON).
Result<Json> receipt_read(const std::filesystem::path& execution_dir, std::uint64_t now);

// `receipt` as the answer shows it at `now`: a "preparing" or "running" receipt older than 90
// seconds (or without a usable "updated_at") becomes "uncertain" / "process_interrupted".
Json apply_staleness(Json receipt, std::uint64_t now);

// Marks `receipt` failed with `code` (state, error and updated_at replaced in place, or added
// in that order) and writes it as folder/receipt.json. Fails with "storage_unavailable".
Result<Json> receipt_write_failed(const std::filesystem::path& execution_dir, Json receipt,
                                  std::string_view code, std::uint64_t now);

}  // namespace dorv::edge::ws::cookbook
