// The embedded front end: a constant record, generated at build time by tools/embed-assets
// from frontend/, that holds every file Brotli-compressed behind a perfect-hash table
// (CHD with SipHash-1-3), the CSP hash sources of the scripts and a per-page hash table.
//
// The record is constant data of the program: it is never copied or freed. Lookup is
// constant time (one SipHash, one displacement, one comparison) and allocates nothing;
// `read_file` decompresses into a new buffer on every call (nothing is cached).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::shell {

struct Displacement {
  std::uint32_t d1;
  std::uint32_t d2;
};

// One perfect-hash map's shape: the SipHash key (second half; the first half is 0) and the
// displacement pairs. The slots live beside it in the owning table.
struct PhfShape {
  std::uint64_t hash_key;
  std::span<const Displacement> displacements;
};

struct EmbeddedFile {
  std::string_view key;                      // "/assets/app.js"
  std::span<const std::uint8_t> compressed;  // Brotli (RFC 7932)
};

struct PageHashes {
  std::string_view key;                             // "/index.html"
  std::span<const std::string_view> sources;        // script-kind sources of that page alone
  std::span<const std::string_view> style_sources;  // style-kind sources of that page alone
};

struct EmbeddedAssets {
  PhfShape file_shape;
  std::span<const EmbeddedFile> files;          // in slot order
  std::span<const std::string_view> script_hashes;  // "'sha256-…'" of every .js/.mjs
  PhfShape page_shape;
  std::span<const PageHashes> pages;            // in slot order
};

// The slot a key lands on under `shape` with `slot_count` slots (both non-zero; 0 otherwise).
std::size_t phf_slot(const PhfShape& shape, std::size_t slot_count, std::string_view key);

// The file of `key`, or nullptr when no slot holds exactly that key.
const EmbeddedFile* find_file(const EmbeddedAssets& assets, std::string_view key);

// The decompressed bytes of `key`; nullopt when absent or undecodable.
std::optional<std::string> read_file(const EmbeddedAssets& assets, std::string_view key);

// The page of `page_key` in the page hash table, or nullptr.
const PageHashes* find_page(const EmbeddedAssets& assets, std::string_view page_key);

// The script-kind hash sources of a page ("script-src"): the script hash list followed by the
// page's own inline-script sources (none for a key that is no page).
std::vector<std::string_view> page_hash_sources(const EmbeddedAssets& assets, std::string_view page_key);

// The style-kind hash sources of a page ("style-src"): its inline-style sources, if any.
std::span<const std::string_view> page_style_hash_sources(const EmbeddedAssets& assets,
                                                          std::string_view page_key);

// Decompresses one complete Brotli stream; nullopt on corrupt input.
std::optional<std::string> brotli_decompress(std::span<const std::uint8_t> compressed);

}  // namespace dorv::shell

// Defined by the code that tools/embed-assets generates for the program's front end.
const dorv::shell::EmbeddedAssets& dorv_embedded_assets();
