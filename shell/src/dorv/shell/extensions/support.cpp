/*
 * Helpers shared by the extensions. They read typed arguments out of a call's JSON object, where a
 * null value counts as absent. They run a helper program with a deadline, polling for it to finish
 * and killing it when time runs out. They also locate the home and XDG data folders, the running
 * executable, and the AppImage file the program was started from.
 */
#include "dorv/shell/extensions/support.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

// Passed to posix_spawnp so that the child inherits this process's environment.
extern char** environ;

namespace dorv::shell::ext {

namespace fs = std::filesystem;

Result<const Json*> args_object(const InvokeRequest& request) {
  const Json* json = std::get_if<Json>(&request.payload);
  if (!json) return Err(fmt::format("command {} expected JSON arguments but the call sent bytes", request.command));
  if (!json->is_object()) return Err(fmt::format("command {} expected an object of arguments", request.command));
  return json;
}

// Null counts as missing, so {"url": null} gets the same "missing required key url" error as an
// absent key.
Result<std::string> string_arg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return Err(fmt::format("missing required key {}", key));
  if (!it->is_string()) return Err(fmt::format("key {} must be a string", key));
  return it->get<std::string>();
}

Result<std::optional<std::string>> optional_string_arg(const Json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::optional<std::string>();
  if (!it->is_string()) return Err(fmt::format("key {} must be a string", key));
  return std::optional<std::string>(it->get<std::string>());
}

Result<bool> bool_arg(const Json& args, std::string_view key, bool fallback) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return fallback;
  if (!it->is_boolean()) return Err(fmt::format("key {} must be a boolean", key));
  return it->get<bool>();
}

// An empty argv is refused before anything is spawned. Standard error is not redirected, so the
// child's error output goes to this process's stderr.
Result<int> run_program(const std::vector<std::string>& argv, std::chrono::milliseconds limit) {
  if (argv.empty()) return Err("run: no program");
  std::vector<char*> raw;
  raw.reserve(argv.size() + 1);
  for (const auto& arg : argv) raw.push_back(const_cast<char*>(arg.c_str()));
  raw.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns an error number rather than setting errno, which is why `rc` is what gets
  // formatted.
  int rc = posix_spawnp(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Err(fmt::format("run {}: {}", argv[0], std::strerror(rc)));

  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The polling interval doubles after each check, 1, 2, 4, 8, 16, 32 ms, and then stays at 50 ms.
  // A quick program is noticed within milliseconds, while a slow one costs about 20 checks a
  // second.
  auto pause = std::chrono::milliseconds(1);
  while (true) {
    int status = 0;
    pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status)) return WEXITSTATUS(status);
      // A status that is neither a normal exit nor a signal is reported as signal 0.
      return Err(fmt::format("{} ended by signal {}", argv[0], WIFSIGNALED(status) ? WTERMSIG(status) : 0));
    }
    // An EINTR failure only skips this round and the wait is tried again; any other wait failure
    // ends the call.
    if (done < 0 && errno != EINTR) return Err(fmt::format("wait {}: {}", argv[0], std::strerror(errno)));
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      return Err(fmt::format("{} did not finish within {} ms", argv[0], limit.count()));
    }
    std::this_thread::sleep_for(pause);
    pause = std::min(pause * 2, std::chrono::milliseconds(50));
  }
}

std::optional<fs::path> home_dir() {
  // HOME is used only when it is non-empty and absolute. The fallback looks up the password entry
  // with a 16 KiB buffer; if that lookup fails or the entry has no home folder, the result is
  // nothing.
  if (const char* home = std::getenv("HOME"); home && *home && fs::path(home).is_absolute()) return fs::path(home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir &&
      *found->pw_dir) {
    return fs::path(found->pw_dir);
  }
  return std::nullopt;
}

std::optional<fs::path> xdg_data_home() {
  // An empty or relative XDG_DATA_HOME fails the absolute check and falls through to the
  // home-folder default.
  if (const char* data = std::getenv("XDG_DATA_HOME"); data && fs::path(data).is_absolute()) return fs::path(data);
  if (auto home = home_dir()) return *home / ".local" / "share";
  return std::nullopt;
}

Result<fs::path> current_exe() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(fmt::format("current executable: {}", ec.message()));
  return exe;
}

std::optional<fs::path> running_appimage() {
  const char* appimage = std::getenv("APPIMAGE");
  // Example: with TMPDIR unset, APPIMAGE=/opt/App.AppImage and the executable at
  // /tmp/.mount_Ab12/usr/bin/app, the prefix "/tmp/.mount_" matches and /opt/App.AppImage is
  // answered. With the same executable but TMPDIR=/var/tmp, the result is nothing.
  if (!appimage || !*appimage || !fs::path(appimage).is_absolute()) return std::nullopt;
  std::error_code ec;
  if (!fs::is_regular_file(appimage, ec)) return std::nullopt;
  auto exe = current_exe();
  if (!exe) return std::nullopt;
  const char* tmp = std::getenv("TMPDIR");
  std::string mount_prefix = fmt::format("{}/.mount_", tmp && *tmp ? tmp : "/tmp");
  if (!exe->string().starts_with(mount_prefix)) return std::nullopt;
  return fs::path(appimage);
}

}  // namespace dorv::shell::ext
