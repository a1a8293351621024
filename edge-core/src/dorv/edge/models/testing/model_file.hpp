// For tests and benchmarks: a catalog entry that pins a file already on disk (its name, its
// SHA-256 and its size; no URL), for catalogs whose files are put in place instead of downloaded.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "dorv/common/sha256.hpp"
#include "dorv/edge/models/catalog.hpp"

namespace dorv::edge::testing {

// `name` defaults to the file's own name.
inline ModelFile pinned_model_file(const std::filesystem::path& path, std::string name = {}) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  Sha256 hash;
  hash.update(bytes);
  return {name.empty() ? path.filename().string() : std::move(name), "", hash.hex_digest(), bytes.size()};
}

}  // namespace dorv::edge::testing
