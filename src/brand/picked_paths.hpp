// `PickedPaths`: the registry of canonical file paths that the front end may read or upload
// through the brand bridge — files the user picked or dropped, and recordings the upload
// queue released. Paths are only ever added; the set lives in memory for the process's
// lifetime as the shell's managed state (`app->state<PickedPaths>()`). Thread-safe.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/common/result.hpp"

namespace dorv::app {

class PickedPaths {
 public:
  // Adds a canonical path; no change when it is already there.
  void insert(std::string canonical_path);
  // Whether the canonical path was registered (compared as exact bytes).
  bool contains(std::string_view canonical_path) const;
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::set<std::string, std::less<>> paths_;
};

// What the web app is told about one registered file.
struct PickedFile {
  std::string path;  // the canonical path
  std::string name;  // its final component, or the whole path when it has none
};

// Canonicalises `path` (the file must exist) and registers it.
// Error: "register {}: canonicalize: {}" (the path as given, the OS error).
Result<PickedFile> pick_registry_register(PickedPaths& registry, std::string_view path);

// The canonical form of `path` when it was registered, else "brand_upload: canonicalize {}: {}"
// or "brand_upload: path not picked via brand_pick_files: {}".
Result<std::string> picked_path_gate(std::string_view path, const PickedPaths& registry);

// A compact JSON array of {"path", "name"} objects, in list order.
std::string write_picked_files(const std::vector<PickedFile>& files);

// One filter of the open dialog: an object {"name", "extensions"} (other members ignored) or
// a two-element array [name, extensions].
struct PickFilter {
  std::string name;
  std::vector<std::string> extensions;
  static Result<PickFilter> from_json(const Json& json);
};

}  // namespace dorv::app
