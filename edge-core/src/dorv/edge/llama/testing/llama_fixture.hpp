// For tests and benchmarks of the llama runtime: the real llama-server and tiny model that
// install-deps builds, the fake server for what the tiny model cannot do, and readers of a
// child's command line, environment and working folder from /proc.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "dorv/edge/llama/locate.hpp"
#include "dorv/edge/llama/runtime.hpp"
#include "dorv/common/testing/build_tree.hpp"
#include "dorv/common/testing/processes.hpp"
#include "dorv/common/testing/eventually.hpp"

namespace dorv::edge::testing {

inline std::filesystem::path real_llama_server() { return ::dorv::build_tree::llama_server_bin(); }
inline std::filesystem::path tiny_model() { return ::dorv::build_tree::llama_tiny_model(); }
inline std::filesystem::path fake_llama_server() { return std::string(::dorv::build_tree::source_dir()) + "/tests/peers/fake_llama_server.py"; }

// Sets a variable for one scope (nullopt: unset), restoring the old value after.
class EnvOverride {
 public:
  EnvOverride(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    value ? ::setenv(name_.c_str(), value->c_str(), 1) : ::unsetenv(name_.c_str());
  }
  ~EnvOverride() { old_ ? ::setenv(name_.c_str(), old_->c_str(), 1) : ::unsetenv(name_.c_str()); }
  EnvOverride(const EnvOverride&) = delete;
  EnvOverride& operator=(const EnvOverride&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// One test's llama set-up: the server to run, two threads per child (on all cores of a busy
// machine a token takes a thousand times longer), a unique owner mark and no libraries
// folder. At the end the cache is emptied, so no child outlives the test.
class LlamaScope {
 public:
  explicit LlamaScope(const std::filesystem::path& server)
      : server_(kLlamaServerEnv, server.string()),
        threads_("LLAMA_ARG_THREADS", "2"),
        owner_("dorv-test-" + std::to_string(::getpid()) + "-" + std::to_string(next_id())) {
    allow_llama_starts();
    auto paths = lock_llama_paths();
    paths->libs_dir.reset();
    paths->owner = owner_;
  }
  ~LlamaScope() {
    llama_unload_server();
    auto paths = lock_llama_paths();
    paths->libs_dir.reset();
    paths->owner.reset();
  }
  LlamaScope(const LlamaScope&) = delete;
  LlamaScope& operator=(const LlamaScope&) = delete;

  const std::string& owner() const { return owner_; }

 private:
  static int next_id() {
    static int id = 0;
    return ++id;
  }
  EnvOverride server_;
  EnvOverride threads_;
  std::string owner_;
};

// Waits that suit the tests: quick polls, a health deadline long enough for a loaded machine, and
// a silence limit that only catches a hang. A non-streamed answer sends nothing until it is
// complete, and the server's two threads share an oversubscribed machine with every other test:
// there its 128 tokens have taken longer than the product's two minutes of silence.
inline LlamaTimings test_timings() {
  LlamaTimings timings;
  timings.health_poll = std::chrono::milliseconds(50);
  timings.health_deadline = dorv::testing::kHangBound;
  timings.agent.read_timeout = std::chrono::minutes(10);
  return timings;
}

// The NUL-separated entries of /proc/{pid}/{name}.
inline std::vector<std::string> proc_entries(pid_t pid, const char* name) {
  std::ifstream file("/proc/" + std::to_string(pid) + "/" + name, std::ios::binary);
  std::vector<std::string> entries;
  std::string entry;
  while (std::getline(file, entry, '\0')) entries.push_back(entry);
  return entries;
}
inline std::vector<std::string> proc_cmdline(pid_t pid) { return proc_entries(pid, "cmdline"); }
inline std::vector<std::string> proc_environ(pid_t pid) { return proc_entries(pid, "environ"); }
inline std::optional<std::string> proc_env_value(pid_t pid, const std::string& name) {
  for (const auto& entry : proc_environ(pid)) {
    if (entry.starts_with(name + "=")) return entry.substr(name.size() + 1);
  }
  return std::nullopt;
}
inline std::filesystem::path proc_cwd(pid_t pid) {
  std::error_code ec;
  return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/cwd", ec);
}

using dorv::testing::process_alive;

// Processes (not zombies) whose environment carries DORV_LLAMA_OWNER={owner}.
inline std::vector<pid_t> marked_processes(const std::string& owner) {
  std::vector<pid_t> found;
  const std::string mark = std::string(kLlamaOwnerEnv) + "=" + owner;
  DIR* proc = opendir("/proc");
  if (!proc) return found;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0) continue;
    for (const auto& variable : proc_environ(static_cast<pid_t>(pid))) {
      if (variable == mark && process_alive(static_cast<pid_t>(pid))) {
        found.push_back(static_cast<pid_t>(pid));
        break;
      }
    }
  }
  closedir(proc);
  return found;
}

// The suite's wait for a state another thread or process brings about, polling every 10 ms: the
// conditions here scan /proc.
template <class F>
bool eventually(F&& done, std::chrono::milliseconds limit = ::dorv::testing::kEventuallyLimit) {
  return ::dorv::testing::eventually(std::forward<F>(done), limit, std::chrono::milliseconds(10));
}

}  // namespace dorv::edge::testing
