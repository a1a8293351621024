/*
 * Builds the constant access record. A table of extension families, each naming the windows it is
 * for, expands into one grant per window for each command key. The dialog and fs commands are then
 * added by hand, the fs ones carrying scope ids 1 and 2. The scopes map those ids to allow
 * patterns with no deny patterns, and the record is returned as a shared constant with no denied
 * commands and the own-command check turned off.
 */
#include "dorv/config/capabilities.hpp"

#include <initializer_list>
#include <string>
#include <string_view>

namespace dorv::config {

namespace {

constexpr std::string_view kMain = "main";
constexpr std::string_view kRecorderBar = "recorder-bar";

// Which of the two window labels a family's commands are granted to.
enum class Windows { Both, Main, RecorderBar };

// One extension with the windows and commands granted under it; an extension may appear in several
// entries, as "window" does, when its commands go to different windows.
struct Family {
  std::string_view extension;
  Windows windows;
  std::initializer_list<std::string_view> commands;
};

// The granted commands, by extension ("plugin:<extension>|<command>").
const Family kFamilies[] = {
    {"app",
     Windows::Both,
     {"bundle_type", "identifier", "name", "register_listener", "remove_listener",
      "supports_multiple_windows", "version", "shell_version"}},
    {"event", Windows::Both, {"emit", "emit_to", "listen", "unlisten"}},
    {"image", Windows::Both, {"from_bytes", "from_path", "new", "rgba", "size"}},
    {"menu",
     Windows::Both,
     {"append",
      "create_default",
      "get",
      "insert",
      "is_checked",
      "is_enabled",
      "items",
      "new",
      "popup",
      "prepend",
      "remove",
      "remove_at",
      "set_accelerator",
      "set_as_app_menu",
      "set_as_help_menu_for_nsapp",
      "set_as_window_menu",
      "set_as_windows_menu_for_nsapp",
      "set_checked",
      "set_enabled",
      "set_icon",
      "set_text",
      "text"}},
    {"path",
     Windows::Both,
     {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
      "resolve_directory"}},
    {"resources", Windows::Both, {"close"}},
    {"tray",
     Windows::Both,
     {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
      "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
      "set_title", "set_tooltip", "set_visible"}},
    {"webview",
     Windows::Both,
     {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
    {"window",
     Windows::Both,
     {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
      "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
      "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
      "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
      "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
      "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
      "scale_factor",       "scene_identifier",   "theme",           "title"}},
    {"window", Windows::RecorderBar, {"minimize", "set_size", "start_dragging"}},
    {"deep-link", Windows::Main, {"get_current"}},
    {"notification",
     Windows::Main,
     {"batch", "cancel", "check_permissions", "create_channel", "delete_channel", "get_active",
      "get_pending", "is_permission_granted", "list_channels", "notify", "permission_state",
      "register_action_types", "register_listener", "remove_active", "request_permission", "show"}},
    {"process", Windows::Main, {"restart"}},
    {"updater", Windows::Main, {"check", "download", "download_and_install", "install"}},
};

// The dialog commands are granted twice to "main" (two of its permission sets include them).
constexpr std::string_view kDialogCommands[] = {"message", "open", "save"};

// Scope ids the fs grants refer to; they key the scopes map built below.
constexpr std::uint64_t kReadScope = 1;
constexpr std::uint64_t kWriteScope = 2;

// One grant admits a single window label, no webview label, and the optional scope id.
shell::Grant grant_for(std::string_view window, std::optional<std::uint64_t> scope = std::nullopt) {
  return shell::Grant{{std::string(window)}, {}, scope};
}

// For example, ("window", "title") gives "plugin:window|title".
std::string key(std::string_view extension, std::string_view command) {
  return "plugin:" + std::string(extension) + "|" + std::string(command);
}

}  // namespace

std::shared_ptr<const shell::AccessRecord> build_access_record() {
  shell::CommandGrants allowed;
  for (const auto& family : kFamilies) {
    for (auto command : family.commands) {
      // operator[] creates an empty grant list on first use of a key and appends to that list on
      // later uses.
      auto& grants = allowed[key(family.extension, command)];
      // Both gives two grants, "main" first and then "recorder-bar"; Main and RecorderBar give one
      // each.
      if (family.windows != Windows::RecorderBar) grants.push_back(grant_for(kMain));
      if (family.windows != Windows::Main) grants.push_back(grant_for(kRecorderBar));
    }
  }
  for (auto command : kDialogCommands)
    allowed[key("dialog", command)] = {grant_for(kMain), grant_for(kMain)};
  // Reading is bound to scope 1 only; the three write-side commands below share scope 2.
  allowed[key("fs", "read_file")] = {grant_for(kMain, kReadScope)};
  for (auto command : {"open", "write", "write_file"})
    allowed[key("fs", command)] = {grant_for(kMain, kWriteScope)};

  std::map<std::uint64_t, shell::Scope> scopes;
  scopes[kReadScope] =
      shell::Scope{{"$APPLOCALDATA/recordings/*", "$DOCUMENT/Dorv/*", "$DOCUMENT/**/*.wav",
                    "$HOME/**/*.wav", "$DOCUMENT/**/*.png", "$HOME/**/*.png"},
                   {}};
  scopes[kWriteScope] = shell::Scope{{"$DOCUMENT/**", "$DOWNLOAD/**", "$DESKTOP/**"}, {}};

  // The deny list stays empty, and own_commands_checked false keeps the application's own commands
  // out of the check.
  return std::make_shared<const shell::AccessRecord>(std::move(allowed), shell::CommandGrants{},
                                                     std::move(scopes),
                                                     /*own_commands_checked=*/false);
}

}  // namespace dorv::config
