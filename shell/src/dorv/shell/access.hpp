// The per-window access record: which shell operations ("plugin:<name>|<operation>") each
// window may call, and the file-system scopes that confine the operations bound to them.
// The application's own commands need no grant (the own-command check is off), so the shell
// consults the record for "plugin:…" calls only.
//
// Guarantees:
// - `refuse` answers "Command {} not allowed by ACL" for a command that no grant admits for
//   the window (or that a deny grant refuses), and nothing for an admitted one.
// - A path is inside a scope only after it was made canonical (absolute, symbolic links of its
//   existing part resolved, no "." or ".."), and only when it matches an allow pattern and no
//   deny pattern. Patterns start with a base folder ($APPLOCALDATA, $DOCUMENT, $DOWNLOAD,
//   $DESKTOP, $HOME) that is itself made canonical; a folder that cannot be resolved matches
//   nothing. `*` and `?` stay inside one component, `**` spans any number of components (zero
//   included); wildcards never match a component that begins with "." (hidden files need a
//   literal dot in the pattern).
// The record is built once and read-only afterwards: safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dorv/common/result.hpp"
#include "dorv/shell/extensions/file_system.hpp"

namespace dorv::shell {

class AppHandle;

// One grant of a command: for the application's own pages in the windows (or webviews) whose
// labels match one of the patterns, optionally bound to a file-system scope.
struct Grant {
  std::vector<std::string> windows;   // label patterns
  std::vector<std::string> webviews;  // label patterns
  std::optional<std::uint64_t> scope;
};

// Path patterns ("$HOME/**/*.wav") that a scope allows and denies.
struct Scope {
  std::vector<std::string> allow;
  std::vector<std::string> deny;
};

// The user's folders that path patterns start from; a folder that is unknown stays empty.
struct BaseDirs {
  std::optional<std::filesystem::path> app_local_data;  // $APPLOCALDATA
  std::optional<std::filesystem::path> document;        // $DOCUMENT
  std::optional<std::filesystem::path> download;        // $DOWNLOAD
  std::optional<std::filesystem::path> desktop;         // $DESKTOP
  std::optional<std::filesystem::path> home;            // $HOME

  // $HOME when absolute (else the password database: the program's one home_dir), the XDG user folders of
  // $XDG_CONFIG_HOME/user-dirs.dirs (a folder set to the home folder itself counts as unset),
  // and the given local data folder.
  static BaseDirs from_environment(std::optional<std::filesystem::path> app_local_data);
};

using CommandGrants = std::map<std::string, std::vector<Grant>, std::less<>>;

class AccessRecord {
 public:
  AccessRecord(CommandGrants allowed, CommandGrants denied, std::map<std::uint64_t, Scope> scopes,
               bool own_commands_checked = false);

  // nullopt when `window_label` may call `command`, else "Command {} not allowed by ACL".
  std::optional<std::string> refuse(std::string_view window_label, std::string_view command) const;

  // The grants of `command` that admit `window_label` (empty when refused).
  std::vector<const Grant*> grants_for(std::string_view window_label,
                                       std::string_view command) const;

  // Whether `path` lies inside the scope `key` (false for an unknown key).
  bool path_allowed(std::uint64_t key, const std::filesystem::path& path,
                    const BaseDirs& dirs) const;

  // For an operation bound to scopes: the canonical path when one of the scopes of the grants
  // that admit the window allows it, else "forbidden path: {}" (the path as given).
  Result<std::filesystem::path> check_path(std::string_view window_label, std::string_view command,
                                           const std::filesystem::path& path,
                                           const BaseDirs& dirs) const;

  const CommandGrants& allowed() const { return allowed_; }
  const CommandGrants& denied() const { return denied_; }
  const std::map<std::uint64_t, Scope>& scopes() const { return scopes_; }
  bool own_commands_checked() const { return own_commands_checked_; }

 private:
  CommandGrants allowed_;
  CommandGrants denied_;
  std::map<std::uint64_t, Scope> scopes_;
  bool own_commands_checked_ = false;
};

// "Command {} not allowed by ACL"
std::string not_allowed_text(std::string_view command);

// Whether a window or webview label matches a label pattern (`*` and `?` wildcards).
bool label_matches(std::string_view pattern, std::string_view label);

// The canonical form of an absolute path that may not exist yet: its deepest existing
// ancestor with symbolic links resolved, the rest appended with "." and ".." resolved.
Result<std::filesystem::path> canonical_path(const std::filesystem::path& path);

// Whether `path` is inside `scope`: canonicalised, then matched as the header says.
bool path_allowed(const Scope& scope, const std::filesystem::path& path, const BaseDirs& dirs);

// The file-system extension's path check backed by the context's access record: the scopes
// of the calling window's grants for "plugin:fs|<operation>" with the user's folders of the
// calling application. Without an access record every absolute path is allowed.
FsPathCheck scoped_path_check();

}  // namespace dorv::shell
