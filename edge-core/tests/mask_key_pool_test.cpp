// The link's mask keys come from a pool refilled from the generator: keys handed out across
// refills, in batches of any size, are never the pool's earlier bytes again.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dorv/edge/ws/client_frames.hpp"

namespace dorv::edge::ws {
namespace {

// 2,048 keys fill one pool: a batch lying across a refill, one larger than a whole pool, and
// single keys all come out, and no pool-sized stretch repeats the one before it (as reading
// the same bytes twice without a refill would).
TEST(MaskKeyPool, KeysAcrossRefillsAreFresh) {
  MaskKeyPool pool;
  std::vector<MaskKey> keys;
  for (std::size_t batch : {1u, 2000u, 100u, 5000u, 1u, 1u, 3000u}) {
    std::vector<MaskKey> part(batch);
    ASSERT_TRUE(pool.take(part));
    keys.insert(keys.end(), part.begin(), part.end());
  }
  constexpr std::size_t kPoolKeys = 2048;
  ASSERT_GT(keys.size(), 4 * kPoolKeys);
  for (std::size_t start = 0; start + 2 * kPoolKeys <= keys.size(); start += 509) {
    EXPECT_NE(std::memcmp(keys.data() + start, keys.data() + start + kPoolKeys, kPoolKeys * sizeof(MaskKey)), 0)
        << "keys " << start << " and " << start + kPoolKeys;
  }
  std::vector<MaskKey> none;
  EXPECT_TRUE(pool.take(none));
}

}  // namespace
}  // namespace dorv::edge::ws
