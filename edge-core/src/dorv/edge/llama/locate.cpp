#include "dorv/edge/llama/locate.hpp"

#include <dirent.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <fstream>

#include "dorv/common/log.hpp"
#include "dorv/edge/utf8.hpp"

extern char** environ;

namespace dorv::edge {

namespace fs = std::filesystem;

namespace {

bool has_metadata(const fs::path& path) {
  std::error_code ec;
  auto status = fs::status(path, ec);
  return !ec && fs::exists(status);
}

// The parent of `pid` from /proc/{pid}/stat (the field after the state, which follows the last
// ")" since the command name may hold any character), or nothing when it cannot be read.
std::optional<long> parent_of(long pid) {
  std::ifstream file(fmt::format("/proc/{}/stat", pid));
  std::string stat;
  if (!std::getline(file, stat)) return std::nullopt;
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  char state = 0;
  long parent = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2) return std::nullopt;
  return parent;
}

// True when the NUL-separated environment of `pid` holds exactly `entry`.
bool environment_carries(long pid, const std::string& entry) {
  std::ifstream file(fmt::format("/proc/{}/environ", pid), std::ios::binary);
  if (!file) return false;
  std::string variable;
  while (std::getline(file, variable, '\0')) {
    if (variable == entry) return true;
  }
  return false;
}

}  // namespace

Result<fs::path> locate_llama_server_in(const std::optional<std::string>& env_value, const fs::path& current_exe) {
  if (env_value) {
    fs::path path(*env_value);
    if (!has_metadata(path)) {
      return Err(fmt::format("DORV_EDGE_LLAMA_SERVER points at a missing file: {}", path.string()));
    }
    return path;
  }
  std::error_code ec;
  fs::path resolved = fs::canonical(current_exe, ec);
  if (ec) resolved = current_exe;
  if (!resolved.has_parent_path() || resolved.parent_path() == resolved) {
    return Err("main binary has no parent dir");
  }
  fs::path dir = resolved.parent_path();
  fs::path plain = dir / "llama-server";
  fs::path with_triple = dir / fmt::format("llama-server-{}", kLlamaTargetTriple);
  if (has_metadata(plain)) return plain;
  if (has_metadata(with_triple)) return with_triple;
  return Err(fmt::format("llama-server binary not found next to {} — looked for {} and {}", current_exe.string(),
                         plain.string(), with_triple.string()));
}

Result<fs::path> locate_llama_server() {
  std::optional<std::string> env_value;
  if (const char* value = std::getenv(kLlamaServerEnv)) env_value = value;
  if (env_value) return locate_llama_server_in(env_value, {});
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(fmt::format("locate current exe: {}", ec.message()));
  return locate_llama_server_in(std::nullopt, exe);
}

LockedLlamaPaths lock_llama_paths() {
  static std::mutex mutex;
  static LlamaPaths paths;
  return LockedLlamaPaths(std::unique_lock(mutex), paths);
}

std::vector<std::string> current_environment() {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  return env;
}

void set_env_entry(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  std::string entry = fmt::format("{}={}", name, value);
  for (auto& existing : env) {
    if (existing.size() > name.size() && existing.compare(0, name.size(), name) == 0 && existing[name.size()] == '=') {
      existing = std::move(entry);
      return;
    }
  }
  env.push_back(std::move(entry));
}

void set_llama_library_path(ChildCommand& command) {
  std::optional<fs::path> libs_dir = lock_llama_paths()->libs_dir;
  if (!libs_dir) return;
  if (!command.env) command.env = current_environment();
  command.cwd = *libs_dir;
  const char* ours = std::getenv("LD_LIBRARY_PATH");
  std::string value = libs_dir->string();
  // Our own value is passed on only when it is set, text and not empty.
  if (ours && *ours && is_valid_utf8(ours)) value = fmt::format("{}:{}", value, ours);
  set_env_entry(*command.env, "LD_LIBRARY_PATH", value);
}

std::vector<pid_t> kill_orphaned_llama_servers(const fs::path& server, const std::string& owner) {
  std::vector<pid_t> killed;
  std::error_code ec;
  // A located path that is a symbolic link runs as its target, so the target matches too.
  fs::path canonical = fs::canonical(server, ec);
  if (ec) canonical.clear();
  const std::string mark = fmt::format("{}={}", kLlamaOwnerEnv, owner);

  DIR* proc = opendir("/proc");
  if (!proc) return killed;
  const pid_t self = getpid();
  auto log = log::logger("dorv_edge_core::llama::runtime");
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    long pid = std::strtol(entry->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    fs::path exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec);
    if (ec) continue;
    if (exe != server && (canonical.empty() || exe != canonical)) continue;
    if (!environment_carries(pid, mark)) continue;
    // The sweep runs beside the first window, so this run may already have started a server
    // of its own; an earlier run's server is never our child.
    if (parent_of(pid) == std::optional<long>(self)) continue;
    log->warn("killing orphaned llama-server (pid {})", pid);
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    killed.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return killed;
}

}  // namespace dorv::edge
