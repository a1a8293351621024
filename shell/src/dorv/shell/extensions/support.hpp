// Small helpers shared by the shell's extensions: reading a call's arguments, running a
// desktop helper program with a time limit, and the user's XDG folders.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"
#include "dorv/shell/ipc.hpp"

namespace dorv::shell::ext {

// The call's JSON object of arguments; an error when the page sent bytes or no object.
Result<const Json*> args_object(const InvokeRequest& request);
// A required text argument ("missing required key {}", "key {} must be a string").
Result<std::string> string_arg(const Json& args, std::string_view key);
// An optional text argument: nothing when absent or null, an error for another kind.
Result<std::optional<std::string>> optional_string_arg(const Json& args, std::string_view key);
// An optional boolean argument (absent or null: `fallback`).
Result<bool> bool_arg(const Json& args, std::string_view key, bool fallback);

// Runs `argv` (argv[0] looked up on PATH) with standard input and output on /dev/null and
// waits at most `limit`; a program that overstays is killed. Answers its exit status.
Result<int> run_program(const std::vector<std::string>& argv,
                        std::chrono::milliseconds limit = std::chrono::seconds(20));

// The user's XDG data folder: XDG_DATA_HOME when absolute, else ".local/share" in the home
// folder (HOME, else the password database); nothing when neither is known.
std::optional<std::filesystem::path> xdg_data_home();
// The user's home folder (HOME when absolute, else the password database).
std::optional<std::filesystem::path> home_dir();
// The running program's path (/proc/self/exe).
Result<std::filesystem::path> current_exe();

// The AppImage file this program runs from: APPIMAGE names an existing absolute file and the
// executable lies inside an AppImage mount ("{TMPDIR or /tmp}/.mount_…"). Nothing otherwise.
std::optional<std::filesystem::path> running_appimage();

}  // namespace dorv::shell::ext
