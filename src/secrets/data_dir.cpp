/*
 * Maps the app's data directory to the secret folder, replacing a failed lookup with one fixed
 * error.
 */
#include "secrets/data_dir.hpp"

#include "lib/setup.hpp"

namespace dorv::app {

Result<std::filesystem::path> secret_data_dir(const shell::AppHandle& app) {
  auto dir = resolve_app_data_dir(app);
  if (!dir) return Err(std::string(kSecretDataDirUnavailable));
  return std::move(*dir);
}

}  // namespace dorv::app
