/*
 * Turns one configured MCP server into a prepared child command without starting it. There are two
 * paths: an ordinary server runs its own command, while a protected browser runs the compiled-in
 * driver under node and gets a private pipe. Both paths build the environment with `ChildEnv`,
 * which starts from our own environment, takes edits, and is then moved into the `ChildCommand` as
 * secret "NAME=value" lines. Both paths share `mcp_working_folder`, which creates or checks a
 * per-user folder. `remove_browser_scratch` is the later cleanup: it kills processes whose command
 * line names the scratch folder, waits for them, and then deletes the folder.
 */
#include "dorv/edge/mcp/launch.hpp"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "dorv/common/log.hpp"

#include "dorv/edge/secrets/browser_config.hpp"
#include "dorv/edge/secrets/keychain.hpp"
#include "dorv/edge/tool_path.hpp"

// The POSIX process environment, read only by the `ChildEnv` constructor.
extern char** environ;

namespace dorv::edge::mcp {

// Generated from protected_browser_driver.js by the build.
extern const std::string_view kProtectedBrowserDriverSource;

namespace {

namespace stdfs = std::filesystem;

// The child's environment, built from ours: one entry per name, in our order. Values are
// secret strings all the way to the entries handed to the start.
class ChildEnv {
 public:
  // Each entry is split at its first '=', so "A=b=c" gives name "A" and value "b=c"; an entry with
  // no '=' or with an empty name is skipped.
  ChildEnv() {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      auto eq = entry.find('=');
      if (eq == std::string_view::npos || eq == 0) continue;
      entries_.emplace_back(std::string(entry.substr(0, eq)), SecretString(entry.substr(eq + 1)));
    }
  }
  // An existing name keeps its place and only its value is replaced; a new name is appended at the
  // end.
  void set(std::string_view name, SecretString value) {
    for (auto& [n, v] : entries_) {
      if (n == name) {
        v = std::move(value);
        return;
      }
    }
    entries_.emplace_back(std::string(name), std::move(value));
  }
  template <class Pred>
  void remove_if(Pred pred) {
    // The predicate sees only the variable's name, never its value.
    std::erase_if(entries_, [&](const auto& entry) { return pred(entry.first); });
  }
  // The child's environment: `env` empty, every entry a secret one.
  void hand_to(ChildCommand& child) && {
    child.env.emplace();
    child.secret_env.clear();
    child.secret_env.reserve(entries_.size());
    for (auto& [n, v] : entries_) {
      SecretString line;
      // The exact size is reserved so the appends fit in one buffer: "PATH" and "/bin" need 4 + 1
      // + 4 = 9 bytes.
      line.reserve(n.size() + 1 + v.size());
      line.append(n).append("=").append(v.view());
      child.secret_env.push_back(std::move(line));
    }
    // The values were copied into the lines, not moved, so clearing drops the per-variable secret
    // strings here.
    entries_.clear();
  }

