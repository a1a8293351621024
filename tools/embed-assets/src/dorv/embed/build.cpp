#include "dorv/embed/build.hpp"

#include <brotli/encode.h>
#include <fmt/format.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "dorv/embed/csp.hpp"
#include "dorv/embed/folder.hpp"
#include "dorv/embed/phf.hpp"

namespace dorv::embed {
namespace fs = std::filesystem;

namespace {

Result<std::vector<std::uint8_t>> compress(std::string_view data, int quality) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()));
  if (out.empty()) out.resize(data.size() + 1024);  // only for absurd sizes, where Max overflows
  std::size_t size = out.size();
  const bool ok = BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                                        reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
  if (!ok) return Err("Brotli compression failed");
  out.resize(size);
  return out;
}

struct Loaded {
  std::string key;
  std::size_t size = 0;
  std::vector<std::uint8_t> compressed;
  std::string script_hash;  // empty unless a script
  InlineSources inline_hashes;
  bool is_page = false;
  std::string error;
};

void load(const SourceFile& source, const BuildOptions& options, Loaded& out) {
  out.key = source.key;
  auto data = read_whole_file(source.path);
  if (!data) {
    out.error = data.error();
    return;
  }
  out.size = data->size();
  const int quality = data->size() > options.large_file_bytes ? options.large_quality : options.quality;
  auto compressed = compress(*data, quality);
  if (!compressed) {
    out.error = fmt::format("cannot compress `{}`: {}", source.key, compressed.error());
    return;
  }
  out.compressed = std::move(*compressed);
  if (is_script_key(source.key)) out.script_hash = sha256_source(*data);
  if (source.key.ends_with(".html")) {
    out.is_page = true;
    out.inline_hashes = inline_sources(*data);
  }
}

std::span<const std::string_view> span_of(const std::vector<std::string_view>& v) { return v; }

// A C++ string literal with the exact bytes of `text` (octal escapes never run on).
std::string cpp_literal(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7f && c != '?') {
      out += c;
    } else {
      out += fmt::format("\\{:03o}", byte);
    }
  }
  return out + "\"sv";
}

std::string blob_symbol(std::string_view prefix, std::size_t slot) { return fmt::format("{}_blob_{}", prefix, slot); }

std::string displacement_list(const std::vector<shell::Displacement>& pairs) {
  std::string out;
  for (const shell::Displacement& d : pairs) out += fmt::format("    {{{}, {}}},\n", d.d1, d.d2);
  return out;
}

// A named constexpr array of sources, or nothing (with "{}" as its use) when the list is
// empty, since C++ has no arrays of zero length.
std::string source_array(std::string& definitions, const std::string& name, const std::vector<std::string>& sources) {
  if (sources.empty()) return "{}";
  definitions += fmt::format("constexpr std::string_view {}[] = {{\n", name);
  for (const std::string& s : sources) definitions += fmt::format("    {},\n", cpp_literal(s));
  definitions += "};\n\n";
  return name;
}

Status write_atomically(const fs::path& path, std::string_view data) {
  const fs::path temporary = path.string() + fmt::format(".tmp{}", ::getpid());
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    out.close();
    if (!out) return Err(fmt::format("cannot write `{}`", temporary.string()));
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    fs::remove(temporary, ec);
    return Err(fmt::format("cannot write `{}`: {}", path.string(), ec.message()));
  }
  return {};
}

}  // namespace

