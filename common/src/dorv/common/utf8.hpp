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
// refuse) to `out`, a string of char whatever its allocator (a wiping buffer too).
template <class Text>
void append_utf8(Text& out, char32_t code_point) {
  if (code_point < 0x80) {
    out.push_back(static_cast<char>(code_point));
  } else if (code_point < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code_point >> 6)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else if (code_point < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code_point >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code_point >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code_point >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code_point & 0x3F)));
  }
}

}  // namespace dorv
