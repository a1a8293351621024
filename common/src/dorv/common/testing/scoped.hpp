// For tests: a private temporary folder removed at the end of its scope, an environment
// variable changed for one scope, work run at the end of a scope however it ends, the
// environment for a child that runs one test of this program, and running a shell command for
// its output.
#pragma once

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>  // environ

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace dorv::testing {

class TempDir {
 public:
  explicit TempDir(const char* prefix = "dorv-test") {
    std::string pattern = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data())) path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? ::setenv(name, value->c_str(), 1) : ::unsetenv(name);
  }
  ~ScopedEnv() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Runs `at_exit` when the scope ends, a failed assertion's return included: what lets a test's
// other threads or peers finish before it waits for them.
class OnExit {
 public:
  explicit OnExit(std::function<void()> at_exit) : at_exit_(std::move(at_exit)) {}
  ~OnExit() { at_exit_(); }
  OnExit(const OnExit&) = delete;
  OnExit& operator=(const OnExit&) = delete;

 private:
  std::function<void()> at_exit_;
};

// This process's environment less GoogleTest's own settings (GTEST_*), for a child that runs one
// test of this program: a sharded run would leave that test out of the child's shard, and an
// output file would be written twice.
inline std::vector<std::string> environment_for_test_child() {
  std::vector<std::string> env;
  for (char** entry = environ; *entry; ++entry) {
    if (!std::string_view(*entry).starts_with("GTEST_")) env.emplace_back(*entry);
  }
  return env;
}

struct CommandResult {
  int status = -1;  // the exit status, or -1 when the command did not exit normally
  std::string output;
};

// Runs `command` with /bin/sh and collects its standard output.
inline CommandResult run_command(const std::string& command) {
  CommandResult result;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return result;
  std::array<char, 4096> buffer;
  size_t n;
  while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0) result.output.append(buffer.data(), n);
  int status = ::pclose(pipe);
  if (WIFEXITED(status)) result.status = WEXITSTATUS(status);
  return result;
}

}  // namespace dorv::testing
