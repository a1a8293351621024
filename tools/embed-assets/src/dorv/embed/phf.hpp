// The search for a perfect-hash layout (CHD: hash, displace and compress) over a set of keys,
// for the lookup of the embedded tables: one slot per key, found with one SipHash-1-3, one
// displacement pair and one comparison.
//
// The search is deterministic: hash keys come from a generator seeded with `seed`, so the
// same keys and seed give the same layout on every machine.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/shell/asset_table.hpp"

namespace dorv::embed {

// Keys per displacement pair: about five keys share a pair.
inline constexpr std::size_t kKeysPerPair = 5;

struct PhfLayout {
  std::uint64_t hash_key = 0;
  std::vector<shell::Displacement> displacements;  // ceil(keys / kKeysPerPair) pairs
  std::vector<std::size_t> slot_keys;              // slot -> index into the keys given
};

// Finds a layout with exactly one slot per key. Fails for repeated keys and when no hash key
// of the bounded number of attempts works (which does not happen for distinct keys).
Result<PhfLayout> build_phf(std::span<const std::string> keys, std::uint64_t seed);

}  // namespace dorv::embed
