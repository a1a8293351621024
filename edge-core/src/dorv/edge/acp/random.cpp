/*
 * Fills a buffer from the kernel's random source. It loops because getrandom may return fewer
 * bytes than asked, and it restarts reads that a signal interrupted.
 */
#include "dorv/edge/acp/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace dorv::edge::acp {

Status system_random_fill(std::span<std::uint8_t> bytes) {
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace dorv::edge::acp
