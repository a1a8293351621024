#include "brand/picked_paths.hpp"

#include <fmt/format.h>

#include <filesystem>

#include "dorv/common/json_read.hpp"

namespace dorv::app {

namespace fs = std::filesystem;

void PickedPaths::insert(std::string canonical_path) {
  std::lock_guard lock(mutex_);
  paths_.insert(std::move(canonical_path));
}

bool PickedPaths::contains(std::string_view canonical_path) const {
  std::lock_guard lock(mutex_);
  return paths_.find(canonical_path) != paths_.end();
}

std::size_t PickedPaths::size() const {
  std::lock_guard lock(mutex_);
  return paths_.size();
}

Result<PickedFile> pick_registry_register(PickedPaths& registry, std::string_view path) {
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(path), error);
  if (error) return Err(fmt::format("register {}: canonicalize: {}", path, error.message()));
  PickedFile file;
  file.path = canonical.string();
  file.name = canonical.has_filename() ? canonical.filename().string() : file.path;
  registry.insert(file.path);
  return file;
}

Result<std::string> picked_path_gate(std::string_view path, const PickedPaths& registry) {
  std::error_code error;
  fs::path canonical = fs::canonical(fs::path(path), error);
  if (error) return Err(fmt::format("brand_upload: canonicalize {}: {}", path, error.message()));
  if (!registry.contains(canonical.string()))
    return Err(fmt::format("brand_upload: path not picked via brand_pick_files: {}", path));
  return canonical.string();
}

std::string write_picked_files(const std::vector<PickedFile>& files) {
  Json array = Json::array();
  for (const auto& file : files) array.push_back(Json{{"path", file.path}, {"name", file.name}});
  return to_compact(array);
}

Result<PickFilter> PickFilter::from_json(const Json& json) {
  using namespace dorv::json_read;
  static constexpr Field kFields[] = {
      field<&PickFilter::name>("name"),
      field<&PickFilter::extensions>("extensions"),
  };
  return read_record<PickFilter>(json, RecordShape{"PickFilter"}, kFields);
}

}  // namespace dorv::app
