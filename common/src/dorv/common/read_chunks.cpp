#include "dorv/common/read_chunks.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace dorv {

Status read_chunks(int fd, const std::filesystem::path& path, const std::function<void(std::string_view)>& each) {
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Err(fmt::format("read {}: {}", path.string(), std::strerror(errno)));
    if (n == 0) return {};
    each(std::string_view(buffer, static_cast<std::size_t>(n)));
  }
}

}  // namespace dorv
