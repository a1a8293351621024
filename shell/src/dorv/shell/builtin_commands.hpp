// The shell's own command families that the page calls as "plugin:<family>|<operation>":
// event (listen, unlisten, emit, emit_to), app (name, version, identifier, …), window (the
// read-only queries, and set_size, start_dragging, minimize), webview queries and the path
// helpers. Calls pass the window's access check first. Granted operations that nothing here
// uses (menus, tray, images, resources, monitors …) answer "{key}: not supported".
// Main thread only.
#pragma once

#include <string_view>

#include "dorv/shell/app.hpp"

namespace dorv::shell {

// Shell version reported by "plugin:app|shell_version".
inline constexpr const char* kShellVersion = "1.0.0";

// Answers `call` when `family` is one of the shell's own; false when it is not.
bool handle_builtin_command(AppHandle& app, InvokeRequest& call, std::string_view family, std::string_view operation);

// Pure path helpers (POSIX separators), exposed for tests.
std::string path_basename(std::string_view path);
std::string path_dirname(std::string_view path);
std::string path_extname(std::string_view path);
std::string path_normalize(std::string_view path);

}  // namespace dorv::shell
