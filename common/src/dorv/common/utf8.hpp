// UTF-8 checks for bytes that come from outside (environment variables, child output, file
// names): the program treats text as UTF-8 and either refuses other bytes or replaces them.
#pragma once

#include <string>
#include <string_view>

namespace dorv {

// True when `bytes` is well-formed UTF-8 (no overlongs, surrogates or values past U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The length (1 to 4) of the well-formed sequence that starts at byte `i` of `bytes`, or the
// negated length (at least 1) of the maximal ill-formed subpart there.
int utf8_sequence_at(std::string_view bytes, std::size_t i);

// `bytes` with every ill-formed sequence replaced by U+FFFD, one per maximal ill-formed
// subpart (the usual "replacement character" rule).
std::string utf8_lossy(std::string_view bytes);

// Appends the UTF-8 encoding of `code_point` (at most U+10FFFF; a surrogate is the caller's to
// refuse) to `out`.
void append_utf8(std::string& out, char32_t code_point);

}  // namespace dorv
