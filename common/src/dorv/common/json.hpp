// JSON helpers on nlohmann::ordered_json: objects keep their members in insertion order
// (parsed documents keep the order in which members arrived).
#pragma once

#include <nlohmann/json.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/result.hpp"

namespace dorv {

using Json = nlohmann::ordered_json;

// Compact text, as sent on the link and to the page. Invalid UTF-8 in strings is replaced
// by U+FFFD rather than throwing.
std::string to_compact(const Json& value);

// Two-space indented text, for files a person may read.
std::string to_pretty(const Json& value);

// Lenient parse: the error text is the parser's message.
Result<Json> parse_json(std::string_view text);

// Strict parse: like parse_json, but a duplicate key in any object is refused with
// "duplicate key `{}`".
Result<Json> parse_json_strict(std::string_view text);

// Parse that keeps every member of an object, also a repeated one, in arrival order, so that
// a typed reader can refuse a repeated field ("duplicate field `{}`") while a map reader takes
// the last value. Such a value is for readers only: `find`, `operator[]` and `dump` see the
// first of repeated members; give it to anything else through `collapse_repeated_members`.
// Refuses trailing text, and text nested deeper than `max_depth` (no recursion either way).
Result<Json> parse_json_keeping_repeats(std::string_view text, std::size_t max_depth = 512);

// What the lenient parse would have given: each repeated member keeps the position of its
// first occurrence and the value of its last, at every level.
void collapse_repeated_members(Json& value);

// Strict parse that also keeps integers above 2^64-1 exactly: such a number becomes a binary
// value holding its decimal digits (subtype kWideIntegerSubtype) instead of a rounded double.
// Read it with json_read's 128-bit reader. Other numbers, and the errors, are as parse_json_strict.
inline constexpr std::uint8_t kWideIntegerSubtype = 128;
Result<Json> parse_json_strict_wide(std::string_view text);

// Decimal text of a 128-bit unsigned integer.
std::string u128_text(unsigned __int128 value);

// Member access that never throws: nullptr/nullopt when absent or of another type.
const Json* json_member(const Json& object, std::string_view key);
std::optional<std::string> json_string(const Json& object, std::string_view key);
std::optional<bool> json_bool(const Json& object, std::string_view key);
std::optional<std::uint64_t> json_u64(const Json& object, std::string_view key);

// Whether `text` opens more than `limit` arrays or objects inside each other (strings
// skipped), checked before parsing outside input so that deep nesting costs no recursion.
// For valid JSON this is exactly its nesting depth; for anything else the parser decides.
bool json_nested_deeper_than(std::string_view text, std::size_t limit);

}  // namespace dorv
