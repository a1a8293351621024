// Turns a front-end folder into the embedded asset record: every file Brotli-compressed in a
// perfect-hash file table, the script hash list, and the page hash table of the inline
// sources of each .html page; and writes it out as C++ tables plus an assembly file that
// includes the compressed blobs with .incbin (so compiling stays fast however large they are).
//
// Reproducible: the same folder and options give byte-identical tables and outputs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/shell/asset_table.hpp"

namespace dorv::embed {

struct BuildOptions {
  std::uint64_t seed = 0x646f72762d656d62;  // fixed, for reproducible builds
  int quality = 11;                         // Brotli quality of ordinary files
  // Quality 11 runs at about 1 MB/s; larger files take the much faster quality 9, which
  // costs a few percent of size.
  std::size_t large_file_bytes = 1 << 20;
  int large_quality = 9;
  unsigned threads = 4;  // files are compressed in parallel; the output does not depend on it
};

struct BuiltFile {
  std::string key;
  std::vector<std::uint8_t> compressed;
  std::size_t size = 0;  // uncompressed
};

struct BuiltPage {
  std::string key;
  std::vector<std::string> scripts;  // inline-script sources of that page
  std::vector<std::string> styles;   // inline-style sources of that page
};

struct BuiltAssets {
  std::uint64_t file_hash_key = 0;
  std::vector<shell::Displacement> file_displacements;
  std::vector<BuiltFile> files;  // slot order
  std::vector<std::string> script_hashes;  // by key order of the script files
  std::uint64_t page_hash_key = 0;
  std::vector<shell::Displacement> page_displacements;
  std::vector<BuiltPage> pages;  // slot order
};

Result<BuiltAssets> build_assets(const std::filesystem::path& folder, const BuildOptions& options = {});

// The record's runtime view over a BuiltAssets, which must outlive it: lets the tests read
// the tables with the program's own lookup.
class AssetsView {
 public:
  explicit AssetsView(const BuiltAssets& built);
  AssetsView(const AssetsView&) = delete;
  AssetsView& operator=(const AssetsView&) = delete;
  const shell::EmbeddedAssets& assets() const { return assets_; }

 private:
  std::vector<shell::EmbeddedFile> files_;
  std::vector<std::string_view> script_hashes_;
  std::vector<std::vector<std::string_view>> page_scripts_, page_styles_;
  std::vector<shell::PageHashes> pages_;
  shell::EmbeddedAssets assets_;
};

struct OutputPaths {
  std::filesystem::path cpp;       // defines dorv_embedded_assets()
  std::filesystem::path assembly;  // .S with one .incbin per blob
  std::filesystem::path blob_dir;  // the compressed blobs, one file per slot
};

// The generated C++ source; `symbol_prefix` names the blob symbols (a C identifier).
std::string emit_cpp(const BuiltAssets& built, std::string_view symbol_prefix);
// The generated assembly, including the blobs of `blob_dir` by absolute path.
std::string emit_assembly(const BuiltAssets& built, std::string_view symbol_prefix,
                          const std::filesystem::path& blob_dir);
// The blob file of a slot inside `blob_dir`.
std::filesystem::path blob_path(const std::filesystem::path& blob_dir, std::size_t slot);

// Writes the blobs (removing stale ones), the assembly and the C++ source. Each file is
// replaced atomically, so an interrupted build never leaves a half-written output.
Status write_outputs(const BuiltAssets& built, const OutputPaths& paths, std::string_view symbol_prefix);

bool is_c_identifier(std::string_view name);

}  // namespace dorv::embed
