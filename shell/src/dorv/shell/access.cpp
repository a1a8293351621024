/*
 * Decides which commands a window or webview label may run and which file paths they may reach.
 * canonical_path resolves a path lexically and through symbolic links; a scope's patterns begin
 * with a base-folder variable taken from BaseDirs, then glob components, and deny patterns win
 * over allow patterns. AccessRecord maps each command to allowing and denying grants; each grant
 * lists label globs and may name a scope key into scopes_, and one applicable deny grant leaves a
 * command no grants at all. scoped_path_check applies this to fs plugin requests, building
 * BaseDirs from the environment again for each request.
 */
#include "dorv/shell/access.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdlib>
#include <deque>
#include <fstream>
#include <system_error>

#include "dorv/shell/app.hpp"
#include "dorv/shell/extensions/support.hpp"

namespace dorv::shell {

namespace fs = std::filesystem;

namespace {

// Symbolic links followed while resolving one path before it counts as a loop (as the kernel).
constexpr int kMaxSymlinks = 40;

// `*` any run of characters, `?` one character, anything else itself.
bool glob_matches(std::string_view pattern, std::string_view text) {
  // Glob with backtracking to the last star: star holds that star's place in the pattern and
  // resume the text position it has absorbed up to. Trace "a*c" against "abbc": 'a' matches, '*'
  // sets resume 1, then 'c' fails on each 'b' and resume moves on until 'c' matches, giving true.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool hidden(std::string_view component) { return !component.empty() && component.front() == '.'; }

// One path component against one pattern component: a hidden component needs a literal dot.
bool component_matches(std::string_view pattern, std::string_view component) {
  // Example: "*" does not match ".bashrc", but ".*" does.
  if (hidden(component) && !hidden(pattern)) return false;
  return glob_matches(pattern, component);
}

// The components `rest[i..]` against the pattern components `tail[j..]`.
bool components_match(const std::vector<std::string>& rest, std::size_t i,
                      const std::vector<std::string>& tail, std::size_t j) {
  // Every pattern component is used up, so the match holds only if the path components are used up
  // too.
  if (j == tail.size()) return i == rest.size();
  if (tail[j] == "**") {
    // In the middle `**` also stands for no folder at all; at the end it means "anything below".
    std::size_t least = j + 1 == tail.size() ? 1 : 0;
    for (std::size_t k = i; k <= rest.size(); ++k) {
      if (k - i >= least && components_match(rest, k, tail, j + 1)) return true;
      if (k < rest.size() && hidden(rest[k])) return false;
    }
    return false;
  }
  return i < rest.size() && component_matches(tail[j], rest[i]) &&
         components_match(rest, i + 1, tail, j + 1);
}

// Empty components are dropped, so "/a//b/" gives {"a", "b"} and the leading slash leaves no
// trace.
std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (start <= text.size()) {
    std::size_t end = text.find('/', start);
    if (end == std::string_view::npos) end = text.size();
    if (end > start) parts.emplace_back(text.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

const std::optional<fs::path>& base_dir(std::string_view variable, const BaseDirs& dirs) {
  // A static empty optional, so the returned reference stays valid for an unknown variable.
  static const std::optional<fs::path> none;
  if (variable == "$APPLOCALDATA") return dirs.app_local_data;
  if (variable == "$DOCUMENT") return dirs.document;
  if (variable == "$DOWNLOAD") return dirs.download;
  if (variable == "$DESKTOP") return dirs.desktop;
  if (variable == "$HOME") return dirs.home;
  return none;
}

// Whether the canonical path `path` matches `pattern`.
bool pattern_matches(std::string_view pattern, const fs::path& path, const BaseDirs& dirs) {
  std::size_t slash = pattern.find('/');
  std::string_view variable = pattern.substr(0, slash);
  const auto& base = base_dir(variable, dirs);
  // An unknown variable or an unset folder means the pattern matches nothing.
  if (!base) return false;
  // The base is resolved too, so a home folder reached through a link still lines up with the
  // resolved path.
  auto canonical_base = canonical_path(*base);
  if (!canonical_base) return false;

  auto base_parts = split(canonical_base->string());
  auto path_parts = split(path.string());
  if (path_parts.size() < base_parts.size()) return false;
  for (std::size_t i = 0; i < base_parts.size(); ++i)
    if (base_parts[i] != path_parts[i]) return false;  // the folder itself is literal text
  std::vector<std::string> rest(path_parts.begin() + static_cast<std::ptrdiff_t>(base_parts.size()),
                                path_parts.end());
  // A pattern without a slash, such as "$HOME", gives an empty tail and matches only the base
  // folder itself.
  auto tail =
      split(slash == std::string_view::npos ? std::string_view{} : pattern.substr(slash + 1));
  return components_match(rest, 0, tail, 0);
}

bool scope_allows_canonical(const Scope& scope, const fs::path& canonical, const BaseDirs& dirs) {
  // Deny patterns are checked first, so a path matching both a deny and an allow pattern is
  // refused.
  for (const auto& deny : scope.deny)
    if (pattern_matches(deny, canonical, dirs)) return false;
  for (const auto& allow : scope.allow)
    if (pattern_matches(allow, canonical, dirs)) return true;
  // No allow pattern matched: refused by default.
  return false;
}

bool grant_applies(const Grant& grant, std::string_view label) {
  for (const auto& pattern : grant.windows)
    if (label_matches(pattern, label)) return true;
  for (const auto& pattern : grant.webviews)
    if (label_matches(pattern, label)) return true;
  return false;
}

// The folders of user-dirs.dirs: lines XDG_<NAME>_DIR="$HOME/…" or "/…".
std::map<std::string, fs::path> read_user_dirs(const fs::path& home) {
  std::map<std::string, fs::path> dirs;
  fs::path config_home = home / ".config";
  // XDG_CONFIG_HOME counts only when it is an absolute path.
  if (const char* value = std::getenv("XDG_CONFIG_HOME"); value && value[0] == '/')
    config_home = value;
  std::ifstream file(config_home / "user-dirs.dirs");
  std::string line;
  while (std::getline(file, line)) {
    auto equals = line.find('=');
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    std::string name = line.substr(0, equals);
    std::string value = line.substr(equals + 1);
    // Only quoted values are read; XDG_DOWNLOAD_DIR="$HOME/Downloads" becomes home/"Downloads".
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') continue;
    value = value.substr(1, value.size() - 2);
    fs::path folder;
    if (value.starts_with("$HOME/") || value == "$HOME")
      folder = home / value.substr(std::min<std::size_t>(value.size(), 6));
    else if (value.starts_with("/"))
      folder = value;
    else
      continue;
    dirs[name] = folder.lexically_normal();
  }
  return dirs;
}

}  // namespace

std::string not_allowed_text(std::string_view command) {
  return fmt::format("Command {} not allowed by ACL", command);
}

bool label_matches(std::string_view pattern, std::string_view label) {
  return glob_matches(pattern, label);
}

Result<fs::path> canonical_path(const fs::path& path) {
  // A relative path is refused outright rather than resolved against the working folder.
  if (!path.is_absolute()) return Err(fmt::format("path must be absolute: {}", path.string()));
  std::deque<std::string> pending;
  for (const auto& part : split(path.string())) pending.push_back(part);
  fs::path resolved = "/";
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == ".") continue;
    if (part == "..") {
      // ".." applies to the path resolved so far, after any links, so "/a/link/.." gives the
      // parent of the link's target; at the root it stays at the root.
      resolved = resolved.parent_path();
      continue;
    }
    fs::path candidate = resolved / part;
    std::error_code error;
    auto status = fs::symlink_status(candidate, error);
    // A component whose status cannot be read, as one that does not exist, is kept as plain text,
    // so paths to files not yet created still resolve.
    if (!error && fs::is_symlink(status)) {
      // Followed even when it dangles: a file created through the link lands at its target.
      if (++links > kMaxSymlinks)
        return Err(fmt::format("too many levels of symbolic links: {}", path.string()));
      fs::path target = fs::read_symlink(candidate, error);
      if (error) return Err(fmt::format("read link {}: {}", candidate.string(), error.message()));
      auto target_parts = split(target.string());
      // The target's components go in front of what is left; a relative target is therefore
      // resolved in the link's own folder.
      pending.insert(pending.begin(), target_parts.begin(), target_parts.end());
      if (target.is_absolute()) resolved = "/";
      continue;
    }
    resolved = std::move(candidate);
  }
  return resolved;
}

bool path_allowed(const Scope& scope, const fs::path& path, const BaseDirs& dirs) {
  auto canonical = canonical_path(path);
  // A path that cannot be resolved is refused.
  return canonical && scope_allows_canonical(scope, *canonical, dirs);
}

BaseDirs BaseDirs::from_environment(std::optional<fs::path> app_local_data) {
  BaseDirs dirs;
  dirs.app_local_data = std::move(app_local_data);
  dirs.home = ext::home_dir();
  if (!dirs.home) return dirs;
  auto user_dirs = read_user_dirs(*dirs.home);
  auto folder = [&](const char* name) -> std::optional<fs::path> {
    auto it = user_dirs.find(name);
    // xdg-user-dirs disables a folder by pointing it at the home folder itself.
    if (it == user_dirs.end() || it->second == dirs.home->lexically_normal() ||
        it->second == (*dirs.home / "").lexically_normal())
      return std::nullopt;
    return it->second;
  };
  dirs.document = folder("XDG_DOCUMENTS_DIR");
  dirs.download = folder("XDG_DOWNLOAD_DIR");
  dirs.desktop = folder("XDG_DESKTOP_DIR");
  return dirs;
}

AccessRecord::AccessRecord(CommandGrants allowed, CommandGrants denied,
                           std::map<std::uint64_t, Scope> scopes, bool own_commands_checked)
    : allowed_(std::move(allowed)),
      denied_(std::move(denied)),
      scopes_(std::move(scopes)),
      own_commands_checked_(own_commands_checked) {}

std::vector<const Grant*> AccessRecord::grants_for(std::string_view window_label,
                                                   std::string_view command) const {
  std::vector<const Grant*> grants;
  // One applicable deny grant returns an empty list even when allow grants also apply.
  if (auto denied = denied_.find(command); denied != denied_.end())
    for (const auto& grant : denied->second)
      if (grant_applies(grant, window_label)) return grants;
  auto allowed = allowed_.find(command);
  if (allowed == allowed_.end()) return grants;
  for (const auto& grant : allowed->second)
    if (grant_applies(grant, window_label)) grants.push_back(&grant);
  return grants;
}

std::optional<std::string> AccessRecord::refuse(std::string_view window_label,
                                                std::string_view command) const {
  if (grants_for(window_label, command).empty()) return not_allowed_text(command);
  return std::nullopt;
}

bool AccessRecord::path_allowed(std::uint64_t key, const fs::path& path,
                                const BaseDirs& dirs) const {
  auto scope = scopes_.find(key);
  // An unknown scope key allows nothing.
  return scope != scopes_.end() && shell::path_allowed(scope->second, path, dirs);
}

Result<fs::path> AccessRecord::check_path(std::string_view window_label, std::string_view command,
                                          const fs::path& path, const BaseDirs& dirs) const {
  auto forbidden = [&] { return Err(fmt::format("forbidden path: {}", path.string())); };
  // Resolved once, then tested against the scope of each applicable grant.
  auto canonical = canonical_path(path);
  if (!canonical) return forbidden();
  for (const Grant* grant : grants_for(window_label, command)) {
    // A grant without a scope allows the command but no paths.
    if (!grant->scope) continue;
    auto scope = scopes_.find(*grant->scope);
    // The first scope that allows the path wins, and the resolved path is returned so the caller
    // works on that path.
    if (scope != scopes_.end() && scope_allows_canonical(scope->second, *canonical, dirs))
      return *canonical;
  }
  return forbidden();
}

FsPathCheck scoped_path_check() {
  return [](const InvokeRequest& request, std::string_view operation,
            const fs::path& path) -> Result<fs::path> {
    const AccessRecord* record = request.app ? request.app->context().access.get() : nullptr;
    // With no app or no access record, the path is only resolved, with no scope check.
    if (record == nullptr) return canonical_path(path);
    std::optional<fs::path> app_dir;
    if (auto dir = request.app->app_local_data_dir()) app_dir = *dir;
    // The command is checked as "plugin:fs|" plus the operation, and the user folders file is read
    // again for each request.
    return record->check_path(request.webview_label, fmt::format("plugin:fs|{}", operation), path,
                              BaseDirs::from_environment(std::move(app_dir)));
  };
}

}  // namespace dorv::shell
