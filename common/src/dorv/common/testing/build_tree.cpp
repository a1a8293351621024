/*
 * Finds the build tree once per process. locate walks up from the running executable's folder to
 * the first folder that holds the tree file and parses its key=value lines. tree caches the result
 * in a function-local static, and the exported getters read keys from it. A missing file or key
 * prints to stderr and aborts.
 */
#include "dorv/common/testing/build_tree.hpp"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

namespace dorv::build_tree {
namespace {

constexpr const char* kFileName = "dorv_build_tree.txt";

struct Tree {
  std::string binary_dir;
  std::map<std::string, std::string> values;
};

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "build tree: %s\n", what.c_str());
  std::abort();
}

Tree locate() {
  std::error_code ec;
  // The link gives the executable's own path, so the walk starts where the binary lies, not in the
  // current folder.
  const auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) die("cannot read /proc/self/exe: " + ec.message());
  for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    const auto file = dir / kFileName;
    std::ifstream in(file);
    if (in) {
      Tree tree{dir.string(), {}};
      std::string line;
      while (std::getline(in, line)) {
        const auto eq = line.find('=');
        // Splits at the first '=', so a value may itself contain '='. Lines without one are
        // skipped, and emplace keeps the first of duplicate keys.
        if (eq != std::string::npos) tree.values.emplace(line.substr(0, eq), line.substr(eq + 1));
      }
      return tree;
    }
    // The parent of the root is the root itself, so without this stop the loop would never end.
    if (dir == dir.root_path()) break;
  }
  die(std::string("no ") + kFileName + " above " + exe.string() + " (run it from its build folder)");
}

const Tree& tree() {
  // The language makes this initialisation happen once and thread-safely on first use; a failure
  // inside aborts the process.
  static const Tree t = locate();
  return t;
}

const std::string& value(const char* key) {
  const auto& values = tree().values;
  const auto it = values.find(key);
  if (it == values.end()) die(std::string(kFileName) + " has no " + key);
  return it->second;
}

}  // namespace

const std::string& source_dir() { return value("source_dir"); }
const std::string& binary_dir() { return tree().binary_dir; }
const std::string& llama_server_bin() { return value("llama_server_bin"); }
const std::string& llama_tiny_model() { return value("llama_tiny_model"); }

}  // namespace dorv::build_tree
