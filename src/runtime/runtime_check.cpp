/*
 * Runs a known runtime's `--version` as a child process whose environment is ours with only PATH
 * replaced by `search_path`, which also serves as the child's search path. Any run that cannot
 * start, passes `limit` or exits unsuccessfully answers not installed. Otherwise the trimmed
 * standard output becomes the version, or null when it is blank.
 */
#include "runtime/runtime_check.hpp"

#include <vector>

#include "dorv/common/child_process.hpp"
#include "dorv/common/utf8.hpp"

extern char** environ;

namespace dorv::app {
namespace {

// Only these two names are ever run; any other name answers not installed without starting a
// process.
bool known_runtime(std::string_view runtime) { return runtime == "node" || runtime == "uv"; }

Json not_installed() { return Json{{"installed", false}, {"version", nullptr}}; }

// Our environment with PATH replaced by `path`.
std::vector<std::string> environment_with_path(const std::string& path) {
  std::vector<std::string> env;
  // Every entry starting with "PATH=" is dropped, so the child sees exactly one PATH, the one
  // appended after the loop.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    if (!text.starts_with("PATH=")) env.emplace_back(text);
  }
  env.push_back("PATH=" + path);
  return env;
}

std::string trim(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  auto first = text.find_first_not_of(kSpace);
  // Empty or all-whitespace output gives an empty string, which the caller turns into a null
  // version.
  if (first == text.npos) return {};
  auto last = text.find_last_not_of(kSpace);
  return std::string(text.substr(first, last - first + 1));
}

}  // namespace

Json check_tool_runtime(std::string_view runtime, const std::string& search_path, std::chrono::milliseconds limit) {
  if (!known_runtime(runtime)) return not_installed();
  ChildCommand command;
  command.program = std::string(runtime);
  command.args = {"--version"};
  command.env = environment_with_path(search_path);
  command.search_path = search_path;
  command.stdout_mode = Stdio::Pipe;
  command.stderr_mode = Stdio::Pipe;
  auto ran = run_child(command, RunLimits{limit, 1024 * 1024});
  if (!ran || ran->timed_out || !ran->status.success()) return not_installed();
  // For example, output " v20.1.0\n" becomes "v20.1.0"; standard error is captured but never read.
  std::string version = trim(utf8_lossy(ran->out));
  return Json{{"installed", true}, {"version", version.empty() ? Json(nullptr) : Json(version)}};
}

}  // namespace dorv::app
