#include "dorv/embed/phf.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <numeric>
#include <random>
#include <set>

#include "dorv/common/siphash.hpp"

namespace dorv::embed {
namespace {

constexpr int kAttempts = 100;

struct KeyHash {
  std::uint32_t g, f1, f2;
};

std::uint32_t slot_of(const KeyHash& h, shell::Displacement d, std::size_t slots) {
  const std::uint32_t mixed = d.d2 + h.f1 * d.d1 + h.f2;  // wraps: mod 2^32
  return static_cast<std::uint32_t>(mixed % slots);
}

// One attempt with one hash key; nullopt when some bucket finds no free displacement.
std::optional<PhfLayout> try_layout(std::span<const std::string> keys, std::uint64_t hash_key) {
  const std::size_t n = keys.size();
  const std::size_t pair_count = (n + kKeysPerPair - 1) / kKeysPerPair;

  std::vector<KeyHash> hashes(n);
  std::vector<std::vector<std::size_t>> buckets(pair_count);
  for (std::size_t i = 0; i < n; ++i) {
    const Hash128 h = siphash13_128(0, hash_key, keys[i]);
    hashes[i] = {static_cast<std::uint32_t>(h.h1 >> 32), static_cast<std::uint32_t>(h.h1),
                 static_cast<std::uint32_t>(h.h2)};
    buckets[hashes[i].g % pair_count].push_back(i);
  }
  // The fullest buckets are placed first, while most slots are still free.
  std::vector<std::size_t> order(pair_count);
  std::iota(order.begin(), order.end(), 0);
  std::stable_sort(order.begin(), order.end(),
                   [&](std::size_t a, std::size_t b) { return buckets[a].size() > buckets[b].size(); });

  PhfLayout layout;
  layout.hash_key = hash_key;
  layout.displacements.assign(pair_count, shell::Displacement{0, 0});
  constexpr std::size_t kFree = static_cast<std::size_t>(-1);
  layout.slot_keys.assign(n, kFree);

  // `tried` marks slots taken by the bucket under test, stamped with the try's number so that
  // it needs no clearing between tries.
  std::vector<std::uint64_t> tried(n, 0);
  std::uint64_t stamp = 0;
  std::vector<std::uint32_t> slots;
  for (const std::size_t b : order) {
    const std::vector<std::size_t>& bucket = buckets[b];
    if (bucket.empty()) continue;
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        ++stamp;
        slots.clear();
        bool fits = true;
        for (const std::size_t key : bucket) {
          const std::uint32_t slot = slot_of(hashes[key], {d1, d2}, n);
          if (layout.slot_keys[slot] != kFree || tried[slot] == stamp) {
            fits = false;
            break;
          }
          tried[slot] = stamp;
          slots.push_back(slot);
        }
        if (!fits) continue;
        for (std::size_t i = 0; i < bucket.size(); ++i) layout.slot_keys[slots[i]] = bucket[i];
        layout.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return std::nullopt;
  }
  return layout;
}

}  // namespace

Result<PhfLayout> build_phf(std::span<const std::string> keys, std::uint64_t seed) {
  if (keys.empty()) return Err("a perfect-hash table needs at least one key");
  std::set<std::string_view> seen;
  for (const std::string& key : keys) {
    if (!seen.insert(key).second) return Err(fmt::format("key `{}` occurs twice", key));
  }
  // std::mt19937_64 is fully specified, so the hash keys are the same on every platform.
  std::mt19937_64 random(seed);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (auto layout = try_layout(keys, random())) return std::move(*layout);
  }
  return Err(fmt::format("no perfect-hash layout found for {} keys in {} attempts", keys.size(), kAttempts));
}

}  // namespace dorv::embed
