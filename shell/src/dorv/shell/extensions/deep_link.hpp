// The deep-link extension: registers the configured URL schemes with the desktop (a hidden
// desktop entry "{exe}-handler.desktop" that hands the URL to this program, made the default
// handler of "x-scheme-handler/{scheme}") and reports the URLs the program is opened with.
//
// A URL arrives as the single argument of a start: at the first start it becomes the current
// link; at a second start (forwarded by the single-instance extension) it also reaches every
// page as "deep-link://new-url" with [url]. Pages ask for the current link with
// "plugin:deep-link|get_current" ([url] or null). Anything else than exactly one argument
// that parses as a URL of a configured scheme is ignored.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/shell/app.hpp"

namespace dorv::shell {

inline constexpr const char* kDeepLinkNewUrlEvent = "deep-link://new-url";

// The schemes under "deep-link"."desktop"."schemes" (texts only, in order, lower-cased).
std::vector<std::string> deep_link_schemes(const AppConfig& config);

// `args[0]` is the program; the URL when exactly one argument follows and it parses as a URL
// whose scheme is one of `schemes`.
std::optional<std::string> deep_link_from_args(const std::vector<std::string>& args,
                                               const std::vector<std::string>& schemes);

// The scheme of `text` when it parses as an absolute URL (lower-cased), else nothing. Checks
// the scheme's syntax, refuses control characters and blanks, and checks the authority of a
// "scheme://" URL (host characters and a numeric port).
std::optional<std::string> parse_url_scheme(std::string_view text);

// What the extension keeps (managed state of the shell).
struct DeepLinkState {
  std::vector<std::string> schemes;
  mutable std::mutex mutex;
  std::optional<std::vector<std::string>> current;  // the last link, as a list
};

// `startup_args`: this process's argument list (program first); a deep link in it becomes
// the current link.
Extension make_deep_link_extension(std::vector<std::string> startup_args = {});

// Registers every configured scheme with the desktop, in order, stopping at the first failure.
Status deep_link_register_schemes(AppHandle& app);

// A second start's argument list: records the link and emits "deep-link://new-url". Does
// nothing when the extension is not registered or the arguments hold no single link.
void deep_link_handle_args(AppHandle& app, const std::vector<std::string>& args);

// The desktop entry of the handler: "{exe file name}-handler.desktop" in "applications" of
// the XDG data folder.
std::filesystem::path deep_link_entry_path(const std::filesystem::path& data_home, const std::filesystem::path& exe);

// Writes the hidden handler entry for `schemes` (all of them in MimeType), refreshes the
// desktop database of its folder and makes it the default handler of `schemes.back()`.
// `exe` names the entry (`deep_link_entry_path`), `program` is what it runs, `name` its
// display name.
Status register_desktop_handler(const std::filesystem::path& data_home, const std::filesystem::path& exe,
                                const std::filesystem::path& program, const std::string& name,
                                const std::vector<std::string>& schemes);

// The program of the entry's Exec line: the AppImage file when the program runs as one (the
// mounted path dies with the process), else this executable.
Result<std::filesystem::path> handler_program();

// One Exec argument, quoted and escaped as desktop entries require.
std::string desktop_exec_argument(std::string_view arg);

}  // namespace dorv::shell
