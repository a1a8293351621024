#include <gtest/gtest.h>

#include "dorv/common/siphash.hpp"

namespace dorv {
namespace {

// The perfect-hash slot of the embedded assets: (d2 + f1*d1 + f2) mod 2^32 mod n.
std::size_t slot(std::uint64_t key, const std::pair<std::uint32_t, std::uint32_t>* d, std::size_t nd,
                 std::size_t n, std::string_view s) {
  auto h = siphash13_128(0, key, s);
  auto g = static_cast<std::uint32_t>(h.h1 >> 32);
  auto f1 = static_cast<std::uint32_t>(h.h1);
  auto f2 = static_cast<std::uint32_t>(h.h2);
  auto [d1, d2] = d[g % nd];
  return static_cast<std::uint32_t>(d2 + f1 * d1 + f2) % n;
}

TEST(SipHash13, PublishedPageTableLayout) {
  std::pair<std::uint32_t, std::uint32_t> d[] = {{0, 0}};
  EXPECT_EQ(slot(0x3a55cde48e4e284eULL, d, 1, 2, "/recorder-bar.html"), 0u);
  EXPECT_EQ(slot(0x3a55cde48e4e284eULL, d, 1, 2, "/index.html"), 1u);
}

}  // namespace
}  // namespace dorv
