// The one place that starts 1Password's command-line program `op`.
//
// `run_op_command` runs "op" [--account A] <arguments> with PATH set to the tool search path
// (computed anew for each run; "op" is looked up there by hand), standard input and error on
// the null device and standard output a pipe. It reads at most cap + 1 bytes, checks the exit
// status only after end of file, and ends in exactly one of its error texts or the output.
// The deadline (30 s) starts after the spawn. No thread blocks while `op` runs: the pipe and
// the child are awaited on the runtime. Every way out — an error, the deadline, or the caller's
// task being dropped — leaves no `op` process behind: the child leads its own process group,
// and the group is killed with SIGKILL and the child reaped.
//
// The output is never logged, and `op`'s standard error is never read.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/common/runtime.hpp"
#include "dorv/edge/secrets/catalog_records.hpp"

namespace dorv::edge {

inline constexpr std::string_view kOpSelectorInvalid = "invalid 1Password account, vault or item selector";
inline constexpr std::string_view kOpUnavailable = "1Password CLI unavailable; check its installation";
inline constexpr std::string_view kOpOutputUnavailable = "1Password output unavailable";
inline constexpr std::string_view kOpReadFailed = "could not read 1Password output";
inline constexpr std::string_view kOpOutputTooLarge = "1Password output exceeds the allowed size";
inline constexpr std::string_view kOpProcessFailed = "1Password process failed";
inline constexpr std::string_view kOpRequestFailed =
    "1Password request failed; check the account, vault unlock and selected field";
inline constexpr std::string_view kOpTimedOut = "1Password request timed out";
inline constexpr std::string_view kOpNonTextSecret = "1Password returned a non-text secret";
inline constexpr std::string_view kOpEmptySecret = "the selected 1Password field is empty";

inline constexpr std::size_t kOpVersionCap = 1024;
inline constexpr std::size_t kOpListingCap = 2'097'152;
inline constexpr std::size_t kOpSecretCap = 65'536;
inline constexpr std::size_t kOpSelectorMaxBytes = 1024;

// What a run needs from its surroundings; the defaults are the product's.
struct OpRunOptions {
  std::chrono::milliseconds limit{30'000};
  // The PATH given to "op" (and searched for it).
  std::function<std::string()> search_path;  // empty: tool_search_path()
};

// 1 to 1,024 bytes, not starting with "-", no control character (below 32, 127 to 159).
// Fails with "invalid 1Password account, vault or item selector".
Status check_op_selector(std::string_view selector);

// "--account" and the selector first when there is one, then `args`.
std::vector<std::string> op_account_args(const std::optional<std::string>& account,
                                         const std::vector<std::string>& args);

// Runs one `op` command: its standard output (at most `cap` bytes) or one error text.
rt::Task<Result<std::string>> run_op_command(std::vector<std::string> args, std::optional<std::string> account,
                                             std::size_t cap, OpRunOptions options = {});

// The value of `field` of a "one_password" alias: "op" [--account A] "read" "--no-newline"
// "{locator}/{field}", 64 KiB at most, UTF-8 and not empty; returned exactly as read.
rt::Task<Result<std::string>> op_read_secret(SecretAlias alias, std::string field, OpRunOptions options = {});

}  // namespace dorv::edge
