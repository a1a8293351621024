// How one configured MCP server becomes a child process (`build_mcp_server_command`): its
// program, arguments, working folder, environment and standard streams. Nothing is started
// here; the private pipe of a protected-browser server is made here and its write end handed
// back with the command.
//
// Ordinary server: `command` with `args`, started in the private working folder
// "dorv-mcp-{uid}" of the temporary folder; the program's environment plus `env`, where a
// value "keyring://tool_secret.…" is replaced by that keychain entry; PATH is the tool search
// path unless `env` sets "PATH"; the program is looked up in the child's PATH; standard input
// and output are the MCP pipes, standard error is ours.
//
// Protected-browser server: `node -e <driver> -- <settings JSON>` after the settings passed
// `validate_protected_browser_config`; our environment without the browser-automation and
// Node debugging variables, PATH the tool search path; its descriptor 2 is the read end of a
// private pipe whose write end (`private_write`) is how secret values reach the driver.
//
// Guarantees: a failure leaves nothing behind (the pipe is closed); no keychain or env value
// appears in an error text or a log. The child's environment is built of secret strings
// (`ChildCommand::secret_env`) from the keychain read to the start: dropping the prepared
// command after the start wipes every copy.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dorv/common/child_process.hpp"
#include "dorv/common/result.hpp"
#include "dorv/edge/mcp/server_config.hpp"

namespace dorv::edge::mcp {

inline constexpr std::string_view kKeyringPrefix = "keyring://";
inline constexpr std::string_view kToolSecretPrefix = "tool_secret.";

// Reads a keychain entry: the password, nullopt when missing, or the client's error text.
using KeychainReader =
    std::function<Result<std::optional<SecretString>>(std::string_view service, std::string_view account)>;

struct LaunchEnvironment {
  std::string keychain_service;
  KeychainReader read_keychain;           // default: the Secret Service
  std::function<std::string()> tool_path;  // default: tool_search_path()
  // The protected-browser driver's source text; default: the one this build carries. Empty:
  // the start fails with "protected-browser driver: not available in this build".
  std::optional<std::string> browser_driver;
  std::optional<std::filesystem::path> temp_dir;  // default: TMPDIR, else the system's
};

// Fills the defaults of the fields left empty.
LaunchEnvironment default_launch_environment(std::string keychain_service);

struct PreparedMcpCommand {
  ChildCommand child;
  std::string program;    // as named in "spawn '{}': {}"
  UniqueFd private_read;  // protected browser: the child's descriptor 2 (ours closes after spawn)
  UniqueFd private_write; // protected browser: the private value channel
  // Protected browser: the driver's own temporary folder (its TMPDIR), where Playwright keeps
  // Chromium's profile and artifacts; removed with everything in it once the driver ended
  // (`remove_browser_scratch`), as a killed driver cannot clean up after itself.
  std::optional<std::filesystem::path> scratch_folder;
};

Result<PreparedMcpCommand> build_mcp_server_command(const McpServerConfig& config, const LaunchEnvironment& env);

// The private working folder of ordinary servers, made 0700 when missing. An existing one
// must be a real folder of ours that nobody else may write: else "unsafe MCP working folder:
// {}".
Result<std::filesystem::path> mcp_working_folder(const std::optional<std::filesystem::path>& temp_dir);

// Ends every process whose command line names `folder` (a Chromium whose profile is there,
// which runs in a session of its own and so outlives its driver's group), waits briefly for
// them to go, and removes the folder. Blocking: run it on the pool.
void remove_browser_scratch(const std::filesystem::path& folder);

// The driver program this build carries: protected_browser_driver.js beside this header,
// compiled in as text (below 131,072 bytes, the most Linux takes as one argument).
std::string_view protected_browser_driver_source();

}  // namespace dorv::edge::mcp
