// The PATH given to the child tools the program starts (cookbook extractor and supervisor, MCP
// servers and their runtime check, the 1Password command line).
//
// A desktop program started from a menu inherits a thin PATH; the user's tools usually live in
// folders that only their login shell adds. So the search path is, in this order: the
// program's own PATH, the PATH the user's login shell reports, the fixed folders
// "/usr/local/bin", "/opt/homebrew/bin", "/usr/bin", "/bin", then "~/.local/bin",
// "~/.cargo/bin" and the "bin" folder of every node version under "~/.nvm/versions/node",
// newest version first. Empty and repeated entries are dropped; the first occurrence stays.
//
// Guarantees:
// - Never fails: a missing or unusable PATH, SHELL or HOME, a shell that cannot start, prints
//   nothing, prints bytes that are not UTF-8 or does not finish in time only shortens it.
// - The login shell is asked once per process (on first use, never at start-up), two ways at
//   once ("-l -i" and "-i"), each with a 2 s limit after which the shell's process group is
//   killed; the answer is kept for the life of the process (a test that needs a process which
//   has not asked yet starts from `forget_login_shell_path`). Concurrent first callers wait for
//   that one probe. Every shell started is reaped.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace dorv::edge {

// The environment values that shape the search path, as raw bytes (nullopt when unset).
struct ToolPathEnv {
  std::optional<std::string> path;
  std::optional<std::string> home;

  static ToolPathEnv from_process();
};

inline constexpr std::chrono::nanoseconds kLoginShellProbeLimit = std::chrono::seconds(2);

// The PATH text for child processes, from this process's environment and the cached login
// shell entries. The first call in a process can take up to about 2 s (the probe).
std::string tool_search_path();

// The same merge for a given environment and login-shell entries (no probe, no caching).
std::string tool_search_path_with(const ToolPathEnv& env, const std::vector<std::string>& login_entries);

// This process's environment as "KEY=VALUE" entries with PATH replaced by `path` (added
// when unset): what a child tool started with the search path gets.
std::vector<std::string> environment_with_path(const std::string& path);

// The login shell's PATH entries, probed on first use and kept for the process's life.
std::shared_ptr<const std::vector<std::string>> login_shell_path_cached();

// Drops the kept entries, so that the next use probes again. Callers holding the entries keep
// theirs. For tests: the program itself never forgets.
void forget_login_shell_path();

// Asks the shell named by `shell_env` (the raw SHELL value; "/bin/sh" when unset or not UTF-8)
// for its PATH, as a login interactive shell and as an interactive shell, in parallel. Result:
// the entries of both answers, each trimmed and split at ":" (empty pieces kept), the login
// shell's first.
std::vector<std::string> probe_login_shell_path(const std::optional<std::string>& shell_env,
                                                std::chrono::nanoseconds limit = kLoginShellProbeLimit);

// Runs `shell flags... -c "printenv PATH"` in a session of its own with standard input and
// error on the null device, and returns what it printed (untrimmed) when that is UTF-8 and not
// blank. A shell that has not finished printing within `limit` is killed with its process
// group and yields nothing.
std::optional<std::string> run_shell_printenv(const std::string& shell, const std::vector<std::string>& flags,
                                              std::chrono::nanoseconds limit = kLoginShellProbeLimit);

}  // namespace dorv::edge
