// Where the secret catalog and the native vault keep their files: the application's local
// data folder, resolved through the shell like every other data file of the program.
#pragma once

#include <filesystem>
#include <string_view>

#include "dorv/common/result.hpp"
#include "dorv/shell/app.hpp"

namespace dorv::app {

inline constexpr std::string_view kSecretDataDirUnavailable = "secret data directory unavailable";

// The folder (not created here: the store creates it under its lock), or
// "secret data directory unavailable".
Result<std::filesystem::path> secret_data_dir(const shell::AppHandle& app);

}  // namespace dorv::app
