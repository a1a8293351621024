// Where the local model server lives: the llama-server executable (DORV_EDGE_LLAMA_SERVER, or
// the sibling binary shipped next to our executable), the process-wide record of its library
// folder, and the clean-up of servers orphaned by an earlier run of the program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/result.hpp"

namespace dorv::app {

inline constexpr const char* kLlamaServerEnv = "DORV_EDGE_LLAMA_SERVER";
inline constexpr const char* kLlamaTargetTriple = "x86_64-unknown-linux-gnu";

// The llama-server executable: DORV_EDGE_LLAMA_SERVER when set (an error when that file does
// not exist), else "llama-server" or "llama-server-x86_64-unknown-linux-gnu" next to the
// current executable.
Result<std::filesystem::path> locate_llama_server();
// The same search with its inputs given (env_value: the variable, or nothing when unset).
Result<std::filesystem::path> locate_llama_server_in(const std::optional<std::string>& env_value,
                                                     const std::filesystem::path& exe_dir);

// The llama resource folders; only the libraries folder so far.
struct LlamaPaths {
  std::optional<std::filesystem::path> libraries_dir;
};

// The process-wide record, locked for as long as the returned guard lives.
class LockedLlamaPaths {
 public:
  LockedLlamaPaths(std::unique_lock<std::mutex> lock, LlamaPaths& paths)
      : lock_(std::move(lock)), paths_(&paths) {}
  LlamaPaths& operator*() const { return *paths_; }
  LlamaPaths* operator->() const { return paths_; }

 private:
  std::unique_lock<std::mutex> lock_;
  LlamaPaths* paths_;
};
LockedLlamaPaths lock_llama_paths();

// Sends SIGKILL to every process (but this one) whose executable is `server` (compared
// component-wise; the canonical form of `server` also matches). Processes whose executable
// cannot be read are skipped. Logs "killing orphaned llama-server (pid {})" for each and
// returns their ids.
std::vector<pid_t> kill_orphaned_llama_servers(const std::filesystem::path& server);

}  // namespace dorv::app
