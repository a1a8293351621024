/*
 * Locates settings files under a host root and reads them without blocking. `host_path` maps an
 * absolute path below the root, and `directory_and_ancestors` lists the directories to search from
 * the working directory upward. `read_settings_file` sorts each candidate into missing, unreadable
 * or its full text.
 */
#include "dorv/edge/acp/profile/settings_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "dorv/common/child_process.hpp"
#include "dorv/edge/fs/read_bounded.hpp"

namespace dorv::edge::acp {

namespace fs = std::filesystem;

fs::path host_path(const HostRoot& root, std::string_view absolute) {
  // `relative_path` drops the leading root, so "/etc/x" under the root "/tmp/r" becomes
  // "/tmp/r/etc/x".
  fs::path relative = fs::path(absolute).relative_path();
  return root.path / relative;
}

namespace {

// Lexically below (or equal to) `root`.
bool lies_below(const fs::path& path, const fs::path& root) {
  // Walks both paths component by component; a root with more components than `path` fails at the
  // end check.
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

std::vector<fs::path> directory_and_ancestors(const fs::path& directory, const HostRoot& root) {
  fs::path current = directory.lexically_normal();
  // Drops the empty last component that a trailing separator leaves, so "/a/b/" compares as
  // "/a/b".
  if (current.has_relative_path() && current.filename().empty()) current = current.parent_path();
  fs::path stop = root.path.lexically_normal();
  if (stop.has_relative_path() && stop.filename().empty()) stop = stop.parent_path();
  // A directory outside the host root is walked up to its own filesystem root instead. Inside it,
  // "/srv/p/q" with root "/srv" gives "/srv/p/q", "/srv/p", "/srv".
  if (!lies_below(current, stop)) stop = current.root_path();

  std::vector<fs::path> out;
  while (true) {
    out.push_back(current);
    if (current == stop || !current.has_relative_path()) break;
    fs::path parent = current.parent_path();
    // Guards relative paths, whose parent eventually becomes empty.
    if (parent == current || parent.empty()) break;
    current = std::move(parent);
  }
  return out;
}

std::variant<SettingsFileMissing, SettingsFileUnreadable, std::string> read_settings_file(const fs::path& path) {
  // Non-blocking, so that a FIFO put in a settings file's place cannot hold the check.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    if (errno == ENOENT) return SettingsFileMissing{};
    return SettingsFileUnreadable{};
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return SettingsFileUnreadable{};
  // Reading one byte past the limit is how an oversized file is told apart from one exactly at the
  // limit.
  auto text = read_small_file_capped(fd.get(), kMaxSettingsFileBytes + 1);
  if (!text || text->size() > kMaxSettingsFileBytes) return SettingsFileUnreadable{};
  return std::move(*text);
}

}  // namespace dorv::edge::acp
