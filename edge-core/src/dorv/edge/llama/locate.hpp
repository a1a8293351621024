// Where the local model server lives and what marks its children as ours.
//
// - `locate_llama_server`: the llama-server executable (DORV_EDGE_LLAMA_SERVER, or the
//   binary shipped next to our executable).
// - `llama_paths`: the process-wide record the setup writes once: the libraries folder given
//   to every llama-server child, and the owner mark (our canonical data folder) that every
//   child carries in its environment.
// - `kill_orphaned_llama_servers`: the setup's clean-up of servers an earlier run of this
//   program left behind. It kills only processes that run the located executable AND carry
//   our owner mark, so a llama-server the user started by hand from the same file survives,
//   and never a child of this process (one this run started while the sweep ran).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/result.hpp"

namespace dorv::edge {

inline constexpr const char* kLlamaServerEnv = "DORV_EDGE_LLAMA_SERVER";
inline constexpr const char* kLlamaTargetTriple = "x86_64-unknown-linux-gnu";
// The environment entry naming the owner of a llama-server child.
inline constexpr const char* kLlamaOwnerEnv = "DORV_LLAMA_OWNER";

// The llama-server executable: DORV_EDGE_LLAMA_SERVER when set (an error when that file has
// no metadata), else "llama-server" or "llama-server-x86_64-unknown-linux-gnu" next to the
// current executable.
Result<std::filesystem::path> locate_llama_server();
// The same search with its inputs given: the variable (nothing when unset) and our own
// executable path as the system reports it.
Result<std::filesystem::path> locate_llama_server_in(const std::optional<std::string>& env_value,
                                                     const std::filesystem::path& current_exe);

struct LlamaPaths {
  std::optional<std::filesystem::path> libs_dir;
  // Our canonical data folder; children carry it as DORV_LLAMA_OWNER. No mark when unset.
  std::optional<std::string> owner;
};

// The process-wide record, locked for as long as the returned guard lives.
class LockedLlamaPaths {
 public:
  LockedLlamaPaths(std::unique_lock<std::mutex> lock, LlamaPaths& paths) : lock_(std::move(lock)), paths_(&paths) {}
  LlamaPaths& operator*() const { return *paths_; }
  LlamaPaths* operator->() const { return paths_; }

 private:
  std::unique_lock<std::mutex> lock_;
  LlamaPaths* paths_;
};
LockedLlamaPaths lock_llama_paths();

// Gives a llama-server child its libraries folder, when one is recorded: the folder becomes
// its working folder and the first entry of its LD_LIBRARY_PATH (before ours, when ours is set
// and not empty). Without a recorded folder the child keeps ours. `command.env` is filled from
// our environment first when it is still unset.
void set_llama_library_path(ChildCommand& command);

// Our own environment as "NAME=value" entries, to build a child's from.
std::vector<std::string> current_environment();
// Sets (or replaces) NAME in a "NAME=value" environment list.
void set_env_entry(std::vector<std::string>& env, std::string_view name, std::string_view value);

// Sends SIGKILL to every process but this one and its own children whose executable is
// `server` (or its canonical form) and whose environment carries "DORV_LLAMA_OWNER={owner}". Logs "killing orphaned
// llama-server (pid {})" for each and returns their ids.
std::vector<pid_t> kill_orphaned_llama_servers(const std::filesystem::path& server, const std::string& owner);

}  // namespace dorv::edge
