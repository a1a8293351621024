// Parsing a large JSON text that its owner lets go of while the tree grows, so that the text
// and the tree made of it are never both held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string_view>

#include "dorv/common/json.hpp"

namespace dorv {

// How often the parse below reports its progress: each time at least this many bytes further.
inline constexpr std::size_t kJsonConsumedStep = 4 * 1024 * 1024;

// `parse_json_keeping_repeats` for text that its owner releases as it is read: `consumed(n)`
// says now and then that the first n bytes will not be looked at again. Answers only for text
// that parse reads as it is (nullopt for an error, and for the few well-formed texts it leaves
// to the JSON library); for those, call `parse_json_keeping_repeats` on the whole text again.
std::optional<Json> parse_well_formed_json_keeping_repeats(std::string_view text, std::size_t max_depth,
                                                           const std::function<void(std::size_t)>& consumed);

}  // namespace dorv
