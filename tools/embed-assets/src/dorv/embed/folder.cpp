/*
 * Collects the files of a front-end folder by walking it recursively and keying each regular file
 * by its "/"-joined path below the folder. A `Walker` carries the canonical root, the growing file
 * list and the stack of canonical folders on the current descent path, which `visit` uses to
 * detect link loops. Symbolic links are resolved with `fs::canonical` and refused when the result
 * lies outside the root. `collect_front_end` validates and canonicalises the folder, seeds that
 * stack with the root, then sorts the keys and requires a top-level "/index.html".
 * `read_whole_file` reads a file's bytes through POSIX `open`/`read`.
 */
#include "dorv/embed/folder.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace dorv::embed {
namespace fs = std::filesystem;

namespace {

// Compares whole components rather than characters, so for root "/a/b" the path "/a/bc" is outside
// ("b" differs from "bc"), while the root itself counts as inside.
bool is_inside(const fs::path& root, const fs::path& path) {
  // Both canonical: `path` is inside when `root` is a prefix of it, component by component.
  auto [root_end, path_it] = std::mismatch(root.begin(), root.end(), path.begin(), path.end());
  return root_end == root.end();
}

// Files are appended in directory-iteration order; only `collect_front_end` sorts them.
struct Walker {
  fs::path root;          // canonical
  std::string shown;      // the folder as the user named it, for messages
  std::vector<SourceFile> files;
  std::vector<fs::path> open_folders;  // canonical folders on the current path (loop guard)

  // `prefix` is the key of `dir`, "" for the root, so top-level files get keys like "/index.html".
  // `increment(ec)` ends the loop on failure, which is why `ec` is checked again after it.
  Status walk(const fs::path& dir, const std::string& prefix) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return Err(fmt::format("cannot read folder `{}`: {}", dir.string(), ec.message()));
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      const fs::directory_entry& entry = *it;
      const std::string key = prefix + "/" + entry.path().filename().string();
      DORV_TRY(visit(entry.path(), key));
    }
    if (ec) return Err(fmt::format("cannot read folder `{}`: {}", dir.string(), ec.message()));
    return {};
  }

  // `symlink_status` does not follow the link, so a link is seen as a link. Its target is resolved
  // completely and must lie inside the root. A file reached through a link keeps the link's name
  // as key but records the resolved path to read from.
  Status visit(const fs::path& path, const std::string& key) {
    std::error_code ec;
    const fs::file_status link_status = fs::symlink_status(path, ec);
    if (ec) return Err(fmt::format("cannot inspect `{}`: {}", path.string(), ec.message()));
    fs::path real = path;
    if (fs::is_symlink(link_status)) {
      real = fs::canonical(path, ec);
      if (ec) return Err(fmt::format("`{}` is a broken link in the front-end folder: {}", key, ec.message()));
      if (!is_inside(root, real)) {
        return Err(fmt::format("`{}` is a link that leaves the front-end folder `{}` (it points to `{}`)",
                               key, shown, real.string()));
      }
    }
    const fs::file_status status = fs::status(real, ec);
    if (ec) return Err(fmt::format("cannot inspect `{}`: {}", path.string(), ec.message()));
    if (fs::is_directory(status)) {
      const fs::path canonical = fs::canonical(real, ec);
      if (ec) return Err(fmt::format("cannot resolve `{}`: {}", path.string(), ec.message()));
      // Only folders on the current descent path are pushed, and they are popped afterwards. A
      // folder reached by two separate links is therefore walked twice under two keys, but one
      // that leads back to an ancestor is refused.
      if (std::find(open_folders.begin(), open_folders.end(), canonical) != open_folders.end()) {
        return Err(fmt::format("`{}` is a link loop in the front-end folder", key));
      }
      open_folders.push_back(canonical);
      DORV_TRY(walk(real, key));
      open_folders.pop_back();
      return {};
    }
    if (!fs::is_regular_file(status)) {
      return Err(fmt::format("`{}` in the front-end folder is neither a file nor a folder", key));
    }
    files.push_back(SourceFile{key, real});
    return {};
  }
};

}  // namespace

// `fs::status` follows links, and any error while inspecting is reported as "does not exist". The
// root goes onto `open_folders` first, so a link back to the root is a loop.
Result<std::vector<SourceFile>> collect_front_end(const fs::path& folder) {
  const std::string shown = folder.string();
  std::error_code ec;
  const fs::file_status status = fs::status(folder, ec);
  if (ec || !fs::exists(status)) return Err(fmt::format("front-end folder `{}` does not exist", shown));
  if (!fs::is_directory(status)) return Err(fmt::format("front-end folder `{}` is not a folder", shown));
  Walker walker;
  walker.root = fs::canonical(folder, ec);
  if (ec) return Err(fmt::format("cannot resolve front-end folder `{}`: {}", shown, ec.message()));
  walker.shown = shown;
  walker.open_folders.push_back(walker.root);
  DORV_TRY(walker.walk(walker.root, ""));

  std::vector<SourceFile> files = std::move(walker.files);
  if (files.empty()) return Err(fmt::format("front-end folder `{}` holds no files", shown));
  // `std::string` compares bytewise, so "/Z.js" sorts before "/a.js".
  std::sort(files.begin(), files.end(), [](const SourceFile& a, const SourceFile& b) { return a.key < b.key; });
  // Only the top-level page counts; "/sub/index.html" does not satisfy this.
  const bool has_index = std::any_of(files.begin(), files.end(), [](const SourceFile& f) { return f.key == "/index.html"; });
  if (!has_index) return Err(fmt::format("front-end folder `{}` has no index.html", shown));
  return files;
}

// Reads in 64 KiB chunks until `read` returns 0, so an empty file gives an empty string.
// Interrupted reads are retried. `errno` is saved before `close`, which may overwrite it.
Result<std::string> read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Err(fmt::format("cannot read `{}`: {}", path.string(), std::strerror(errno)));
  std::string data;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return Err(fmt::format("cannot read `{}`: {}", path.string(), std::strerror(err)));
    }
    if (n == 0) break;
    data.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace dorv::embed
