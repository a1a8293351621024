// The one compact JSON encoding of the journal: what `state.json` holds, and what every size
// limit of a record is measured on.
//
// Guarantees:
// - No whitespace, no trailing newline; strings escaped as JSON requires and nothing more
//   (`"`, `\`, the short escapes \b \f \n \r \t, other control bytes as \u00xx with lower-case
//   hex; `/` and non-ASCII are written as they are); object members in their stored order.
// - `compact_length` counts exactly the bytes `append_compact` would write for the same value,
//   without building them, so a limit test costs no copy of the record.
// - Writing refuses a string that is not well-formed UTF-8 (the text names the problem); the
//   counting functions never fail.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge::journal {

// Whether the writer checks strings for well-formed UTF-8: skipped only for values a checked
// pass (`checked_compact_length`) has already seen.
enum class Utf8Check { Verify, AlreadyVerified };

// Appends `text` as a quoted JSON string.
Status append_json_string(std::string& out, std::string_view text, Utf8Check check = Utf8Check::Verify);

// Appends the compact JSON of `value`.
Status append_compact(std::string& out, const Json& value, Utf8Check check = Utf8Check::Verify);

// Bytes of `text` as a quoted JSON string (quotes and escapes counted).
std::size_t json_string_length(std::string_view text);

// Bytes of the compact JSON of `value`.
std::size_t compact_length(const Json& value);

// The same count, refusing what `append_compact` refuses (with its text).
Result<std::size_t> checked_compact_length(const Json& value);

// The compact JSON of `value` as text (ill-formed UTF-8 replaced by U+FFFD): for digests and
// for values the program built itself.
std::string compact_text(const Json& value);

}  // namespace dorv::edge::journal