bool is_c_identifier(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

Result<BuiltAssets> build_assets(const fs::path& folder, const BuildOptions& options) {
  const std::vector<SourceFile> sources = DORV_TRY(collect_front_end(folder));

  // Each file is read, hashed and compressed on its own; the work is spread over a few
  // threads and every result lands at the file's own index, so the order never changes.
  std::vector<Loaded> loaded(sources.size());
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    for (std::size_t i = next++; i < sources.size(); i = next++) load(sources[i], options, loaded[i]);
  };
  const unsigned thread_count = std::max(1u, std::min<unsigned>(options.threads, static_cast<unsigned>(sources.size())));
  std::vector<std::thread> threads;
  for (unsigned t = 1; t < thread_count; ++t) threads.emplace_back(worker);
  worker();
  for (std::thread& t : threads) t.join();
  for (const Loaded& l : loaded) {
    if (!l.error.empty()) return Err(l.error);
  }

  BuiltAssets built;
  std::vector<std::string> file_keys;
  std::vector<std::size_t> page_indexes;
  for (std::size_t i = 0; i < loaded.size(); ++i) {
    file_keys.push_back(loaded[i].key);
    if (!loaded[i].script_hash.empty()) built.script_hashes.push_back(loaded[i].script_hash);
    if (loaded[i].is_page) page_indexes.push_back(i);
  }

  const PhfLayout files = DORV_TRY(build_phf(file_keys, options.seed));
  built.file_hash_key = files.hash_key;
  built.file_displacements = files.displacements;
  for (const std::size_t index : files.slot_keys) {
    Loaded& l = loaded[index];
    built.files.push_back(BuiltFile{l.key, std::move(l.compressed), l.size});
  }

  std::vector<std::string> page_keys;
  for (const std::size_t i : page_indexes) page_keys.push_back(loaded[i].key);
  // The folder holds index.html, so there is at least one page.
  const PhfLayout pages = DORV_TRY(build_phf(page_keys, options.seed + 1));
  built.page_hash_key = pages.hash_key;
  built.page_displacements = pages.displacements;
  for (const std::size_t index : pages.slot_keys) {
    Loaded& l = loaded[page_indexes[index]];
    built.pages.push_back(BuiltPage{l.key, std::move(l.inline_hashes.scripts), std::move(l.inline_hashes.styles)});
  }
  return built;
}

AssetsView::AssetsView(const BuiltAssets& built) {
  for (const BuiltFile& f : built.files) files_.push_back({f.key, f.compressed});
  script_hashes_.assign(built.script_hashes.begin(), built.script_hashes.end());
  for (const BuiltPage& p : built.pages) {
    page_scripts_.emplace_back(p.scripts.begin(), p.scripts.end());
    page_styles_.emplace_back(p.styles.begin(), p.styles.end());
  }
  for (std::size_t i = 0; i < built.pages.size(); ++i) {
    pages_.push_back({built.pages[i].key, span_of(page_scripts_[i]), span_of(page_styles_[i])});
  }
  assets_ = shell::EmbeddedAssets{
      {built.file_hash_key, built.file_displacements}, files_, script_hashes_,
      {built.page_hash_key, built.page_displacements}, pages_};
}

fs::path blob_path(const fs::path& blob_dir, std::size_t slot) { return blob_dir / fmt::format("{:04}.br", slot); }

std::string emit_cpp(const BuiltAssets& built, std::string_view prefix) {
  std::string out =
      "// Generated by tools/embed-assets from the front-end folder. Do not edit.\n"
      "#include <cstdint>\n#include <span>\n#include <string_view>\n\n"
      "#include \"dorv/shell/asset_table.hpp\"\n\n"
      "using namespace std::string_view_literals;\n\n"
      "// The compressed blobs, included by the assembly file beside this one.\n"
      "extern \"C\" {\n";
  for (std::size_t slot = 0; slot < built.files.size(); ++slot) {
    out += fmt::format("__attribute__((visibility(\"hidden\"))) extern const std::uint8_t {}[];\n",
                       blob_symbol(prefix, slot));
  }
  out += "}\n\nnamespace {\n\n";

  out += "constexpr dorv::shell::Displacement kFileDisplacements[] = {\n" +
         displacement_list(built.file_displacements) + "};\n\n";
  out += "constexpr dorv::shell::EmbeddedFile kFiles[] = {\n";
  for (std::size_t slot = 0; slot < built.files.size(); ++slot) {
    const BuiltFile& f = built.files[slot];
    out += fmt::format("    {{{}, std::span<const std::uint8_t>({}, {})}},  // slot {}, {} bytes\n",
                       cpp_literal(f.key), blob_symbol(prefix, slot), f.compressed.size(), slot, f.size);
  }
  out += "};\n\n";

  std::string definitions;
  const std::string scripts = source_array(definitions, "kScriptHashes", built.script_hashes);
  std::string page_rows;
  for (std::size_t slot = 0; slot < built.pages.size(); ++slot) {
    const BuiltPage& p = built.pages[slot];
    const std::string page_scripts = source_array(definitions, fmt::format("kPage{}Scripts", slot), p.scripts);
    const std::string page_styles = source_array(definitions, fmt::format("kPage{}Styles", slot), p.styles);
    page_rows += fmt::format("    {{{}, {}, {}}},\n", cpp_literal(p.key), page_scripts, page_styles);
  }
  out += definitions;
  out += "constexpr dorv::shell::Displacement kPageDisplacements[] = {\n" +
         displacement_list(built.page_displacements) + "};\n\n";
  out += "constexpr dorv::shell::PageHashes kPages[] = {\n" + page_rows + "};\n\n";
  out += fmt::format(
      "constexpr dorv::shell::EmbeddedAssets kAssets{{\n"
      "    {{0x{:016x}ULL, kFileDisplacements}},\n"
      "    kFiles,\n"
      "    {},\n"
      "    {{0x{:016x}ULL, kPageDisplacements}},\n"
      "    kPages,\n"
      "}};\n\n",
      built.file_hash_key, scripts, built.page_hash_key);
  out += "}  // namespace\n\n";
  out += "const dorv::shell::EmbeddedAssets& dorv_embedded_assets() { return kAssets; }\n";
  return out;
}

