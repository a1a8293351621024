/*
 * Computes a directory's identity by resolving its real path and reading type, device, inode and
 * birth time in one statx call. It builds the list for the working directory followed by the
 * additional ones. A freshly computed list is compared with a recorded one position by position,
 * with path texts treated as equal when their components match.
 */
#include "dorv/edge/acp/agent/roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <system_error>

#include <fmt/format.h>

namespace dorv::edge::acp {

namespace {

// The platform's message for an errno value.
std::string system_text(int error) { return std::system_category().message(error); }

// The components as the platform's path type reads them: the root, then every named part;
// empty parts (repeated or trailing separators) and "." after the first part are dropped.
std::vector<std::string_view> path_components(std::string_view text) {
  // Examples: "/a//b/./c/" gives "/", "a", "b", "c"; "./x" gives ".", "x"; "a/./b" gives "a", "b";
  // "" gives no components.
  std::vector<std::string_view> out;
  std::size_t at = 0;
  if (text.starts_with('/')) out.push_back(text.substr(0, 1));
  bool first = true;
  // Using `<=` reads the part after the last separator; each pass moves past a separator, ending
  // at size + 1.
  while (at <= text.size()) {
    std::size_t end = text.find('/', at);
    if (end == std::string_view::npos) end = text.size();
    std::string_view part = text.substr(at, end - at);
    if (!part.empty()) {
      // A leading "." of a relative path is kept; any other "." is no component.
      if (part != "." || (first && out.empty())) out.push_back(part);
      first = false;
    }
    at = end + 1;
  }
  return out;
}

}  // namespace

Result<Identity> directory_identity(const std::string& path) {
  // realpath with a null buffer allocates the result, which the unique_ptr frees with std::free.
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  // errno is read at once after the failed call, before anything else can change it.
  if (!resolved) return Err(fmt::format("acp_session_identity_changed: cannot resolve directory: {}", system_text(errno)));
  // One statx call: the type, device, inode and birth time of the same directory.
  struct statx info {};
  // The statx runs on the resolved path, so type, device and inode describe the directory the
  // links lead to.
  if (::statx(AT_FDCWD, resolved.get(), 0, STATX_TYPE | STATX_INO | STATX_BTIME, &info) != 0) {
    return Err(fmt::format("acp_session_identity_changed: cannot inspect directory: {}", system_text(errno)));
  }
  if (!S_ISDIR(info.stx_mode)) return Err(std::string(kRootNotADirectory));
  // The path is kept exactly as supplied and the canonical path as resolved; the device number is
  // rebuilt from its major and minor parts.
  Identity identity{path, resolved.get(), static_cast<std::uint64_t>(makedev(info.stx_dev_major, info.stx_dev_minor)),
                    static_cast<std::uint64_t>(info.stx_ino), std::nullopt};
  if ((info.stx_mask & STATX_BTIME) != 0) {
    // Example: tv_sec 2 and tv_nsec 5 give 2000000005 ns.
    identity.birth_ns = static_cast<std::uint64_t>(info.stx_btime.tv_sec) * 1'000'000'000u + info.stx_btime.tv_nsec;
  }
  return identity;
}

Result<std::vector<Identity>> directory_identities(const std::string& cwd, const std::vector<std::string>& additional) {
  std::vector<Identity> out;
  // One slot for the working directory plus one for each additional directory.
  out.reserve(additional.size() + 1);
  out.push_back(DORV_TRY(directory_identity(cwd)));
  for (const auto& directory : additional) out.push_back(DORV_TRY(directory_identity(directory)));
  return out;
}

bool same_path_components(std::string_view a, std::string_view b) { return path_components(a) == path_components(b); }

Status check_roots_unchanged(const std::string& cwd, const std::vector<std::string>& additional,
                             const std::vector<Identity>& recorded) {
  auto current = directory_identities(cwd, additional);
  if (!current) return Err(current.error());
  // A directory added or removed since recording changes the count and so counts as changed.
  if (current->size() != recorded.size()) return Err(std::string(kRootChanged));
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    const Identity& now = (*current)[i];
    const Identity& then = recorded[i];
    // Birth times count only when both identities carry one; a file system that reports none falls
    // back to device and inode alone.
    const bool reborn = now.birth_ns && then.birth_ns && *now.birth_ns != *then.birth_ns;
    if (now.device != then.device || now.inode != then.inode || reborn || !same_path_components(now.path, then.path) ||
        !same_path_components(now.canonical, then.canonical)) {
      return Err(std::string(kRootChanged));
    }
  }
  return {};
}

}  // namespace dorv::edge::acp
