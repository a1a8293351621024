#include "brand/picked_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>

#include "dorv/common/utf8.hpp"

namespace dorv::app {

namespace fs = std::filesystem;

bool PickedPaths::add(const fs::path& canonical) {
  std::lock_guard lock(mutex_);
  return paths_.insert(canonical.native()).second;
}

bool PickedPaths::contains(const fs::path& canonical) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(canonical.native());
}

Result<PickedFile> pick_registry_register(PickedPaths& registry, const fs::path& path) {
  std::error_code ec;
  auto canonical = fs::canonical(path, ec);
  if (ec) return Err(fmt::format("register {}: canonicalize: {}", utf8_lossy(path.native()), ec.message()));
  registry.add(canonical);
  auto name = canonical.filename().native();
  return PickedFile{utf8_lossy(canonical.native()), utf8_lossy(name.empty() ? canonical.native() : name)};
}

Result<fs::path> picked_path_gate(const PickedPaths& registry, std::string_view path) {
  std::error_code ec;
  auto canonical = fs::canonical(fs::path(std::string(path)), ec);
  if (ec) return Err(fmt::format("brand_upload: canonicalize {}: {}", utf8_lossy(path), ec.message()));
  if (!registry.contains(canonical)) {
    return Err(fmt::format("brand_upload: path not picked via brand_pick_files: {}", utf8_lossy(path)));
  }
  return canonical;
}

Json picked_files_json(const std::vector<PickedFile>& files) {
  Json out = Json::array();
  for (const auto& file : files) out.push_back(Json{{"path", file.path}, {"name", file.name}});
  return out;
}

std::string write_picked_files(const std::vector<PickedFile>& files) {
  return to_compact(picked_files_json(files));
}

Result<std::string> read_regular_file_bounded(const fs::path& path, std::uint64_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Err(std::strerror(errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_on_exit{fd};
  struct stat info {};
  if (::fstat(fd, &info) != 0) return Err(std::strerror(errno));
  if (!S_ISREG(info.st_mode)) return Err("not a regular file");

  const std::uint64_t bound = max_bytes + 1;
  std::string bytes;
  // The size is a hint (the file may grow or shrink while read); the bound is what holds.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(static_cast<std::uint64_t>(info.st_size) + 1, bound)));
  std::size_t filled = 0;
  while (filled < bound) {
    if (filled == bytes.size()) bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(bound, bytes.size() * 2 + 65'536)));
    ssize_t n = ::read(fd, bytes.data() + filled, bytes.size() - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(std::strerror(errno));
    }
    if (n == 0) break;
    filled += static_cast<std::size_t>(n);
  }
  bytes.resize(filled);
  return bytes;
}

}  // namespace dorv::app
