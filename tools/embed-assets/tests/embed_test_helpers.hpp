// Helpers of the embed tool's tests: a private temporary folder, file writing, an independent
// SHA-256 source, and running a real child process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace dorv::embed::testing {

// A fresh folder under the temporary directory, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Writes `data` to root/relative, creating the folders on the way.
void write_file(const std::filesystem::path& root, std::string_view relative, std::string_view data);
std::string read_file_bytes(const std::filesystem::path& path);

// "'sha256-…'" computed here with OpenSSL's one-shot digest and encoder, apart from the tool.
std::string expected_source(std::string_view bytes);

struct ChildResult {
  int exit_code = -1;  // -1 when killed by a signal
  std::string out;
  std::string err;
};
// Runs `program` with `args` (no shell) and waits for it.
ChildResult run_child(const std::string& program, const std::vector<std::string>& args);

}  // namespace dorv::embed::testing
