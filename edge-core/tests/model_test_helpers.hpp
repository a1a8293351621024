// For the model store and download tests: small file contents with their digests, and tiny
// catalogs whose entries are such files.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/edge/models/catalog.hpp"

namespace dorv::edge::testing {

std::string sha256_hex(std::string_view bytes);
// `size` bytes that differ for each seed.
std::string pseudo_random_bytes(std::size_t size, std::uint32_t seed);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);
std::string read_bytes(const std::filesystem::path& path);

// The names of the download part files ("….part") directly in `folder`, sorted.
std::vector<std::string> part_files(const std::filesystem::path& folder);

// A catalog file entry for `bytes`, fetched from `url`.
ModelFile file_entry(std::string name, std::string_view bytes, std::string url = {});

}  // namespace dorv::edge::testing