 private:
  std::vector<std::pair<std::string, SecretString>> entries_;
};

Result<PreparedMcpCommand> ordinary_command(const McpServerConfig& config, const LaunchEnvironment& launch) {
  PreparedMcpCommand out;
  out.program = config.command;
  ChildEnv env;
  for (const auto& [name, value] : config.env) {
    if (!value.view().starts_with(kKeyringPrefix)) {
      env.set(name, value);
      continue;
    }
    std::string key(value.view().substr(kKeyringPrefix.size()));
    if (!std::string_view(key).starts_with(kToolSecretPrefix)) {
      return Err(fmt::format("refusing to read non-tool keychain key: {}", key));
    }
    auto secret = launch.read_keychain(launch.keychain_service, key);
    // A reader error is passed through unchanged; a missing entry fails the whole launch instead
    // of leaving the variable unset.
    if (!secret) return Err(std::move(secret).error());
    if (!*secret) return Err(fmt::format("secret not in keychain: {}", key));
    env.set(name, std::move(**secret));
  }
  // The test is on the configured names, so a configured PATH, already set by the loop above, wins
  // over the tool search path.
  if (!config.env.contains("PATH")) env.set("PATH", launch.tool_path());
  auto folder = DORV_TRY(mcp_working_folder(launch.temp_dir));

  out.child.program = config.command;
  out.child.args = config.args;
  std::move(env).hand_to(out.child);
  // No search path of our own: the program is looked up in the child's PATH.
  out.child.cwd = folder;
  out.child.stdin_mode = Stdio::Pipe;
  out.child.stdout_mode = Stdio::Pipe;
  // The server's standard error goes straight to ours; only standard input and output carry the
  // MCP stream.
  out.child.stderr_mode = Stdio::Inherit;
  return out;
}

Result<PreparedMcpCommand> protected_browser_command(const ProtectedBrowserConfig& settings,
                                                     const LaunchEnvironment& launch) {
  // Validation runs before anything is made, so an invalid configuration creates no pipe and no
  // folder.
  if (auto valid = validate_protected_browser_config(settings); !valid) return Err(std::move(valid).error());
  std::string metadata;
  try {
    Json json = {{"playwright_module", settings.playwright_module},
                 {"headless", settings.headless},
                 {"certificate_spki", settings.certificate_spki}};
    metadata = json.dump();  // throws on invalid UTF-8 rather than altering the path
  } catch (const Json::exception&) {
    return Err("invalid protected browser metadata");
  }
  // This is a nullopt test: a driver that was never set fails here, after the metadata has been
  // built.
  if (!launch.browser_driver) return Err("protected-browser driver: not available in this build");

  auto pipe = make_pipe();
  if (!pipe) return Err("could not create the private browser channel");

  ChildEnv env;
  // "PLAYWRIGHT_MCP_" matches as a prefix; the other names must match exactly.
  env.remove_if([](const std::string& name) {
    return name.starts_with("PLAYWRIGHT_MCP_") || name == "DEBUG" || name == "PWDEBUG" || name == "NODE_OPTIONS" ||
           name == "SSLKEYLOGFILE";
  });
  std::string path = launch.tool_path();
  // Unlike the ordinary path, PATH is always the tool search path here, and no configured
  // variables are added at all.
  env.set("PATH", path);
  // Chromium cannot use its sandbox under root: it would refuse to start. Everyone else gets
  // it (the driver asks for it); root is told once.
  if (::geteuid() == 0) {
    // The flag is static, so the warning is logged once per process however many browsers start.
    static std::once_flag told;
    std::call_once(told, [] {
      log::logger("dorv_edge_core::mcp")
          ->warn("protected browser: running as root, where Chromium cannot use its sandbox; it runs without it");
    });
  }
  auto working = DORV_TRY(mcp_working_folder(launch.temp_dir));
  // `mkdtemp` replaces the trailing "XXXXXX" in place with a unique name and creates that folder
  // with mode 0700.
  std::string scratch_template = (working / "browser-XXXXXX").string();
  if (::mkdtemp(scratch_template.data()) == nullptr) return Err("could not create the protected browser's folder");
  stdfs::path scratch = scratch_template;
  // Pointing TMPDIR at the scratch folder keeps the driver's temporary files where
  // `remove_browser_scratch` can find and delete them.
  env.set("TMPDIR", scratch.string());

  PreparedMcpCommand out;
  out.program = "node";
  out.child.program = "node";
  // The driver source goes in as the "-e" script, and "--" ends node's own options so the metadata
  // JSON reaches the script as an argument.
  out.child.args = {"-e", *launch.browser_driver, "--", std::move(metadata)};
  std::move(env).hand_to(out.child);
  // The tool search path is also where "node" itself is looked up.
  out.child.search_path = path;
  out.child.stdin_mode = Stdio::Pipe;
  out.child.stdout_mode = Stdio::Pipe;
  // The pipe's read end becomes the child's descriptor 2; both ends are kept in the result so
  // their lifetime follows the prepared command.
  out.child.extra_fds = {{pipe->read.get(), 2}};
  out.private_read = std::move(pipe->read);
  out.private_write = std::move(pipe->write);
  out.scratch_folder = scratch;
  return out;
}

}  // namespace

