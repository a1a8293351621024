// The native vault's names and its recovery journal.
//
// Each keychain entry of the vault is named by a random identifier (32 lower-case hex
// digits); an alias points at it with the locator "native://{identifier}". The journal
// `pending.json` (in D/native-secrets) records the identifiers that the transaction in
// flight creates or leaves unreferenced, so an interrupted transaction can be finished or
// undone: its text is `null` or {"created": id|null, "obsolete": id|null}, compact, at most
// 4,096 bytes. It is written by atomic replacement and never removed.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"

namespace dorv::edge {

inline constexpr std::string_view kNativeLocatorPrefix = "native://";
inline constexpr std::size_t kNativeIdentifierLength = 32;
inline constexpr std::size_t kMaxNativePendingBytes = 4096;

inline constexpr std::string_view kInvalidNativeLocator = "invalid native secret locator";
inline constexpr std::string_view kPendingUnavailable =
    "native vault recovery metadata is unavailable";
inline constexpr std::string_view kPendingUnreadable =
    "native vault recovery metadata could not be read";
inline constexpr std::string_view kPendingTooLarge =
    "native vault recovery metadata exceeds its limit";
inline constexpr std::string_view kPendingInvalid = "native vault recovery metadata is invalid";
inline constexpr std::string_view kPendingIdentifiersInvalid =
    "native vault recovery identifiers are invalid";
inline constexpr std::string_view kPendingUnencodable =
    "native vault recovery metadata could not be encoded";
inline constexpr std::string_view kPendingUnsaved =
    "native vault recovery metadata could not be saved";

// What the transaction in flight creates (store only) and leaves unreferenced.
struct Pending {
  std::optional<std::string> created;
  std::optional<std::string> obsolete;
  bool operator==(const Pending&) const = default;
};

// Whether `text` is 32 characters of 0-9 and a-f.
bool is_native_identifier(std::string_view text);

// The identifier of "native://" + 32 lower-case hex digits (exactly 41 bytes).
Result<std::string> parse_native_locator(std::string_view locator);

// Nothing pending (no file, or `null`), the record, or one of the journal's texts.
Result<std::optional<Pending>> read_native_pending(const std::filesystem::path& path);

// Writes `null` or the record (created first, absent as null) by atomic replacement.
Status write_native_pending(const std::filesystem::path& path, const std::optional<Pending>& pending);

}  // namespace dorv::edge
