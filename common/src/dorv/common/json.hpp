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
