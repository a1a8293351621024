#include "brand/picked_paths.hpp"

#include <fmt/format.h>

namespace dorv::app {

bool PickedPaths::add(const std::filesystem::path& canonical) {
  std::lock_guard lock(mutex_);
  return paths_.insert(canonical.string()).second;
}

bool PickedPaths::contains(const std::filesystem::path& canonical) const {
  std::lock_guard lock(mutex_);
  return paths_.contains(canonical.string());
}

Result<PickedFile> pick_registry_register(PickedPaths& registry, const std::filesystem::path& path) {
  std::error_code ec;
  auto canonical = std::filesystem::canonical(path, ec);
  if (ec) return Err(fmt::format("register {}: canonicalize: {}", path.string(), ec.message()));
  registry.add(canonical);
  auto name = canonical.filename().string();
  return PickedFile{canonical.string(), name.empty() ? canonical.string() : name};
}

Json picked_files_json(const std::vector<PickedFile>& files) {
  Json out = Json::array();
  for (const auto& file : files) out.push_back(Json{{"path", file.path}, {"name", file.name}});
  return out;
}

std::string write_picked_files(const std::vector<PickedFile>& files) {
  return to_compact(picked_files_json(files));
}

}  // namespace dorv::app
