#include "dorv/edge/tool_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>
#include <unordered_set>

#include "dorv/edge/utf8.hpp"

extern char** environ;

namespace dorv::edge {
namespace {

namespace stdfs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kFixedFolders[] = {"/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin"};

// The login shell's answer, once asked.
struct LoginShellCache {
  std::mutex mutex;
  std::shared_ptr<const std::vector<std::string>> entries;  // guarded by mutex
};

LoginShellCache& login_shell_cache() {
  static auto* cache = new LoginShellCache();  // lives until the process ends
  return *cache;
}

std::optional<std::string> env_bytes(const char* name) {
  const char* value = std::getenv(name);
  if (!value) return std::nullopt;
  return std::string(value);
}

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Every piece between ":" separators, empty ones included.
void append_split(std::vector<std::string>& out, std::string_view text) {
  for (;;) {
    auto colon = text.find(':');
    out.emplace_back(text.substr(0, colon));
    if (colon == std::string_view::npos) return;
    text.remove_prefix(colon + 1);
  }
}

// The unsigned number formed by the piece's leading digits; 0 without digits or on overflow.
std::uint64_t leading_number(std::string_view piece) {
  std::size_t digits = 0;
  while (digits < piece.size() && piece[digits] >= '0' && piece[digits] <= '9') ++digits;
  std::uint64_t value = 0;
  auto [end, ec] = std::from_chars(piece.data(), piece.data() + digits, value);
  (void)end;
  return ec == std::errc() ? value : 0;
}

using Version = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;

// "v20.11.1" -> (20, 11, 1): white space trimmed, every leading "v" dropped, then up to three
// dot-separated pieces.
Version node_version(std::string_view name) {
  name = trim(name);
  while (!name.empty() && name.front() == 'v') name.remove_prefix(1);
  std::uint64_t parts[3] = {0, 0, 0};
  for (int i = 0; i < 3; ++i) {
    auto dot = name.find('.');
    parts[i] = leading_number(name.substr(0, dot));
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  return {parts[0], parts[1], parts[2]};
}

// The "bin" folders of the node versions under `node_dir`, newest first; equal versions keep
// their listing order. Nothing when the folder cannot be listed.
std::vector<std::string> nvm_bin_folders(const stdfs::path& node_dir) {
  DIR* dir = ::opendir(node_dir.c_str());
  if (!dir) return {};
  std::vector<std::pair<Version, std::string>> found;
  while (dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    found.emplace_back(node_version(utf8_lossy(name)), utf8_lossy((node_dir / name / "bin").native()));
  }
  ::closedir(dir);
  std::stable_sort(found.begin(), found.end(),
                   [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<std::string> out;
  out.reserve(found.size());
  for (auto& [version, bin] : found) out.push_back(std::move(bin));
  return out;
}

std::string join_unique(const std::vector<std::string>& entries) {
  std::unordered_set<std::string_view> seen;
  std::string out;
  for (const std::string& entry : entries) {
    if (entry.empty() || !seen.insert(entry).second) continue;
    if (!out.empty()) out.push_back(':');
    out.append(entry);
  }
  return out;
}

// Kills the shell and everything it started in its session, then reaps the shell.
void kill_and_reap(pid_t pid) {
  ::kill(-pid, SIGKILL);  // the shell leads its own process group (setsid)
  ::kill(pid, SIGKILL);
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

// Waits for the shell to exit until `deadline`; kills it (and its group) when it does not.
void reap_by(pid_t pid, Clock::time_point deadline) {
  for (;;) {
    pid_t r = ::waitpid(pid, nullptr, WNOHANG);
    if (r == pid || (r < 0 && errno != EINTR)) return;
    if (Clock::now() >= deadline) return kill_and_reap(pid);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

class SpawnAttributes {
 public:
  SpawnAttributes() {
    ::posix_spawnattr_init(&attr_);
    ::posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    ::posix_spawnattr_destroy(&attr_);
    ::posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

ToolPathEnv ToolPathEnv::from_process() { return ToolPathEnv{env_bytes("PATH"), env_bytes("HOME")}; }

std::string tool_search_path() {
  const auto login_entries = login_shell_path_cached();
  return tool_search_path_with(ToolPathEnv::from_process(), *login_entries);
}

std::string tool_search_path_with(const ToolPathEnv& env, const std::vector<std::string>& login_entries) {
  std::vector<std::string> entries;
  if (env.path && is_valid_utf8(*env.path)) append_split(entries, *env.path);
  entries.insert(entries.end(), login_entries.begin(), login_entries.end());
  entries.insert(entries.end(), std::begin(kFixedFolders), std::end(kFixedFolders));
  if (env.home) {
    const stdfs::path home(*env.home);
    entries.push_back(utf8_lossy((home / ".local/bin").native()));
    entries.push_back(utf8_lossy((home / ".cargo/bin").native()));
    for (std::string& bin : nvm_bin_folders(home / ".nvm/versions/node")) entries.push_back(std::move(bin));
  }
  return join_unique(entries);
}

std::shared_ptr<const std::vector<std::string>> login_shell_path_cached() {
  auto& cache = login_shell_cache();
  // Held across the probe: callers that arrive meanwhile wait for its answer.
  std::lock_guard lock(cache.mutex);
  if (!cache.entries) {
    cache.entries = std::make_shared<const std::vector<std::string>>(probe_login_shell_path(env_bytes("SHELL")));
  }
  return cache.entries;
}

void forget_login_shell_path() {
  auto& cache = login_shell_cache();
  std::lock_guard lock(cache.mutex);
  cache.entries.reset();
}

std::vector<std::string> probe_login_shell_path(const std::optional<std::string>& shell_env,
                                                std::chrono::nanoseconds limit) {
  const std::string shell = shell_env && is_valid_utf8(*shell_env) ? *shell_env : "/bin/sh";
  std::optional<std::string> login, interactive;
  // Both variants at once: a slow login profile costs the limit once, not twice. A failure to
  // create a thread throws, which ends the process (nothing sensible can continue).
  std::thread a([&] { login = run_shell_printenv(shell, {"-l", "-i"}, limit); });
  std::thread b([&] { interactive = run_shell_printenv(shell, {"-i"}, limit); });
  a.join();
  b.join();
  std::vector<std::string> entries;
  for (const auto& text : {login, interactive}) {
    if (text) append_split(entries, trim(*text));
  }
  return entries;
}

std::optional<std::string> run_shell_printenv(const std::string& shell, const std::vector<std::string>& flags,
                                              std::chrono::nanoseconds limit) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return std::nullopt;
  const int read_fd = pipe_fds[0], write_fd = pipe_fds[1];

  SpawnAttributes spawn;
  ::posix_spawn_file_actions_addopen(&spawn.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  ::posix_spawn_file_actions_adddup2(&spawn.actions_, write_fd, STDOUT_FILENO);
  ::posix_spawn_file_actions_addopen(&spawn.actions_, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // No controlling terminal for an interactive shell, and a process group of its own so that
  // a hanging profile can be killed with everything it started. Signals we ignore (SIGPIPE)
  // go back to their defaults for the shell.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigmask(&spawn.attr_, &none);
  ::posix_spawnattr_setsigdefault(&spawn.attr_, &defaults);
  ::posix_spawnattr_setflags(&spawn.attr_, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args;
  args.push_back(shell);
  args.insert(args.end(), flags.begin(), flags.end());
  args.push_back("-c");
  args.push_back("printenv PATH");
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  const int spawn_error = ::posix_spawnp(&pid, shell.c_str(), &spawn.actions_, &spawn.attr_, argv.data(), environ);
  ::close(write_fd);
  if (spawn_error != 0) {
    ::close(read_fd);
    return std::nullopt;
  }

  // Read to the end of the output, or until the limit.
  const auto deadline = Clock::now() + limit;
  std::string output;
  bool complete = false, failed = false;
  char buffer[4096];
  while (!complete && !failed) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) break;
    pollfd p{read_fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0) {
      if (errno == EINTR) continue;
      failed = true;
    } else if (ready > 0) {
      const ssize_t n = ::read(read_fd, buffer, sizeof buffer);
      if (n > 0) {
        output.append(buffer, static_cast<std::size_t>(n));
      } else if (n == 0) {
        complete = true;
      } else if (errno != EINTR && errno != EAGAIN) {
        failed = true;
      }
    }
  }
  ::close(read_fd);

  if (!complete || failed || !is_valid_utf8(output)) {
    kill_and_reap(pid);
    return std::nullopt;
  }
  // The output is complete; a shell that closed its output but lingers is not waited for
  // past the limit.
  reap_by(pid, deadline);
  if (trim(output).empty()) return std::nullopt;
  return output;
}

std::vector<std::string> environment_with_path(const std::string& path) {
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("PATH=")) env.emplace_back(text);
  }
  env.push_back("PATH=" + path);
  return env;
}

}  // namespace dorv::edge
