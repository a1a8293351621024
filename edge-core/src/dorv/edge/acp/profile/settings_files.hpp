// Reading the settings files that the auth-profile checks inspect, and where they look for
// them outside their inputs.
//
// The checks read files of the profile directory, of the session's working directory and its
// ancestors, and one system-wide file. The ancestors and the system-wide file lie under a
// `HostRoot` ("/" in the program), so that tests can give the checks a root of their own
// instead of the machine's.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dorv::edge::acp {

struct HostRoot {
  std::filesystem::path path{"/"};
};

// `absolute` ("/etc/…") below the root.
std::filesystem::path host_path(const HostRoot& root, std::string_view absolute);

// `directory`, then each of its ancestors, up to and including the root: the host root when
// `directory` lies below it, else "/".
std::vector<std::filesystem::path> directory_and_ancestors(const std::filesystem::path& directory,
                                                           const HostRoot& root);

// A settings file larger than this is not read (it counts as one that cannot be inspected).
inline constexpr std::size_t kMaxSettingsFileBytes = 16 * 1024 * 1024;

struct SettingsFileMissing {};
struct SettingsFileUnreadable {};
// The whole text of a settings file; missing only when it does not exist. A directory, a FIFO
// or any other non-regular file, a read error or a file past the size limit is unreadable;
// nothing blocks.
std::variant<SettingsFileMissing, SettingsFileUnreadable, std::string> read_settings_file(
    const std::filesystem::path& path);

}  // namespace dorv::edge::acp
