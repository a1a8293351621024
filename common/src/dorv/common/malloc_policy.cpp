#include "dorv/common/malloc_policy.hpp"

#include <malloc.h>

namespace dorv {

void keep_large_blocks_unpooled() {
  // glibc's default threshold; setting it at all is what stops the adjustment.
  constexpr int kDefaultMapThreshold = 128 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kDefaultMapThreshold);
}

}  // namespace dorv