LaunchEnvironment default_launch_environment(std::string keychain_service) {
  LaunchEnvironment env;
  env.keychain_service = std::move(keychain_service);
  env.read_keychain = [](std::string_view service, std::string_view account) -> Result<std::optional<SecretString>> {
    auto read = keychain_read(service, account);
    if (!read) return Err(std::move(read).error());
    // A missing entry is an empty optional rather than an error; `ordinary_command` then reports
    // "secret not in keychain".
    if (!*read) return std::optional<SecretString>();
    return std::optional<SecretString>(SecretString(std::move(**read)));  // the plain buffer is wiped
  };
  // The search path is computed again on each call, not once when the environment is built.
  env.tool_path = [] { return tool_search_path(); };
  // The compiled-in driver text is copied into the optional here, so the default always carries a
  // driver.
  env.browser_driver = std::string(protected_browser_driver_source());
  return env;
}

Result<PreparedMcpCommand> build_mcp_server_command(const McpServerConfig& config, const LaunchEnvironment& env) {
  // When a protected-browser block is present, the server's `command`, `args` and `env` are not
  // used at all.
  if (config.protected_browser) return protected_browser_command(*config.protected_browser, env);
  return ordinary_command(config, env);
}

Result<stdfs::path> mcp_working_folder(const std::optional<stdfs::path>& temp_dir) {
  std::error_code ec;
  // A given `temp_dir` wins; otherwise the system temporary folder is used, and if that lookup
  // errs or comes back empty, "/tmp" is used.
  stdfs::path base = temp_dir ? *temp_dir : stdfs::temp_directory_path(ec);
  if (ec || base.empty()) base = "/tmp";
  const uid_t uid = ::geteuid();
  // For example, effective uid 1000 with no override gives "/tmp/dorv-mcp-1000".
  stdfs::path folder = base / fmt::format("dorv-mcp-{}", uid);
  const auto unsafe = [&] { return Err(fmt::format("unsafe MCP working folder: {}", folder.string())); };

  // An already existing folder is not an error here; the `lstat` checks below decide whether it is
  // usable.
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return unsafe();
  struct stat st {};
  // `lstat` does not follow links, so a symlink at this path fails the `S_ISDIR` test even when it
  // points at a directory.
  if (::lstat(folder.c_str(), &st) != 0) return unsafe();
  // The folder must belong to the effective uid and must be writable by neither group nor others;
  // read or execute bits for them are allowed.
  if (!S_ISDIR(st.st_mode) || st.st_uid != uid || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return unsafe();
  return folder;
}

void remove_browser_scratch(const stdfs::path& folder) {
  // The trailing '/' means only paths inside the folder match, so ".../browser-ab" does not also
  // match ".../browser-abc".
  const std::string needle = folder.string() + "/";
  std::vector<pid_t> users;
  std::error_code ec;
  for (stdfs::directory_iterator it("/proc", ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only all-digit entries of /proc are processes; a process whose cmdline cannot be read yields
    // empty text and is left alone.
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(it->path() / "cmdline", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    if (text.find(needle) != std::string::npos) users.push_back(static_cast<pid_t>(std::stol(name)));
  }
  // The result of `kill` is ignored, so a process that already exited causes no failure.
  for (pid_t pid : users) ::kill(pid, SIGKILL);
  // A killed process is gone (or a zombie) within moments; the bound only keeps a stuck one
  // from holding the clean-up.
  for (int i = 0; i < 100; ++i) {
    bool any = false;
    for (pid_t pid : users) {
      std::ifstream stat(fmt::format("/proc/{}/stat", pid));
      std::string line;
      // A pid whose stat file can no longer be read has already gone, so it counts as finished.
      if (!std::getline(stat, line)) continue;
      auto close = line.rfind(')');
      // The state letter comes two characters after the last ')', which is searched from the end
      // because the command name inside the parentheses may itself contain ')'; a zombie ('Z')
      // counts as gone.
      if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z') any = true;
    }
    if (!any) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The folder is removed even when some process still runs after the wait; a failure is only
  // logged.
  stdfs::remove_all(folder, ec);
  if (ec) log::logger("dorv_edge_core::mcp")->warn("protected browser: could not remove {}: {}", folder.string(), ec.message());
}

std::string_view protected_browser_driver_source() { return kProtectedBrowserDriverSource; }

}  // namespace dorv::edge::mcp
