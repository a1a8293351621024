// The UTF-8 checks live in common/ (the URL parser needs them too); the edge library keeps
// its names for them.
#pragma once

#include "dorv/common/utf8.hpp"

namespace dorv::edge {

using dorv::is_valid_utf8;
using dorv::utf8_lossy;

}  // namespace dorv::edge
