// SipHash-1-3 with 128-bit output (one compression round, three finalisation rounds), over
// the raw bytes of the input with no length prefix: the keyed hash of the embedded assets'
// perfect-hash tables.
#pragma once

#include <cstdint>
#include <string_view>

namespace dorv {

struct Hash128 {
  std::uint64_t h1;  // first output word
  std::uint64_t h2;  // second output word
};

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data);

}  // namespace dorv
