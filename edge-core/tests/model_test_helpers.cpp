/*
 * Builds inputs for the model store and download tests. Byte strings come from a seeded generator,
 * and digests and sizes are computed from the content itself, so a catalog entry always matches
 * the bytes it was made from. File helpers write and read raw bytes, and list leftover part files.
 */
#include "model_test_helpers.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "dorv/common/sha256.hpp"

namespace dorv::edge::testing {

std::string sha256_hex(std::string_view bytes) {
  Sha256 hash;
  hash.update(bytes);
  return hash.hex_digest();
}

std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed) {
  std::mt19937 generator(seed);
  std::string out(size, '\0');
  // Only the low byte of each 32-bit output is kept; std::mt19937 is fully specified, so one seed
  // and size give the same bytes on every platform.
  for (auto& c : out) c = static_cast<char>(generator() & 0xff);
  return out;
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a failed open and a failed write both throw.
  if (!out) throw std::runtime_error("write " + path.string());
}

std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::vector<std::string> part_files(const std::filesystem::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // The error_code overload turns a missing folder into an empty list rather than an exception.
  for (const auto& entry : std::filesystem::directory_iterator(folder, ec)) {
    std::string name = entry.path().filename().string();
    if (name.ends_with(".part")) names.push_back(name);
  }
  // Sorted so that results do not depend on directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

ModelFile file_entry(std::string name, std::string_view bytes, std::string url) {
  // ModelFile's member order is name, url, digest, size.
  return ModelFile{std::move(name), std::move(url), sha256_hex(bytes), bytes.size()};
}

}  // namespace dorv::edge::testing
