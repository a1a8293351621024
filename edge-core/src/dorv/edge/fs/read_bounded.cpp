/*
 * Reads an open descriptor in chunks of at most 64 KiB until the limit or end of file, so no more
 * than the limit is ever buffered.
 */
#include "dorv/edge/fs/read_bounded.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace dorv::edge {

Result<std::string> read_at_most(int fd, std::size_t limit) {
  std::string bytes;
  constexpr std::size_t kChunk = 64 * 1024;
  while (bytes.size() < limit) {
    const std::size_t want = std::min(kChunk, limit - bytes.size());
    const std::size_t had = bytes.size();
    bytes.resize(had + want);
    const ssize_t n = ::read(fd, bytes.data() + had, want);
    if (n < 0) {
      bytes.resize(had);
      if (errno == EINTR) continue;
      return Err(std::string(std::strerror(errno)));
    }
    // Each chunk is cut back to what arrived; a zero-byte read marks end of file.
    bytes.resize(had + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  return bytes;
}

}  // namespace dorv::edge