std::string emit_assembly(const BuiltAssets& built, std::string_view prefix, const fs::path& blob_dir) {
  std::string out =
      "/* Generated by tools/embed-assets from the front-end folder. Do not edit. */\n"
      "/* The compressed front-end files, read straight from their blob files by the assembler. */\n";
  out += fmt::format("\t.section .rodata.{},\"a\",@progbits\n", prefix);
  for (std::size_t slot = 0; slot < built.files.size(); ++slot) {
    const std::string symbol = blob_symbol(prefix, slot);
    std::string path;
    for (const char c : fs::absolute(blob_path(blob_dir, slot)).string()) {
      if (c == '"' || c == '\\') path += '\\';
      path += c;
    }
    // The directive is written as two literals: ccache refuses to cache a source whose
    // preprocessed text holds it whole (it cannot tell the file it names), and this file would
    // then be compiled again in every checkout. The compiler joins them into the same text.
    out += fmt::format(
        "\t.globl {0}\n\t.hidden {0}\n\t.type {0}, @object\n{0}:\n\t.inc" "bin \"{1}\"\n\t.size {0}, . - {0}\n",
        symbol, path);
  }
  // The blobs need no executable stack.
  out += "\t.section .note.GNU-stack,\"\",@progbits\n";
  return out;
}

Status write_outputs(const BuiltAssets& built, const OutputPaths& paths, std::string_view prefix) {
  if (!is_c_identifier(prefix)) return Err(fmt::format("symbol prefix `{}` is not a C identifier", prefix));
  if (fs::absolute(paths.blob_dir).string().find('\n') != std::string::npos) {
    return Err("the blob folder's path holds a line break");
  }
  std::error_code ec;
  fs::create_directories(paths.blob_dir, ec);
  if (ec) return Err(fmt::format("cannot create `{}`: {}", paths.blob_dir.string(), ec.message()));

  std::set<fs::path> wanted;
  for (std::size_t slot = 0; slot < built.files.size(); ++slot) {
    const fs::path path = blob_path(paths.blob_dir, slot);
    const auto& bytes = built.files[slot].compressed;
    DORV_TRY(write_atomically(path, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
    wanted.insert(path);
  }
  // Blobs of files that are gone would only mislead whoever looks into the build folder.
  for (const fs::directory_entry& entry : fs::directory_iterator(paths.blob_dir, ec)) {
    if (entry.path().extension() == ".br" && !wanted.contains(entry.path())) fs::remove(entry.path(), ec);
  }
  DORV_TRY(write_atomically(paths.assembly, emit_assembly(built, prefix, paths.blob_dir)));
  DORV_TRY(write_atomically(paths.cpp, emit_cpp(built, prefix)));
  return {};
}

}  // namespace dorv::embed
