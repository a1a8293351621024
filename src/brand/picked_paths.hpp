// The registry of files the front end may read or upload through the brand bridge: the
// paths the user picked or dropped and the recordings the upload queue released. Paths are
// kept in canonical form (absolute, no "." or "..", symbolic links resolved) and only grow
// for the life of the process. The shell keeps the one registry as managed state; every
// method is safe from any thread.
#pragma once

#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::app {

class PickedPaths {
 public:
  // Adds a canonical path; false when it was there already.
  bool add(const std::filesystem::path& canonical);
  // Whether this canonical path was registered.
  bool contains(const std::filesystem::path& canonical) const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string> paths_;
};

// A registered file as the front end sees it.
struct PickedFile {
  std::string path;  // the canonical path
  std::string name;  // its file name, or the whole path when it has none
};

// Canonicalises `path` and registers it. Error: "register {}: canonicalize: {}".
Result<PickedFile> pick_registry_register(PickedPaths& registry, const std::filesystem::path& path);

// [{"path","name"}, …] in list order.
Json picked_files_json(const std::vector<PickedFile>& files);
// The compact JSON text of `picked_files_json`.
std::string write_picked_files(const std::vector<PickedFile>& files);

}  // namespace dorv::app
