/*
 * Computes SipHash-1-3 with 128-bit output. State holds the four 64-bit lanes, and compress mixes
 * one little-endian 8-byte word with a single round. siphash13_128 feeds every full word, then a
 * last word carrying the tail bytes and the length, and draws the two output words from two
 * finalisation passes of three rounds each.
 */
#include "dorv/common/siphash.hpp"

#include <cstring>

namespace dorv {
namespace {

// b is one of 13, 16, 17, 21 or 32 in every call here, so neither shift reaches 64.
inline std::uint64_t rotl(std::uint64_t x, int b) { return (x << b) | (x >> (64 - b)); }

struct State {
  std::uint64_t v0, v1, v2, v3;
  void round() {
    v0 += v1; v1 = rotl(v1, 13); v1 ^= v0; v0 = rotl(v0, 32);
    v2 += v3; v3 = rotl(v3, 16); v3 ^= v2;
    v0 += v3; v3 = rotl(v3, 21); v3 ^= v0;
    v2 += v1; v1 = rotl(v1, 17); v1 ^= v2; v2 = rotl(v2, 32);
  }
  void compress(std::uint64_t m) {
    v3 ^= m;
    round();  // SipHash-1-3: one compression round
    v0 ^= m;
  }
  void finalize_rounds() { round(); round(); round(); }
  std::uint64_t word() const { return v0 ^ v1 ^ v2 ^ v3; }
};

// Reads n bytes, from 0 to 8, least significant first; with n at 0 it returns 0 without reading p.
inline std::uint64_t load_le(const unsigned char* p, std::size_t n) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < n; ++i) value |= static_cast<std::uint64_t>(p[i]) << (8 * i);
  return value;
}

}  // namespace

Hash128 siphash13_128(std::uint64_t k0, std::uint64_t k1, std::string_view data) {
  State s{k0 ^ 0x736f6d6570736575ULL, k1 ^ 0x646f72616e646f6dULL, k0 ^ 0x6c7967656e657261ULL,
          k1 ^ 0x7465646279746573ULL};
  s.v1 ^= 0xee;  // the 128-bit variant
  const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
  std::size_t full = data.size() / 8 * 8;
  for (std::size_t i = 0; i < full; i += 8) s.compress(load_le(bytes + i, 8));
  // For 11 bytes, full is 8: bytes 8 to 10 fill the low three bytes and 11 the top byte. A length
  // of 300 contributes only 300 & 0xff, which is 44.
  std::uint64_t last = load_le(bytes + full, data.size() - full) |
                       (static_cast<std::uint64_t>(data.size() & 0xff) << 56);
  s.compress(last);
  s.v2 ^= 0xee;
  s.finalize_rounds();
  std::uint64_t h1 = s.word();
  // The second word continues the same state with v1 altered; it does not start from fresh lanes.
  s.v1 ^= 0xdd;
  s.finalize_rounds();
  return Hash128{h1, s.word()};
}

}  // namespace dorv
