// embed-assets: the build step that embeds the front end into the program.
//
//   embed-assets --input <folder> --cpp <out.cpp> --asm <out.S> --blob-dir <folder>
//                [--symbol-prefix <name>]
//       writes the asset record of <folder> (see dorv/embed/build.hpp).
//   embed-assets --check --hash-key <0x…> --pairs "d1,d2;d1,d2;…" --slots <n> <key>…
//       prints "<slot> <key>" for each key under the program's own lookup, and fails when
//       two keys share a slot.
#include <fmt/format.h>

#include <charconv>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dorv/embed/build.hpp"
#include "dorv/shell/asset_table.hpp"

namespace {

using dorv::Err;
using dorv::Result;

// Printed after every argument error, which exits with status 2.
constexpr const char* kUsage =
    "usage: embed-assets --input <folder> --cpp <file> --asm <file> --blob-dir <folder> [--symbol-prefix <name>]\n"
    "       embed-assets --check --hash-key <0x...> --pairs \"d1,d2;...\" --slots <n> <key>...\n";

// A "0x" or "0X" prefix switches to base 16. The whole remaining text must parse, so "", "0x", "12
// " and out-of-range values give nullopt; `from_chars` takes no minus sign for unsigned types, so
// "-1" fails too.
template <class T>
std::optional<T> parse_number(std::string_view text) {
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return value;
}

// Parses pairs split by ';', each optionally wrapped in parentheses, with spaces allowed before a
// pair and before its second number. For example "(0, 30); 2,0" gives {0,30} and {2,0}. A single
// trailing ';' is accepted, but an empty pair between two separators fails. The error message
// shows the pair after its parentheses are removed.
Result<std::vector<dorv::shell::Displacement>> parse_pairs(std::string_view text) {
  std::vector<dorv::shell::Displacement> pairs;
  while (!text.empty()) {
    const std::size_t semicolon = text.find(';');
    std::string_view pair = text.substr(0, semicolon);
    text = semicolon == std::string_view::npos ? std::string_view{} : text.substr(semicolon + 1);
    while (!pair.empty() && pair.front() == ' ') pair.remove_prefix(1);
    if (pair.starts_with('(') && pair.ends_with(')')) pair = pair.substr(1, pair.size() - 2);
    const std::size_t comma = pair.find(',');
    std::string_view first = pair.substr(0, comma), second = comma == std::string_view::npos ? "" : pair.substr(comma + 1);
    while (!second.empty() && second.front() == ' ') second.remove_prefix(1);
    const auto d1 = parse_number<std::uint32_t>(first), d2 = parse_number<std::uint32_t>(second);
    if (!d1 || !d2) return Err(fmt::format("displacement pair `{}` is not two unsigned 32-bit numbers", pair));
    pairs.push_back({*d1, *d2});
  }
  if (pairs.empty()) return Err("--pairs names no displacement pair");
  return pairs;
}

// `values` maps option names without their leading "--" to their text. The last occurrence of an
// option wins.
struct Options {
  std::map<std::string, std::string> values;
  bool check = false;
  std::vector<std::string> keys;
};

// Any "--name" other than "--check" and "--" takes the next argument as its value, even if that
// also starts with "--". Everything after "--", and every other bare word, becomes a key; build
// mode ignores keys.
Result<Options> parse_args(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--check") {
      options.check = true;
    } else if (arg == "--") {
      for (++i; i < argc; ++i) options.keys.emplace_back(argv[i]);
    } else if (arg.starts_with("--")) {
      if (i + 1 >= argc) return Err(fmt::format("{} needs a value", arg));
      options.values[arg.substr(2)] = argv[++i];
    } else {
      options.keys.push_back(arg);
    }
  }
  return options;
}

// Returns 2 for missing or malformed options, 1 when two different keys share a slot, and 0
// otherwise. Every key is printed before the collision check. A key repeated verbatim is not
// reported, because the map keeps the first key of each slot and the keys are compared.
int run_check(const Options& options) {
  for (const char* name : {"hash-key", "pairs", "slots"}) {
    if (!options.values.contains(name)) {
      std::fprintf(stderr, "embed-assets: --check needs --%s\n%s", name, kUsage);
      return 2;
    }
  }
  const auto hash_key = parse_number<std::uint64_t>(options.values.at("hash-key"));
  const auto slots = parse_number<std::size_t>(options.values.at("slots"));
  auto pairs = parse_pairs(options.values.at("pairs"));
  // A slot count of 0 is refused together with unparsable numbers; only a `--pairs` failure gets
  // its own message.
  if (!hash_key || !slots || *slots == 0 || !pairs) {
    std::fprintf(stderr, "embed-assets: %s\n",
                 !pairs ? pairs.error().c_str() : "--hash-key must be a 64-bit number and --slots a positive count");
    return 2;
  }
  const dorv::shell::PhfShape shape{*hash_key, *pairs};
  std::map<std::size_t, std::string> taken;
  int status = 0;
  for (const std::string& key : options.keys) {
    const std::size_t slot = dorv::shell::phf_slot(shape, *slots, key);
    std::printf("%zu %s\n", slot, key.c_str());
    if (auto [it, fresh] = taken.emplace(slot, key); !fresh && it->second != key) {
      std::fprintf(stderr, "embed-assets: `%s` and `%s` share slot %zu\n", it->second.c_str(), key.c_str(), slot);
      status = 1;
    }
  }
  return status;
}

// The timing covers both the build and the writing of outputs. The summary adds the original sizes
// and the compressed sizes over all files.
int run_build(const Options& options) {
  for (const char* name : {"input", "cpp", "asm", "blob-dir"}) {
    if (!options.values.contains(name)) {
      std::fprintf(stderr, "embed-assets: missing --%s\n%s", name, kUsage);
      return 2;
    }
  }
  const auto started = std::chrono::steady_clock::now();
  // Without `--symbol-prefix`, the generated symbols use "dorv_embedded".
  const std::string prefix = options.values.contains("symbol-prefix") ? options.values.at("symbol-prefix") : "dorv_embedded";
  auto built = dorv::embed::build_assets(options.values.at("input"));
  if (!built) {
    std::fprintf(stderr, "embed-assets: %s\n", built.error().c_str());
    return 1;
  }
  const dorv::embed::OutputPaths paths{options.values.at("cpp"), options.values.at("asm"), options.values.at("blob-dir")};
  if (auto written = dorv::embed::write_outputs(*built, paths, prefix); !written) {
    std::fprintf(stderr, "embed-assets: %s\n", written.error().c_str());
    return 1;
  }
  std::size_t stored = 0, size = 0;
  for (const auto& f : built->files) {
    stored += f.compressed.size();
    size += f.size;
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("embed-assets: %zu files (%zu bytes, %zu compressed), %zu script hashes, %zu pages in %.2f s\n",
              built->files.size(), size, stored, built->script_hashes.size(), built->pages.size(), seconds);
  return 0;
}

}  // namespace

// Bad arguments exit with status 2; otherwise the chosen mode's status is returned.
int main(int argc, char** argv) {
  auto options = parse_args(argc, argv);
  if (!options) {
    std::fprintf(stderr, "embed-assets: %s\n%s", options.error().c_str(), kUsage);
    return 2;
  }
  return options->check ? run_check(*options) : run_build(*options);
}
