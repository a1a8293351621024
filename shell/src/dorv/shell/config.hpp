// The application configuration and context as the shell reads them. The application fills
// them (config/) on the context builder thread; the shell only reads them afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dorv/common/json.hpp"
#include "dorv/shell/asset_table.hpp"

namespace dorv::shell {

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";  // a path inside the app's own front end
  std::string title;
  double width = 800, height = 600;
  std::optional<double> min_width, min_height, max_width, max_height;
  std::optional<double> x, y;
  bool center = false;
  bool create = true;
  bool visible = true, focus = true, focusable = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = true, shadow = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, always_on_bottom = false, visible_on_all_workspaces = false;
  bool skip_taskbar = false, content_protected = false;
  bool drag_drop_enabled = true;
  bool incognito = false, zoom_hotkeys_enabled = false, browser_extensions_enabled = false;
  bool javascript_disabled = false, use_https_scheme = false;
  bool allow_link_preview = true, general_autofill_enabled = true;
  bool accept_first_mouse = false, hidden_title = false, disable_input_accessory_view = false;
};

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
};

struct PackageInfo {
  std::string name;         // product name
  SemVer version;
  std::string authors;
  std::string description;
  std::string crate_name;   // package name
};

struct BuildSection {
  std::string dev_url;
  std::string frontend_dist;
};

struct BundleSection {
  std::vector<std::string> icon;
  std::vector<std::string> external_bin;
  std::string deb_release;        // packaging-only settings the running program never reads
  std::string macos_minimum_system_version;
  std::string ios_minimum_system_version;
  std::pair<int, int> dmg_window_size{0, 0};
  std::pair<int, int> dmg_app_position{0, 0};
  std::pair<int, int> dmg_applications_position{0, 0};
};

struct AppConfig {
  std::optional<std::string> product_name;
  std::string main_binary_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  std::string csp;  // the configured Content-Security-Policy, without hash sources
  BuildSection build;
  BundleSection bundle;
  // Extension sections by name ("brand", "brand-guard", "deep-link", "updater").
  std::map<std::string, Json> plugins;

  // The section's JSON value, or nullptr for a section that is not configured.
  const Json* plugin(std::string_view name) const {
    auto it = plugins.find(std::string(name));
    return it == plugins.end() ? nullptr : &it->second;
  }
};

// A 32 x 32 RGBA image (4,096 bytes of pixels).
struct Icon {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

class AccessRecord;  // the per-window capability check (access.hpp)

struct AppContext {
  AppConfig config;
  const EmbeddedAssets* assets = nullptr;
  Icon default_window_icon;
  PackageInfo package;
  std::shared_ptr<const AccessRecord> access;  // null: every shell operation is allowed
};

}  // namespace dorv::shell
