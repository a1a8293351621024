// A quick way to the document of well-formed JSON text, for the parse that keeps repeated
// members (json.hpp).
//
// Why: the JSON library's lexer reads one character at a time through an adapter and keeps a
// copy of every token for its messages; on a document of tens of MiB (the agent journal) that
// is most of the cost of a load. This builder reads straight from the text instead.
//
// Guarantees:
// - It only ever answers for text the library's parser accepts, and then with the very value
//   that parser builds (numbers of the same kind and value, strings byte for byte, members in
//   arrival order, repeated members kept). It answers nothing (std::nullopt) for anything it
//   does not build that way: text with an error, a byte order mark, nesting deeper than
//   `max_depth`, an integer that does not fit 64 bits, a number too large for a double. The
//   caller then runs the library's parser, whose result and error texts stay the only ones.
// - No recursion: containers are tracked on a stack of their own.
// - `consumed`, when given, is told now and then how many leading bytes of the text will not be
//   looked at again (each time at least kJsonConsumedStep more), so that the owner of a large text
//   can let go of it while the tree grows.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "dorv/common/json.hpp"
#include "dorv/common/json_large.hpp"

namespace dorv::detail {

std::optional<Json> fast_dom_keeping_repeats(std::string_view text, std::size_t max_depth,
                                             const std::function<void(std::size_t)>& consumed = {});

}  // namespace dorv::detail
