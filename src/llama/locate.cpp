/*
 * Finds the llama-server binary, keeps the process-wide llama paths behind one mutex, and kills
 * running copies of a given server binary. Location prefers the environment override named by
 * kLlamaServerEnv. Otherwise it looks beside the executable for the plain name, then the
 * target-suffixed one. The kill walks /proc and compares each process's exe link.
 */
#include "llama/locate.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include "dorv/common/log.hpp"

namespace dorv::app {

namespace fs = std::filesystem;

Result<fs::path> locate_llama_server_in(const std::optional<std::string>& env_value, const fs::path& exe_dir) {
  std::error_code ec;
  if (env_value) {
    fs::path path(*env_value);
    if (!fs::exists(path, ec)) {
      return Err(fmt::format("DORV_EDGE_LLAMA_SERVER points at a missing file: {}", path.string()));
    }
    // Once the override exists it is taken as given; it is not checked for being executable.
    return path;
  }
  fs::path plain = exe_dir / "llama-server";
  fs::path with_triple = exe_dir / fmt::format("llama-server-{}{}", kLlamaTargetTriple, "");
  if (fs::exists(plain, ec)) return plain;
  if (fs::exists(with_triple, ec)) return with_triple;
  return Err(fmt::format("llama-server binary not found next to {} — looked for {} and {}", exe_dir.string(),
                         plain.string(), with_triple.string()));
}

Result<fs::path> locate_llama_server() {
  std::optional<std::string> env_value;
  if (const char* value = std::getenv(kLlamaServerEnv)) env_value = value;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  // A failed /proc/self/exe read matters only without the override; with one, the empty directory
  // passed on is never used.
  if (ec && !env_value) return Err(fmt::format("current executable: {}", ec.message()));
  return locate_llama_server_in(env_value, exe.parent_path());
}

LockedLlamaPaths lock_llama_paths() {
  static std::mutex mutex;
  static LlamaPaths paths;
  // The lock moves into the returned object, so the paths stay locked while it lives. The statics
  // are built once, on the first call.
  return LockedLlamaPaths(std::unique_lock(mutex), paths);
}

std::vector<pid_t> kill_orphaned_llama_servers(const fs::path& server) {
  std::vector<pid_t> killed;
  std::error_code ec;
  // A located path that is a symbolic link runs as its target, so the target matches too.
  fs::path canonical = fs::canonical(server, ec);
  if (ec) canonical.clear();

  DIR* proc = opendir("/proc");
  if (!proc) return killed;
  const pid_t self = getpid();
  auto log = log::logger("dorv_edge_core::llama::runtime");
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    // Only all-digit names are processes: "self" or "1a" fail the end check. This process itself
    // is skipped.
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) continue;
    // A process matches on the path as located or, when it resolved, on its canonical target.
    if (exe != server && (canonical.empty() || exe != canonical)) continue;
    log->warn("killing orphaned llama-server (pid {})", pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    killed.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return killed;
}

}  // namespace dorv::app
