// The kernel's random source for the coding-agent runtime (result identities, restart
// jitter), behind a function type so that a test can make it fail or give fixed bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "dorv/common/result.hpp"

namespace dorv::edge::acp {

// Fills the span completely or fails with the system's error text.
using RandomFill = std::function<Status(std::span<std::uint8_t>)>;

// getrandom(2), retried when interrupted.
Status system_random_fill(std::span<std::uint8_t> bytes);

}  // namespace dorv::edge::acp
