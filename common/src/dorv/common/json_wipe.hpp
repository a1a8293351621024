// Zeroing a JSON document that held credentials (a request's arguments), before its memory
// goes back to the allocator.
#pragma once

#include "dorv/common/json.hpp"

namespace dorv {

// Zeroes every string and byte array in `value`, at every level, and leaves `value` null.
// Object member names stay as they were: the library keeps them constant, and they name
// arguments, headers and variables rather than hold their values.
void wipe_json(Json& value) noexcept;

}  // namespace dorv
