// The identity of a session's project directories (its roots): the working directory first,
// then each additional directory in the order given. A conversation never resumes against a
// root that was moved, replaced or re-pointed since its session was opened.
//
// Guarantees:
// - An identity is taken from the directory as it is now: real-path resolution (every link
//   followed), then the device and inode of the resolved directory. Nothing is cached.
// - A root counts as the same directory only while its path text, its canonical path, its
//   device and its inode are all unchanged: a directory removed and made again under the same
//   name or a link pointed elsewhere (new canonical path) is "changed". File systems such as
//   ext4 and tmpfs give a removed directory's inode number to the next one made, so the
//   directory's birth time, where the file system reports one, is compared too.
// - Path texts are compared component by component: repeated or trailing separators and an
//   interior "." make no difference, any other difference does.
// - Every failure is a text beginning "acp_session_identity_changed:"; no partial list is
//   ever returned. Blocking file-system calls, no locks, no side effects.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::edge::acp {

struct Identity {
  std::string path;       // the root exactly as supplied
  std::string canonical;  // after full resolution
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // Nanoseconds since the epoch at which the directory was made (statx), when reported. Two
  // identities that both carry one must agree on it.
  std::optional<std::uint64_t> birth_ns;
  bool operator==(const Identity&) const = default;
};

inline constexpr std::string_view kRootChanged =
    "acp_session_identity_changed: a project directory changed; close and explicitly reopen the conversation";
inline constexpr std::string_view kRootNotADirectory = "acp_session_identity_changed: root is not a directory";

// "acp_session_identity_changed: cannot resolve directory: {}" / "… cannot inspect directory: {}"
// with the system's text, or "… root is not a directory".
Result<Identity> directory_identity(const std::string& path);

// The cwd first, then each additional directory; the first failure is the result.
Result<std::vector<Identity>> directory_identities(const std::string& cwd, const std::vector<std::string>& additional);

// Whether two path texts name the same components.
bool same_path_components(std::string_view a, std::string_view b);

// The roots computed again and compared with `recorded`; a failure to compute is returned
// unchanged, any difference is `kRootChanged`.
Status check_roots_unchanged(const std::string& cwd, const std::vector<std::string>& additional,
                             const std::vector<Identity>& recorded);

}  // namespace dorv::edge::acp
